#include <gtest/gtest.h>

#include <thread>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/library/collection_status.h"
#include "app/library/collections.h"
#include "app/library/folder_scan.h"
#include "app/library/library_commands.h"
#include "app/library/photo_cache.h"
#include "app/library/session.h"
#include "app/photo_id.h"
#include "app/tests/library/library_fixture.h"
#include "trevanoke/base/json.h"

namespace pelquora::app::library {
namespace {

using testing::LibraryFixture;
namespace fs = std::filesystem;
namespace bjson = trevanoke::base::json;

class LibraryCommandsTest : public LibraryFixture {
 protected:
  // The base SetUp goes first, since the lines after it use the scripts it leaves in place.
  void SetUp() override {
    LibraryFixture::SetUp();
    register_library_commands(d);
    // Each file gets the same 30 by 20 size without being decoded, which is why text such as
    // "aaaa" can pass for a JPEG below.
    scripts->read_photo_facts = [](AppState&, const fs::path&, bool) {
      return PhotoFacts{.width = 30, .height = 20};
    };
  }
  // Folder paths go through this before they are put into argument text, so a quote or backslash
  // in one cannot break the JSON. Ids are pasted in as they are.
  static std::string quoted(const std::string& s) {
    std::string out;
    bjson::append_quoted(out, s);
    return out;
  }
  // The reply is a shared pointer to text inside an expected, hence the two dereferences. A failed
  // command is recorded as a test failure and gives a null value, so the test runs on.
  bjson::Value run_ok(const std::string& name, const std::string& args) {
    auto r = d.run(name, args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    auto v = bjson::parse(r ? **r : std::string("null"));
    return v ? *v : bjson::Value();
  }
  // An unexpected success is recorded and gives an empty string, so a comparison with the expected
  // message fails as well.
  std::string run_err(const std::string& name, const std::string& args) {
    auto r = d.run(name, args);
    EXPECT_FALSE(r) << name;
    return r ? "" : r.error();
  }
  // Writes the row straight to the database. It is handed no session, so the open session is not
  // linked to the new collection; tests that need the link set collection_id themselves.
  std::string new_collection(const std::string& name, const std::string& folder) {
    auto e =
        create_collection_row(*lib, CreateCollectionInput{.name = name, .folder_path = folder});
    EXPECT_TRUE(e);
    return e ? e->id : "";
  }
  std::shared_ptr<pelquora::app::testing::RecordingSink> events =
      std::make_shared<pelquora::app::testing::RecordingSink>();
  // The lambda reads the state member at the time of each call, because this dispatcher is
  // constructed before SetUp runs. It must stay declared after events, which its initializer uses.
  Dispatcher d{[this] { return state; }, events};
};

// Uses a dispatcher of its own: the fixture's holds just the library commands, while this checks
// the table the application registers.
TEST_F(LibraryCommandsTest, RegisteredInTheApplicationTable) {
  Dispatcher all([this] { return state; }, events);
  register_all_commands(all);
  for (const char* name :
       {"open_folder", "open_collection", "create_collection", "get_session",
        "remove_recent_folder", "list_collections", "find_collection_by_folder",
        "update_collection", "relocate_collection", "delete_collection", "set_collection_last_tab",
        "save_current_folder_as_collection", "reveal_folder", "get_startup_notices"}) {
    EXPECT_TRUE(all.has(name)) << name;
  }
}

TEST_F(LibraryCommandsTest, SessionReplyIsServedFromCacheUntilWhatItShowsChanges) {
  register_recent_folder_commands(d);
  const std::string folder = make_folder("shoot");
  const std::string other = make_folder("other");
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) write_file(fs::path(folder) / name, name);
  auto served = [&] {
    auto r = d.run("get_session", "{}");
    EXPECT_TRUE(r) << r.error();
    return r ? **r : std::string();
  };
  // The reference text, built from the state anew on every call; served() must match it byte for
  // byte.
  auto fresh = [&] { return to_json(load_session(*state)); };
  std::string last = served();
  EXPECT_EQ(last, fresh());
  std::string id;
  // Each step changes something the reply shows: the served text is then the fresh text, byte
  // for byte, and differs from the one before; asked again, the same shared text comes back.
  auto step = [&](const std::string& what, auto&& change) {
    change();
    const std::string now = served();
    EXPECT_EQ(now, fresh()) << what;
    EXPECT_NE(now, last) << what;
    // Compares addresses, not text. Both shared pointers live until the expression ends, so a
    // rebuilt text could not pass by landing at a freed address.
    EXPECT_EQ(session_reply_json(*state).get(), session_reply_json(*state).get()) << what;
    // Each step is compared with the one just before it, so a step may return to an earlier state,
    // as reopening the first folder does.
    last = now;
  };
  step("folder opened", [&] { run_ok("open_folder", "{\"path\":" + quoted(folder) + "}"); });
  step("other folder opened", [&] { run_ok("open_folder", "{\"path\":" + quoted(other) + "}"); });
  step("first folder again", [&] { run_ok("open_folder", "{\"path\":" + quoted(folder) + "}"); });
  // The id kept here is used by the later rename, cull, cover and delete steps, so this step has
  // to stay ahead of them.
  step("saved as collection", [&] {
    id = run_ok("save_current_folder_as_collection",
                "{\"input\":{\"name\":\"S\",\"folderPath\":\"\"}}")
             .find("id")
             ->as_string();
  });
  step("collection renamed", [&] {
    run_ok("update_collection", "{\"input\":{\"id\":\"" + id + "\",\"name\":\"Renamed\"}}");
  });
  step("cull results", [&] {
    std::vector<PhotoEntry> photos;
    {
      // The edit ends with this block, before the save and before the next reply is asked for. The
      // photos are copied out so that the save does not read the live session.
      auto session = state->library.edit_session();
      for (PhotoEntry& p : session->photos) p.cull = CullResult{.reason = "sharp"};
      photos = session->photos;
    }
    ASSERT_TRUE(save_cull_results(*lib, id, photos, *summarize_cull_results(photos)));
  });
  step("cull run recorded",
       [&] { ASSERT_TRUE(record_cull_run(*lib, folder, "Fast Built-in Engine", 3, 3)); });
  step("metadata written", [&] {
    WrittenMap written;
    {
      std::lock_guard lock(state->library.session_mutex);
      const PhotoEntry& p = state->library.session.photos[1];
      written[p.id] = WrittenValues{p.rev, p.flag, p.rating};
    }
    // Called once session_mutex is released, with the current folder generation and the revision,
    // flag and rating the photo had when read.
    mark_photos_xmp_synced(*state, state->library.folder_generation.load(), written);
  });
  step("cover saved",
       [&] { ASSERT_TRUE(save_collection_cover(*lib, id, "a.jpg", placeholder_jpeg(64))); });
  step("recent folder removed",
       [&] { run_ok("remove_recent_folder", "{\"path\":" + quoted(other) + "}"); });
  // No command runs here and nothing in the application's state is touched: the folder only moves
  // on disk. A cached reply must therefore also notice that its folder has gone, and in the next
  // step that it is back.
  step("folder went offline", [&] { fs::rename(folder, folder + "-unplugged"); });
  step("folder back", [&] { fs::rename(folder + "-unplugged", folder); });
  step("collection deleted", [&] { run_ok("delete_collection", "{\"id\":\"" + id + "\"}"); });
  // Nothing changed: the very same text.
  EXPECT_EQ(served(), last);
}

TEST_F(LibraryCommandsTest, ConcurrentSessionRepliesShareOneBuild) {
  const std::string folder = make_folder("many");
  for (int i = 0; i < 200; ++i)
    write_file(fs::path(folder) / ("IMG_" + std::to_string(i) + ".jpg"), "x");
  run_ok("open_folder", "{\"path\":" + quoted(folder) + "}");
  const std::string expected = to_json(load_session(*state));
  // Both vectors get their full size before the threads start, and each thread writes only its own
  // index, so the slots need no lock.
  std::vector<std::shared_ptr<const std::string>> replies(16);
  std::vector<ReplyText> commands(16);
  {
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      callers.emplace_back([&, i] {
        replies[i] = session_reply_json(*state);
        auto r = d.run("get_session", "{}");
        EXPECT_TRUE(r) << r.error();
        if (r) commands[i] = *r;
      });
    }
    // Joined before the comparisons: until then another thread may still be writing its slot.
    for (auto& t : callers) t.join();
  }
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // All 32 pointers are still held here, so equal addresses mean one and the same string.
    EXPECT_EQ(replies[i].get(), replies[0].get()) << i;  // one text, shared
    // The command's reply is that same text, not a copy of it.
    EXPECT_EQ(commands[i].get(), replies[0].get()) << i;
  }
  EXPECT_EQ(*replies[0], expected);
}

