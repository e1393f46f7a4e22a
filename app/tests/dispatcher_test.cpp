/*
 * Runs commands through a Dispatcher and compares the exact reply JSON or error text. A call finds
 * its command by name, the state is checked and the JSON arguments are read into a typed record
 * before the body runs, and the body's value goes back as JSON. run() returns the result, while
 * dispatch() hands it to a callback. Most tests share a Fixture with live state and the
 * application's commands; those about missing state build a bare Dispatcher whose provider returns
 * null.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <future>

#include "app/commands.h"
#include "app/jobs.h"
#include "app/payloads.h"
#include "app/recent_folders.h"
#include "app/tests/test_support.h"

namespace pelquora::app {
namespace {

// Argument records of probe commands, read by the dispatcher as the table's are.
struct ProbeFlagArgs {
  std::vector<std::string> ids;
  // A plain field is a required key, while the optional ones below may be absent or null.
  int32_t flag = 0;
  std::optional<DngMode> dng_mode;
  std::optional<EditSliders> edits;
  std::optional<CullOptions> options;
  PELQUORA_RECORD(ProbeFlagArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    // These strings are the JSON keys, and error texts quote them, so dngMode appears there and
    // not dng_mode.
    v("ids", self.ids);
    v("flag", self.flag);
    v("dngMode", self.dng_mode);
    v("edits", self.edits);
    v("options", self.options);
  }
};
struct ProbeFlag : CommandSpec<ProbeFlagArgs, std::string> {
  static constexpr std::string_view kName = "probe_flag";
};

// export_jpegs: longEdge optional u32, quality required u8.
struct ProbeExportArgs {
  std::optional<uint32_t> long_edge;
  uint8_t quality = 0;
  PELQUORA_RECORD(ProbeExportArgs)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("longEdge", self.long_edge);
    v("quality", self.quality);
  }
};
struct ProbeExport : CommandSpec<ProbeExportArgs, std::string> {
  static constexpr std::string_view kName = "probe_export";
};

// A dispatcher with the application's commands and one probe command whose arguments follow
// the table's rules (a whole number, an optional DngMode, a record).
struct Fixture {
  testing::TempDir dir;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  // The provider reads state through this, so a Fixture has to stay where it was built. State and
  // sink are declared first because members are initialised in that order.
  Dispatcher dispatcher{[this] { return state; }, sink};

  Fixture() {
    // Commands that save, such as remove_recent_folder, write into the temporary folder.
    state->data_dir = dir.path();
    register_all_commands(dispatcher);
    dispatcher.add<ProbeFlag>(
        [](CommandContext&, const ProbeFlagArgs& args) -> TypedReply<ProbeFlag> {
          // The reply echoes the number of ids, the flag and the mode, so one string shows what
          // each argument was read as.
          std::string m = !args.dng_mode                      ? "none"
                          : *args.dng_mode == DngMode::kEmbed ? "embed"
                                                              : "sidecar";
          return std::to_string(args.ids.size()) + " " + std::to_string(args.flag) + " " + m;
        });
  }
};

TEST(Dispatcher, NamesAreMatchedExactly) {
  Fixture f;
  EXPECT_TRUE(f.dispatcher.has("cancel_active_job"));
  EXPECT_FALSE(f.dispatcher.has("Cancel_Active_Job"));
  bool called = false;
  // For an unknown name dispatch() returns false and drops the callback, whereas run() returns an
  // error that names the command.
  EXPECT_FALSE(
      f.dispatcher.dispatch("CANCEL_ACTIVE_JOB", "{}", [&](CommandResult) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(f.dispatcher.run("cancel_active_jobs", "{}").error(),
            "unknown command cancel_active_jobs");
}

TEST(Dispatcher, ArgumentsAreReadBeforeTheBody) {
  Fixture f;
  struct Case {
    const char* args;
    const char* expected;  // reply JSON, or the error after "!"
  };
  // Unknown keys are ignored and null counts as absent, but nothing is converted: "1" is not a
  // number, and variant names are case-sensitive. A variant may also come as an object with a null
  // value. An array may stand for a nested record, not for the arguments themselves.
  const Case cases[] = {
      {R"({"ids":["a","b"],"flag":1})", "\"2 1 none\""},
      {R"({"ids":[],"flag":-1,"dngMode":null})", "\"0 -1 none\""},
      {R"({"ids":[],"flag":0,"dngMode":"sidecar","extra":true})", "\"0 0 sidecar\""},
      {R"({"ids":[],"flag":0,"dngMode":{"embed":null}})", "\"0 0 embed\""},
      {R"({"ids":[],"flag":"1"})",
       "!invalid args `flag` for command `probe_flag`: invalid type: string \"1\", expected i32"},
      {R"({"ids":[]})", "!command probe_flag missing required key flag"},
      {R"({"ids":[],"flag":1,"dngMode":"Embed"})",
       "!invalid args `dngMode` for command `probe_flag`: unknown variant `Embed`, expected "
       "`embed` or `sidecar`"},
      {R"({"ids":[],"flag":1,"edits":{"exposure":1}})",
       "!invalid args `edits` for command `probe_flag`: missing field `contrast`"},
      {R"({"ids":[],"flag":1,"flag":2})",
       "!invalid args `flag` for command `probe_flag`: duplicate field `flag`"},
      {R"([1,2])", "!invalid args for command `probe_flag`: expected a JSON object of arguments"},
      // A record in its positional form: its ten values, or too many for it.
      {R"({"ids":[],"flag":1,"options":["basic",0.5,true,0.2,0.3,true,0.5,false,"star",3]})",
       "\"0 1 none\""},
      {R"({"ids":[],"flag":1,"options":["basic",0.5,true,0.2,0.3,true,0.5,false,"star",3,1]})",
       "!invalid args `options` for command `probe_flag`: invalid length 11, expected fewer "
       "elements in array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    CommandResult r = f.dispatcher.run("probe_flag", c.args);
    if (c.expected[0] == '!') {
      ASSERT_FALSE(r);
      // Adding 1 skips the "!" that marks an expected error.
      EXPECT_EQ(r.error(), c.expected + 1);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(**r, c.expected);
    }
  }
}

TEST(Dispatcher, TypedReadersOfTheTable) {
  Fixture f;
  f.dispatcher.add<ProbeExport>(
      [](CommandContext&, const ProbeExportArgs& args) -> TypedReply<ProbeExport> {
        // The two numbers are joined without a separator, so an absent longEdge and quality 90
        // give "090".
        return std::to_string(args.long_edge.value_or(0)) + std::to_string(args.quality);
      });
  EXPECT_EQ(**f.dispatcher.run("probe_export", R"({"quality":90})"), "\"090\"");
  EXPECT_EQ(f.dispatcher.run("probe_export", R"({"longEdge":2048})").error(),
            "command probe_export missing required key quality");
  // A u8 ends at 255; 300 is refused and not wrapped to 44.
  EXPECT_EQ(f.dispatcher.run("probe_export", R"({"quality":300})").error(),
            "invalid args `quality` for command `probe_export`: invalid value: integer `300`, "
            "expected u8");
}

TEST(Dispatcher, MalformedArgumentTextIsRefused) {
  Fixture f;
  // The command is sent no argument it needs, yet broken JSON is still an error.
  auto r = f.dispatcher.run("cancel_active_job", "{\"a\":");
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().starts_with("invalid args for command `cancel_active_job`: EOF while parsing"))
      << r.error();
  EXPECT_TRUE(f.dispatcher.run("cancel_active_job", "").has_value());  // no arguments at all
}

// A body of a hundred thousand keys (about 1 MiB) is read in one pass: the repeated-key check
// stays linear, and a key repeated at the far end is still found and named.
TEST(Dispatcher, LargeArgumentObjectsAreCheckedForRepeatedKeys) {
  Fixture f;
  // The closing brace is left off so that each run below can add its own ending.
  std::string body = R"({"ids":[],"flag":7)";
  // An entry takes 5 bytes plus twice the digits of i, 1,477,780 bytes in all, which clears the
  // 1,048,576 checked next.
  for (int i = 0; i < 100000; ++i) body += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  EXPECT_GT(body.size(), 1u << 20);
  EXPECT_EQ(**f.dispatcher.run("probe_flag", body + "}"), "\"0 7 none\"");
  // No field is called k99999, so once it would be ignored; repeated, it is refused.
  EXPECT_EQ(f.dispatcher.run("probe_flag", body + R"(,"k99999":0})").error(),
            "invalid args `k99999` for command `probe_flag`: duplicate field `k99999`");
  EXPECT_EQ(f.dispatcher.run("probe_flag", body + R"(,"ids":[]})").error(),
            "invalid args `ids` for command `probe_flag`: duplicate field `ids`");
}

TEST(Dispatcher, MissingStateFailsBeforeTheBody) {
  auto sink = std::make_shared<testing::RecordingSink>();
  Dispatcher d([] { return std::shared_ptr<AppState>(); }, sink);
  bool ran = false;
  // Without a NeedsState argument a command counts as needing state.
  d.add("needs_state", [&](CommandContext&, const CommandArgs&) -> CommandResult {
    ran = true;
    return reply_text("null");
  });
  d.add(
      "stateless",
      [&](CommandContext& ctx, const CommandArgs&) -> CommandResult {
        // A command registered with kNo must cope with a null ctx.state, as it gets here.
        return reply_text(ctx.state ? "1" : "0");
      },
      NeedsState::kNo);
  EXPECT_EQ(d.run("needs_state", "{}").error(),
            "the application state is not ready for command `needs_state`");
  EXPECT_FALSE(ran);
  EXPECT_EQ(**d.run("stateless", "{}"), "0");
}

TEST(Dispatcher, DispatchReturnsAtOnceAndRepliesFromThePool) {
  Fixture f;
  std::promise<void> release;
  // A shared future keeps the lambda that captures it copyable.
  auto gate = release.get_future().share();
  f.dispatcher.add("slow", [gate](CommandContext&, const CommandArgs&) -> CommandResult {
    gate.wait();
    return reply_text("\"slow\"");
  });
  std::promise<CommandResult> slow_reply, fast_reply;
  ASSERT_TRUE(
      f.dispatcher.dispatch("slow", "{}", [&](CommandResult r) { slow_reply.set_value(r); }));
  // A second command is not held up by the first.
  ASSERT_TRUE(f.dispatcher.dispatch("cancel_active_job", "{}",
                                    [&](CommandResult r) { fast_reply.set_value(r); }));
  // This has to come before the release: the slow body is still waiting at the gate, so if
  // commands ran one at a time, this get() would never return.
  EXPECT_EQ(**fast_reply.get_future().get(), "null");
  release.set_value();
  EXPECT_EQ(**slow_reply.get_future().get(), "\"slow\"");
}

TEST(Dispatcher, ABodyThatThrowsBecomesItsFailureText) {
  Fixture f;
  // The exception must not escape run(); its what() text ends up in the error.
  f.dispatcher.add("throws", [](CommandContext&, const CommandArgs&) -> CommandResult {
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(f.dispatcher.run("throws", "{}").error(), "command `throws` failed: boom");
}

TEST(Dispatcher, HoldsEveryCommandOfTheTableAndNothingElse) {
  Dispatcher d([] { return std::shared_ptr<AppState>(); }, nullptr);
  register_all_commands(d);
  std::size_t count = 0;
  for_each_command([&](auto spec) {
    using Spec = decltype(spec);
    ++count;
    EXPECT_TRUE(d.has(Spec::kName)) << Spec::kName;
    // Without state only the commands that need none run; the others say why.
    auto r = d.run(Spec::kName, "{}");
    // The state error is expected even where "{}" lacks a required key.
    if (Spec::kNeedsState == NeedsState::kYes) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "the application state is not ready for command `" +
                               std::string(Spec::kName) + "`");
    }
  });
  // Every table name was found above, so an equal size rules out extra commands. Two specs sharing
  // a name would also show, as the count would then exceed the size.
  EXPECT_EQ(d.size(), count);
  EXPECT_EQ(count, std::tuple_size_v<CommandTable>);
}

TEST(Commands, CancelCommandsReplyNullAndSetTheFlags) {
  Fixture f;
  CancelFlag scan;
  // The jobs hold a copy, and cancelling it shows in scan, so copies of a CancelFlag share one
  // flag.
  f.state->jobs.scan_cancel = scan;
  auto training = begin_training_job(f.state, "p");
  EXPECT_EQ(**f.dispatcher.run("cancel_active_job", "{}"), "null");
  EXPECT_TRUE(scan.is_cancelled());
  // Cancelling the active job leaves training running; that needs its own command.
  EXPECT_FALSE(training->cancel().is_cancelled());
  EXPECT_EQ(**f.dispatcher.run("cancel_training_job", "{}"), "null");
  EXPECT_TRUE(training->cancel().is_cancelled());
}

TEST(Commands, RemoveRecentFolderSavesAndRepliesTheRest) {
  Fixture f;
  // "/a" is listed twice to show that every match is removed while the rest keep their order.
  f.state->library.session.recent_folders = {"/a", "/b", "/a", "/c"};
  EXPECT_EQ(**f.dispatcher.run("remove_recent_folder", R"({"path":"/a"})"), R"(["/b","/c"])");
  EXPECT_EQ(f.state->library.session.recent_folders, (std::vector<std::string>{"/b", "/c"}));
  // A path that is not in the list saves and replies the list unchanged.
  EXPECT_EQ(**f.dispatcher.run("remove_recent_folder", R"({"path":"/zz"})"), R"(["/b","/c"])");
  EXPECT_TRUE(std::filesystem::exists(f.dir.path() / "recent.json"));
  EXPECT_EQ(f.dispatcher.run("remove_recent_folder", "{}").error(),
            "command remove_recent_folder missing required key path");
}

TEST(Dispatcher, ImageRequestsWithoutAHandlerAre404) {
  Fixture f;
  // The response arrives through a callback, so the promise makes the test wait for it, whichever
  // thread it comes from.
  std::promise<ImageResponse> got;
  f.dispatcher.serve_image_protocol(
      ImageRequest{"GET", "pelquora-img://localhost/thumb/x", "thumb/x", "", {}},
      [&](ImageResponse r) { got.set_value(std::move(r)); });
  ImageResponse r = got.get_future().get();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace pelquora::app