TEST_F(LibraryCommandsTest, ListFindAndUpdate) {
  EXPECT_TRUE(run_ok("list_collections", "{}").as_array().empty());
  const std::string folder = make_folder("a");
  // A folder without a collection answers null, not an error.
  EXPECT_TRUE(run_ok("find_collection_by_folder", "{\"path\":" + quoted(folder) + "}").is_null());
  const std::string id = new_collection("A", folder);
  // The trailing slash is not part of the stored path, yet the collection is found.
  auto found = run_ok("find_collection_by_folder", "{\"path\":" + quoted(folder + "/") + "}");
  EXPECT_EQ(found.find("id")->as_string(), id);
  auto list = run_ok("list_collections", "{}");
  ASSERT_EQ(list.as_array().size(), 1u);
  // Counts the fields of one collection in the reply; adding or removing a field means changing
  // this number.
  EXPECT_EQ(list.as_array()[0].as_object().size(), 21u);

  auto same = run_ok("update_collection", "{\"input\":{\"id\":\"" + id + "\"}}");
  EXPECT_EQ(same.find("name")->as_string(), "A");
  // Blank text is treated by field: a blank name keeps "A", while blank notes become empty. The
  // single tag "x, y" is split at the comma into two, and a null archived leaves it false.
  auto updated =
      run_ok("update_collection", "{\"input\":{\"id\":\"" + id +
                                      "\",\"name\":\"  \",\"notes\":\"  \","
                                      "\"tags\":[\"x, y\"],\"archived\":null,\"profileId\":null}}");
  EXPECT_EQ(updated.find("name")->as_string(), "A");
  EXPECT_EQ(updated.find("notes")->as_string(), "");
  EXPECT_EQ(updated.find("tags")->as_array().size(), 2u);
  EXPECT_FALSE(updated.find("archived")->as_bool());
  EXPECT_EQ(run_err("update_collection", "{\"input\":{\"id\":\"nope\"}}"), "Collection not found.");
  // A missing or null id is refused while the arguments are read, with a message that names the
  // argument; an unknown id gets as far as the lookup.
  EXPECT_TRUE(run_err("update_collection", "{\"input\":{\"name\":\"x\"}}")
                  .starts_with("invalid args `input` for command `update_collection`"));
  EXPECT_TRUE(run_err("update_collection", "{\"input\":{\"id\":null}}")
                  .starts_with("invalid args `input`"));
}

TEST_F(LibraryCommandsTest, ProfileSwitchOnlyForTheLinkedCollection) {
  std::vector<std::string> activated;
  scripts->activate_profile = [&](AppState&, const std::string& p) { activated.push_back(p); };
  const std::string linked = new_collection("L", make_folder("l"));
  const std::string other = new_collection("O", make_folder("o"));
  {
    // Links the session by hand, so that one of the two collections is the open one.
    std::lock_guard lock(state->library.session_mutex);
    state->library.session.collection_id = linked;
  }
  // Three updates that must not switch the profile: a new profile on a collection that is not
  // open, a null profile on the open one, and an update that names no profile.
  run_ok("update_collection", "{\"input\":{\"id\":\"" + other + "\",\"profileId\":\"p1\"}}");
  run_ok("update_collection", "{\"input\":{\"id\":\"" + linked + "\",\"profileId\":null}}");
  run_ok("update_collection", "{\"input\":{\"id\":\"" + linked + "\",\"name\":\"n\"}}");
  EXPECT_TRUE(activated.empty());
  run_ok("update_collection", "{\"input\":{\"id\":\"" + linked + "\",\"profileId\":\" p2 \"}}");
  // Comparing the whole list shows that the profile was activated exactly once, with the spaces
  // around " p2 " trimmed.
  EXPECT_EQ(activated, std::vector<std::string>{"p2"});
}

TEST_F(LibraryCommandsTest, RelocateDeleteAndLastTab) {
  const std::string folder = make_folder("r");
  const std::string moved = make_folder("r2");
  const std::string id = new_collection("R", folder);
  {
    std::lock_guard lock(state->library.session_mutex);
    state->library.session.collection_id = id;
    state->library.session.folder = folder;
  }
  auto r = run_ok("relocate_collection",
                  "{\"id\":\"" + id + "\",\"newFolderPath\":" + quoted(moved) + "}");
  EXPECT_EQ(r.find("folderPath")->as_string(), moved);
  EXPECT_NE(run_err("relocate_collection", "{\"id\":\"" + id + "\"}")
                .find("missing required key newFolderPath"),
            std::string::npos);
  EXPECT_TRUE(
      run_ok("set_collection_last_tab", "{\"id\":\"" + id + "\",\"tab\":\"Cull\"}").is_null());
  EXPECT_TRUE(
      run_ok("set_collection_last_tab", "{\"id\":\"" + id + "\",\"tab\":\"edit\"}").is_null());
  // The row is read after the second call, so this shows that "edit" was stored; for "Cull" only
  // the null answer is checked.
  EXPECT_EQ((*read_collection_row(*lib, id))->last_tab, "edit");
  EXPECT_TRUE(run_ok("delete_collection", "{\"id\":\"" + id + "\"}").is_null());
  // Deleting an id that does not exist also succeeds with null.
  EXPECT_TRUE(run_ok("delete_collection", "{\"id\":\"unknown\"}").is_null());
  // Taken after the last command because it is held to the end of the test; a command needing this
  // mutex would wait forever on its own thread.
  std::lock_guard lock(state->library.session_mutex);
  EXPECT_FALSE(state->library.session.collection_id);
  // Neither relocating nor deleting the collection changes the open folder: the session still
  // names the old path, and just the link is gone.
  EXPECT_EQ(state->library.session.folder, std::optional<std::string>(folder));
}

TEST_F(LibraryCommandsTest, SaveCurrentFolderAsCollection) {
  const std::string input = "{\"input\":{\"name\":\"Saved\",\"folderPath\":\"ignored\"}}";
  EXPECT_EQ(run_err("save_current_folder_as_collection", input),
            "No shoot folder is currently open.");
  // folderPath must be present although its value is not used, and the arguments are checked
  // before the open folder is.
  EXPECT_TRUE(run_err("save_current_folder_as_collection", "{\"input\":{\"name\":\"x\"}}")
                  .starts_with("invalid args `input`"));

  const std::string folder = make_folder("open");
  write_file(fs::path(folder) / "a.jpg", "aaaa");
  write_file(fs::path(folder) / "b.jpg", "bbbbbb");
  auto opened = open_shoot_folder(events, folder, std::nullopt, state);
  ASSERT_TRUE(opened);
  {
    // Marks two different photos, one with a keep verdict and one with a flag. The pickedCount of
    // 1 below shows that the two marks do not both count as picks.
    std::lock_guard lock(state->library.session_mutex);
    state->library.session.photos[0].cull = CullResult{.status = CullStatus::kKeep};
    state->library.session.photos[1].flag = 1;
  }
  auto saved = run_ok("save_current_folder_as_collection", input);
  EXPECT_EQ(saved.find("name")->as_string(), "Saved");
  EXPECT_EQ(saved.find("folderPath")->as_string(), folder);
  EXPECT_EQ(saved.find("photoCount")->as_unsigned(), 2u);
  EXPECT_EQ(saved.find("pickedCount")->as_unsigned(), 1u);
  EXPECT_EQ(saved.find("status")->as_string(), "culled");
  EXPECT_TRUE(saved.find("hasCover")->as_bool());
  const std::string id = saved.find("id")->as_string();
  // No cull run was recorded in this test: the save itself wrote a summary from the results held
  // in the session.
  auto summary = read_last_cull_summary(*lib, id);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->engine_used, "Fast Built-in Engine");
  EXPECT_EQ(read_cached_photos(*lib, id).size(), 2u);
  {
    std::lock_guard lock(state->library.session_mutex);
    EXPECT_EQ(state->library.session.collection_id, std::optional<std::string>(id));
  }
}

TEST_F(LibraryCommandsTest, RevealFolderRefusesMissingFolders) {
  write_file(dir.path() / "file.txt", "x");
  // A regular file is refused like a missing folder, and the message shows the path without the
  // spaces around it.
  EXPECT_EQ(run_err("reveal_folder",
                    "{\"path\":" + quoted(" " + (dir.path() / "file.txt").string() + " ") + "}"),
            "Folder does not exist on this computer: " + (dir.path() / "file.txt").string());
  std::string opened;
  scripts->open_with_system = [&](const std::string& f) -> std::expected<void, std::string> {
    opened = f;
    return {};
  };
  const std::string folder = make_folder("show me");
  // The tab and the space at the ends are trimmed, while the space inside "show me" must reach the
  // opener.
  EXPECT_TRUE(run_ok("reveal_folder", "{\"path\":" + quoted("\t" + folder + " ") + "}").is_null());
  EXPECT_EQ(opened, folder);
}

// The opener's answer is the program's own: its exit status, its failure to start, or (for one
// that keeps running, as a file manager started in the foreground does) the bounded wait.
TEST(RunOpenerTest, AnswersWhatTheProgramDid) {
  using std::chrono::milliseconds;
  EXPECT_TRUE(run_opener("true", {}));
  auto failed = run_opener("sh", {"-c", "exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "sh failed (exit status 3)");
  auto missing = run_opener("pelquora-no-such-opener", {});
  ASSERT_FALSE(missing);
  // Only the start is compared, since the reason after the colon comes from the system.
  EXPECT_TRUE(missing.error().starts_with("pelquora-no-such-opener could not be started: "))
      << missing.error();
  // The shell kills itself ($$ is its own process id), so it ends by a signal and has no exit
  // status to report.
  auto killed = run_opener("sh", {"-c", "kill -9 $$"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "sh ended abnormally");
  const auto start = std::chrono::steady_clock::now();
  // A program still running when the 200 ms are over counts as a success.
  EXPECT_TRUE(run_opener("sleep", {"30"}, milliseconds(200)));
  // Well before the program's own end, however loaded the machine is.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Where the desktop cannot show a folder (xdg-open finds no method, and GIO no file manager),
// reveal_folder says so with both programs' answers, not null.
TEST_F(LibraryCommandsTest, RevealFolderReportsTheOpenersFailure) {
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  for (const auto& [name, status] : {std::pair{"xdg-open", 3}, std::pair{"gio", 2}}) {
    const fs::path script = bin / name;
    write_file(script, "#!/bin/sh\nexit " + std::to_string(status) + "\n");
    // Without execute permission these scripts could not be run in place of the real programs.
    fs::permissions(script, fs::perms::owner_all);
  }
  // Copied into a string, because setenv may invalidate the pointer getenv returned.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The scripts' directory goes first, so they are found before any installed xdg-open or gio.
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  // Puts the real opener behind the command, so the message checked below is its own.
  scripts->open_with_system = [](const std::string& f) { return DesktopOpener().open_folder(f); };
  const std::string folder = make_folder("shoot");
  const std::string error = run_err("reveal_folder", "{\"path\":" + quoted(folder) + "}");
  // The environment belongs to the whole process, so PATH is put back before the check and later
  // tests find their programs.
  setenv("PATH", path.c_str(), 1);
  // xdg-open is tried first and exits with 3, then gio with 2; the message leads with the last
  // failure and adds the earlier one in parentheses.
  EXPECT_EQ(error,
            "Could not open the file manager: gio failed (exit status 2) (before it, xdg-open "
            "failed (exit status 3))");
}

}  // namespace
}  // namespace pelquora::app::library
