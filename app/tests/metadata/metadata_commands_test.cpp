// The metadata commands through the dispatcher: the session changes at once (revisions, the
// crop-touched rule, the batch white-balance rule, resets), the writes reach the photos' XMP, a
// failed write is reported, and the Lightroom save job mirrors picks, counts and reports progress.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "app/dispatcher.h"
#include "app/edit_slider_table.h"
#include "app/metadata/photo_metadata.h"
#include "app/photo_id.h"
#include "app/tests/metadata/test_files.h"
#include "app/tests/test_support.h"
#include "trevanoke/base/json.h"
#include "trevanoke/interop/xmp_descriptive.h"
#include "trevanoke/interop/xmp_text.h"

namespace pelquora::app::metadata {
namespace {

namespace fs = std::filesystem;
using test_files::have;
using test_files::kLightroom;
using test_files::read_file;
using test_files::run;
namespace bjson = trevanoke::base::json;

const fs::path kJpeg =
    "/usr/share/libjxl-testdata/jxl/flower/flower_small.q85_444_non_interleaved.jpg";
const fs::path kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
const fs::path kNotWellFormed = "../shared/xmpsamples/other-tools/odd_et_XMP2_not_wellformed.xmp";

class MetadataCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kJpeg)) GTEST_SKIP() << "no libjxl-testdata";
    register_metadata_commands(d);
  }
  // A photo of the session: JPEGs are real ones, raw photos start with an empty sidecar.
  PhotoEntry& add(const std::string& name, bool raw = false) {
    const fs::path p = dir.path() / name;
    if (raw) {
      std::ofstream(p) << "raw";
      std::ofstream(find_photo_sidecar(p, true)) << trevanoke::interop::empty_xmp_packet();
    } else {
      fs::copy_file(kJpeg, p);
    }
    return enter(p, raw);
  }
  // A file already in place as a photo of the session.
  PhotoEntry& enter(const fs::path& p, bool raw) {
    const std::string name = p.filename().string();
    PhotoEntry e;
    e.path = p.native();
    e.filename = name;
    e.id = photo_id_for_path(p);
    e.is_raw = raw;
    e.rev = state->library.edit_revision.fetch_add(1);
    if (raw) e.edits.temperature = e.edits.as_shot_temperature = 5200;
    if (raw) e.edits.tint = e.edits.as_shot_tint = 8;
    auto session = state->library.edit_session();
    session->photo_index[e.id] = session->photos.size();
    session->photos.push_back(e);
    return session->photos.back();
  }
  PhotoEntry photo(const std::string& id) {
    std::lock_guard lock(state->library.session_mutex);
    return state->library.session.photos.at(state->library.session.photo_index.at(id));
  }
  bjson::Value ok(const std::string& name, const std::string& args) {
    auto r = d.run(name, args);
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error());
    auto v = bjson::parse(r ? **r : std::string("null"));
    return v ? *v : bjson::Value();
  }
  std::string edits_json(const EditSliders& e) { return to_json(e); }

  testing::TempDir dir;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::shared_ptr<testing::RecordingSink> events = std::make_shared<testing::RecordingSink>();
  Dispatcher d{[this] { return state; }, events};
};

TEST_F(MetadataCommands, EditsChangeTheSessionAtOnceAndTouchTheCropOnlyWhenItMoves) {
  const PhotoEntry p = add("a.jpg");
  EditSliders e = p.edits;
  e.exposure = 0.5f;
  auto call = [&](const EditSliders& edits, bool persist) {
    return ok("update_photo_edits", "{\"id\":\"" + p.id + "\",\"edits\":" + edits_json(edits) +
                                        ",\"persist\":" + (persist ? "true" : "false") + "}");
  };
  call(e, false);
  PhotoEntry now = photo(p.id);
  EXPECT_GT(now.rev, p.rev);
  EXPECT_TRUE(now.edited);
  EXPECT_FALSE(now.edits.crop_touched);
  EXPECT_FALSE(fs::exists(dir.path() / "a.jpg.xmp"));
  e.crop_left = 0.00005f;
  call(e, false);
  EXPECT_FALSE(photo(p.id).edits.crop_touched);
  e.straighten = 0.0005f;
  call(e, false);
  EXPECT_FALSE(photo(p.id).edits.crop_touched);
  e.crop_left = 0.0002f;
  call(e, false);
  EXPECT_TRUE(photo(p.id).edits.crop_touched);
  e.crop_touched = false;  // once touched it stays touched
  const uint64_t before = photo(p.id).rev;
  call(e, true);
  now = photo(p.id);
  EXPECT_TRUE(now.edits.crop_touched);
  EXPECT_TRUE(now.xmp_synced);
  EXPECT_GT(now.rev, before);
  EXPECT_EQ(read_xmp_photo_state(fs::path(now.path), false, 0, 0).edits.exposure, 0.5f);

  auto unknown = d.run("update_photo_edits",
                       "{\"id\":\"nope\",\"edits\":" + edits_json(e) + ",\"persist\":true}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Photo not found in active folder.");
  call(e, false);
  EXPECT_EQ(photo(p.id).rev, now.rev + 2);  // the unknown id took a revision too
}

// An undo or redo whose edits or `replayFrom` are not edits a step can hold (a number out of its
// setting's range or not finite, a key of `replayFrom` that names no edit) is refused with what
// is wrong with it, and changes neither the session nor the file; what the page and older callers
// send (edits without the keys added later, a key of the edits the application does not know)
// is taken as before.
TEST_F(MetadataCommands, AReplayWithABadArgumentSaysWhatIsWrongAndChangesNothing) {
  const PhotoEntry p = add("a.jpg");
  EditSliders left = p.edits;
  left.exposure = 0.5f;
  ok("update_photo_edits",
     "{\"id\":\"" + p.id + "\",\"persist\":true,\"edits\":" + edits_json(left) + "}");
  const fs::path sidecar = dir.path() / "a.jpg.xmp";
  const std::string written = read_file(sidecar);
  const std::string to = edits_json(p.edits);
  const std::string from = edits_json(left);
  const auto with = [](std::string json, const std::string& key, const std::string& value) {
    const std::string at = "\"" + key + "\":";
    const auto start = json.find(at) + at.size();
    const auto end = key == "hsl" ? json.find(']', start) + 1 : json.find_first_of(",}", start);
    return json.replace(start, end - start, value);
  };
  const auto replay = [&](const std::string& edits, const std::string& replay_from) {
    return d.run("update_photo_edits", "{\"id\":\"" + p.id + "\",\"persist\":true,\"edits\":" +
                                           edits + ",\"replayFrom\":" + replay_from + "}");
  };
  const std::string hsl_over = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,250]";
  const struct {
    std::string edits, replay_from, error;
  } refused[] = {
      {to, with(from, "exposure", "1e308"),
       "Invalid replayFrom: `exposure` is inf, expected a number from -5 to 5"},
      {to, with(from, "exposure", "-7"),
       "Invalid replayFrom: `exposure` is -7, expected a number from -5 to 5"},
      {with(to, "contrast", "500"), from,
       "Invalid edits: `contrast` is 500, expected a number from -100 to 100"},
      {with(to, "temperature", "1e39"), from,
       "Invalid edits: `temperature` is inf, expected a number from -100 to 55000"},
      {to, with(from, "hsl", hsl_over),
       "Invalid replayFrom: `hsl` is 250, expected a number from -100 to 100"},
      {to, with(from, "cropLeft", "-1e39"),
       "Invalid replayFrom: `cropLeft` is -inf, expected a finite number"},
      {to, "{\"exposur\":0.5," + from.substr(1), "unknown field `exposur`, expected one of"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.error);
    auto r = replay(c.edits, c.replay_from);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_EQ(photo(p.id).edits.exposure, 0.5f);
    EXPECT_EQ(read_file(sidecar), written);
  }
  // A `replayFrom` of an older caller, without the keys added later, and edits with a key the
  // application does not know: the undo goes through, with nothing kept.
  std::string older = from;
  for (const char* key : {"texture", "clarity", "dehaze", "hsl", "hasCrop", "cropLeft", "cropTop",
                          "cropRight", "cropBottom", "straighten", "cropTouched"}) {
    const std::string at = ",\"" + std::string(key) + "\":";
    const auto start = older.find(at);
    const auto end = std::string(key) == "hsl" ? older.find(']', start) + 1
                                               : older.find_first_of(",}", start + at.size());
    older.erase(start, end - start);
  }
  ASSERT_EQ(older.find("texture"), std::string::npos) << older;
  auto undone = replay("{\"fromANewerPage\":1," + to.substr(1), older);
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_TRUE(bjson::parse(**undone)->find("notRestored")->is_null()) << **undone;
  EXPECT_EQ(photo(p.id).edits.exposure, 0.0f);
  EXPECT_EQ(read_xmp_photo_state(sidecar.parent_path() / "a.jpg", false, 0, 0).edits.exposure, 0);
}

// The base engine, counting the raw headers it is asked for.
class CountingEngine final : public MetadataEngine {
 public:
  std::optional<RawHeaderFacts> read_raw_header(const fs::path& path) const override {
    ++headers;
    return MetadataEngine::read_raw_header(path);
  }
  mutable std::atomic<int> headers{0};
};

// The commands write through the application's one metadata engine, the one start-up put in
// the state's services; the engine given at registration serves only a state without one.
TEST_F(MetadataCommands, WritesGoThroughTheStatesMetadataEngine) {
  auto fallback = std::make_shared<CountingEngine>();
  auto started = std::make_shared<CountingEngine>();
  Dispatcher own{[this] { return state; }, events};
  register_metadata_commands(own, fallback);
  const PhotoEntry p = add("IMG_1.CR2", true);
  auto flag = [&](int value) {
    auto r = own.run("set_photo_flag",
                     "{\"ids\":[\"" + p.id + "\"],\"flag\":" + std::to_string(value) + "}");
    ASSERT_TRUE(r) << r.error();
  };
  flag(1);
  EXPECT_GT(fallback->headers.load(), 0);
  const int before = fallback->headers.load();
  state->services.metadata = started;
  flag(-1);
  EXPECT_EQ(fallback->headers.load(), before);
  EXPECT_GT(started->headers.load(), 0);
  EXPECT_EQ(read_xmp_photo_state(fs::path(p.path), true, 5200, 8).flag, -1);
}

// A command that asks for what the photo already has writes nothing: the sidecar keeps its
// bytes and its time, and the photo reads as saved.
TEST_F(MetadataCommands, ACommandThatChangesNothingWritesNothing) {
  struct Case {
    const char* name;
    bool raw;
    std::vector<std::pair<const char*, int>> before;  // commands run first
    std::pair<const char*, int> again;                // the one that changes nothing
  };
  const std::vector<Case> cases = {
      {"pick.jpg", false, {{"flag", 1}}, {"flag", 1}},
      {"reject.jpg", false, {{"flag", -1}}, {"flag", -1}},
      {"rated.jpg", false, {{"rating", 3}}, {"rating", 3}},
      {"pick-of-rated.jpg", false, {{"rating", 2}, {"flag", 1}}, {"flag", 1}},
      {"cleared.jpg", false, {{"flag", 1}, {"flag", 0}}, {"flag", 0}},
      {"IMG_2.CR2", true, {{"flag", 1}}, {"flag", 1}},
      {"IMG_3.CR2", true, {{"rating", 4}, {"rating", 0}}, {"rating", 0}},
  };
  auto run = [&](const PhotoEntry& p, std::pair<const char*, int> command) {
    const std::string name = command.first;
    ok("set_photo_" + name,
       "{\"ids\":[\"" + p.id + "\"],\"" + name + "\":" + std::to_string(command.second) + "}");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PhotoEntry p = add(c.name, c.raw);
    for (const auto& command : c.before) run(p, command);
    const fs::path sidecar = find_photo_sidecar(fs::path(p.path), c.raw);
    ASSERT_TRUE(fs::exists(sidecar));
    const std::string bytes = read_file(sidecar);
    const auto stamp = fs::last_write_time(sidecar);
    run(p, c.again);
    EXPECT_EQ(fs::last_write_time(sidecar), stamp);
    EXPECT_TRUE(read_file(sidecar) == bytes);
    EXPECT_TRUE(photo(p.id).xmp_synced);
  }
}

// A photo whose XMP chooses a camera profile stays edited when its sliders go back to neutral.
TEST_F(MetadataCommands, APhotoWithAProfileFromItsXmpStaysEditedWithNeutralSliders) {
  const PhotoEntry p = add("IMG_4.CR2", true);
  std::ofstream(find_photo_sidecar(fs::path(p.path), true))
      << "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
         "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
         "xmlns:crs='http://ns.adobe.com/camera-raw-settings/1.0/' "
         "crs:CameraProfile='Camera Landscape'/></rdf:RDF></x:xmpmeta>";
  EditSliders e = p.edits;
  for (float exposure : {0.5f, 0.0f}) {
    e.exposure = exposure;
    ok("update_photo_edits",
       "{\"id\":\"" + p.id + "\",\"edits\":" + edits_json(e) + ",\"persist\":false}");
    EXPECT_TRUE(photo(p.id).edited) << exposure;
  }
}

TEST_F(MetadataCommands, AFailedWriteIsReportedAndTheChangeStays) {
  const PhotoEntry p = add("a.jpg");
  fs::remove(dir.path() / "a.jpg");
  EditSliders e = p.edits;
  e.exposure = 1;
  bjson::Value r = ok("update_photo_edits",
                      "{\"id\":\"" + p.id + "\",\"edits\":" + edits_json(e) + ",\"persist\":true}");
  const bjson::Value* reason = r.find("saveError");
  ASSERT_TRUE(reason && reason->is_string());
  EXPECT_TRUE(reason->as_string().starts_with("open ")) << reason->as_string();
  EXPECT_EQ(photo(p.id).edits.exposure, 1);
  EXPECT_FALSE(photo(p.id).xmp_synced);
  EXPECT_EQ(photo(p.id).save_error, reason->as_string());
}

// The photos of a reply: the list itself, the one photo, or the Lightroom save's list.
std::vector<bjson::Value> photos_of(const bjson::Value& reply) {
  if (reply.is_array()) return reply.as_array();
  if (const bjson::Value* list = reply.find("photos")) return list->as_array();
  return {reply};
}

// Every write command, for both common causes (a sidecar that is not well-formed, a folder that
// cannot be written): the command answers, the photo that could not be written keeps the change
// with why it was not saved and its files are left alone, the others of the batch are saved, and
// a later write that succeeds takes the reason away.
TEST_F(MetadataCommands, APhotoThatCannotBeWrittenSaysWhyWhileTheOthersAreSaved) {
  if (!fs::exists(kRaw) || !fs::exists(kNotWellFormed)) {
    GTEST_SKIP() << "no rawtran-doc or shared XMP samples";
  }
  if (!fs::exists(kLightroom)) GTEST_SKIP() << "no shared XMP samples";
  const struct {
    const char* cause;
    bool lock_folder;
    // The sidecar put beside the raw, and made read-only by its owner.
    const fs::path* sidecar;
    bool read_only;
  } causes[] = {{"a sidecar that is not well-formed", false, &kNotWellFormed, false},
                {"a folder that is read-only", true, nullptr, false},
                {"a sidecar its owner made read-only", false, &kLightroom, true}};
  int n = 0;
  for (const auto& cause : causes) {
    SCOPED_TRACE(cause.cause);
    {
      auto session = state->library.edit_session();
      session->photos.clear();
      session->photo_index.clear();
    }
    const fs::path card = dir.path() / ("card" + std::to_string(++n));
    fs::create_directories(card);
    const fs::path raw = card / "IMG_7001.CR2";
    fs::copy_file(kRaw, raw);
    if (cause.sidecar) testing::copy_writable(*cause.sidecar, card / "IMG_7001.xmp");
    if (cause.read_only) {
      fs::permissions(card / "IMG_7001.xmp",
                      fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    const std::string cr2 = enter(raw, true).id;
    const std::string jpg = add("shot" + std::to_string(n) + ".jpg").id;
    std::optional<testing::UnwritableFolder> locked;
    if (cause.lock_folder) {
      locked.emplace(card);
      if (!locked->ok()) {
        ADD_FAILURE() << "no way to make a folder read-only here";
        continue;
      }
    }
    const auto listing = [&] {
      std::string out;
      for (const auto& f : fs::directory_iterator(card)) {
        out += f.path().filename().string() + " " +
               std::to_string(static_cast<unsigned>(fs::status(f.path()).permissions())) + ":" +
               read_file(f.path()) + "\n";
      }
      return out;
    };
    const std::string files = listing();
    EditSliders brighter = photo(cr2).edits;
    brighter.exposure = 0.5f;
    const std::string both = "[\"" + cr2 + "\",\"" + jpg + "\"]";
    const struct {
      const char* command;
      std::string args;
      bool batch;
    } writes[] = {
        {"set_photo_flag", "{\"ids\":" + both + ",\"flag\":1}", true},
        {"set_photo_rating", "{\"ids\":" + both + ",\"rating\":3}", true},
        {"update_photo_edits",
         "{\"id\":\"" + cr2 + "\",\"edits\":" + edits_json(brighter) + ",\"persist\":true}", false},
        {"apply_edits_batch",
         "{\"ids\":" + both + ",\"edits\":" + edits_json(brighter) + ",\"includeWb\":false}", true},
        {"reset_photo_crop", "{\"photoId\":\"" + cr2 + "\"}", false},
        {"reset_photo_edits", "{\"ids\":" + both + "}", true},
        {"save_xmp_sidecars", "{\"photoIds\":" + both + "}", true},
    };
    for (const auto& w : writes) {
      SCOPED_TRACE(w.command);
      const bjson::Value reply = ok(w.command, w.args);
      std::map<std::string, bjson::Value> by_id;
      for (const bjson::Value& p : photos_of(reply)) by_id[p.find("id")->as_string()] = p;
      ASSERT_TRUE(by_id.contains(cr2));
      const bjson::Value* reason = by_id[cr2].find("saveError");
      ASSERT_TRUE(reason && reason->is_string()) << bjson::write(by_id[cr2]);
      EXPECT_NE(reason->as_string().find("IMG_7001.xmp"), std::string::npos) << reason->as_string();
      EXPECT_FALSE(by_id[cr2].find("xmpSynced")->as_bool());
      EXPECT_FALSE(photo(cr2).xmp_synced);
      EXPECT_EQ(photo(cr2).save_error, reason->as_string());
      if (w.batch) {
        ASSERT_TRUE(by_id.contains(jpg));
        EXPECT_TRUE(by_id[jpg].find("saveError")->is_null());
        EXPECT_TRUE(photo(jpg).xmp_synced);
      }
      EXPECT_EQ(listing(), files);
    }
    // The change stayed in the session; the files say nothing of it.
    EXPECT_EQ(photo(cr2).flag, 1);
    EXPECT_EQ(photo(cr2).rating, 3);
    ASSERT_TRUE(photo(cr2).file_marks);
    EXPECT_EQ(photo(cr2).file_marks->flag, 0);
    // Once the folder takes writes again (the unreadable sidecar moved aside), a write saves the
    // photo and the reason goes.
    locked.reset();
    fs::remove(card / "IMG_7001.xmp");
    const bjson::Value saved = ok("set_photo_flag", "{\"ids\":[\"" + cr2 + "\"],\"flag\":1}");
    EXPECT_TRUE(photos_of(saved).at(0).find("saveError")->is_null());
    EXPECT_TRUE(photo(cr2).xmp_synced);
    EXPECT_FALSE(photo(cr2).save_error);
    EXPECT_FALSE(photo(cr2).file_marks);
    EXPECT_EQ(read_xmp_photo_state(raw, true, 0, 0).flag, 1);
  }
}

TEST_F(MetadataCommands, BatchEditsFollowTheWhiteBalanceRuleAndKeepEachCrop) {
  const PhotoEntry jpg = add("a.jpg");
  const PhotoEntry raw = add("IMG_1.CR2", true);
  {
    auto session = state->library.edit_session();
    session->photos[1].edits.has_crop = true;
    session->photos[1].edits.crop_left = 0.2f;
  }
  struct Case {
    float temperature;
    float tint;
    float jpg_temperature, jpg_tint, raw_temperature, raw_tint;
  };
  for (const Case& c : {Case{500, 7, 500, 7, 500, 7}, Case{5000, 120, 0, 100, 5000, 120},
                        Case{0, 20, 0, 20, 5200, 8}}) {
    EditSliders g;
    g.temperature = c.temperature;
    g.tint = c.tint;
    g.exposure = 0.3f;
    g.has_crop = true;  // a batch never copies a crop
    g.crop_left = 0.4f;
    bjson::Value reply =
        ok("apply_edits_batch", "{\"ids\":[\"" + raw.id + "\",\"" + jpg.id + "\",\"" + jpg.id +
                                    "\"],\"edits\":" + edits_json(g) + ",\"includeWb\":true}");
    ASSERT_EQ(reply.as_array().size(), 2u);
    EXPECT_EQ(reply.as_array()[0].find("id")->as_string(), jpg.id);  // session order, each once
    const PhotoEntry a = photo(jpg.id);
    const PhotoEntry b = photo(raw.id);
    EXPECT_EQ(a.edits.temperature, c.jpg_temperature) << c.temperature;
    EXPECT_EQ(a.edits.tint, c.jpg_tint) << c.temperature;
    EXPECT_EQ(b.edits.temperature, c.raw_temperature) << c.temperature;
    EXPECT_EQ(b.edits.tint, c.raw_tint) << c.temperature;
    EXPECT_EQ(b.edits.crop_left, 0.2f);
    EXPECT_FALSE(a.edits.has_crop);
    EXPECT_TRUE(a.xmp_synced);
    EXPECT_TRUE(b.xmp_synced);
  }
  EXPECT_EQ(
      ok("apply_edits_batch", "{\"ids\":[],\"edits\":" + edits_json({}) + ",\"includeWb\":false}")
          .as_array()
          .size(),
      0u);
}

// Sync Batch copies every tone and presence slider of the slider table, each on its own.
TEST_F(MetadataCommands, BatchEditsCopyEveryToneSliderOfTheTable) {
  const PhotoEntry jpg = add("a.jpg");
  for (const SliderRow& row : kToneSliderRows) {
    EditSliders g;
    g.*row.field = row.limits(true).hi / 2;
    ok("apply_edits_batch",
       "{\"ids\":[\"" + jpg.id + "\"],\"edits\":" + edits_json(g) + ",\"includeWb\":false}");
    const PhotoEntry now = photo(jpg.id);
    EXPECT_EQ(now.edits.*row.field, g.*row.field)
        << trevanoke::model::adjustment_info(row.code).name;
    EXPECT_TRUE(now.edited) << trevanoke::model::adjustment_info(row.code).name;
  }
}

// Undoing a batch change puts back the photos' sidecars byte for byte: the values another tool
// wrote (a process version, settings the sliders do not show) and a sidecar that was not there.
TEST_F(MetadataCommands, UndoingABatchChangeRestoresEverySidecarExactly) {
  const PhotoEntry raw = add("DSC_1.NEF", true);
  const PhotoEntry jpg = add("b.jpg");
  const std::string lightroom =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Adobe XMP Core 5.6\">\n"
      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
      "  <rdf:Description rdf:about=\"\"\n"
      "    xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"\n"
      "    xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\"\n"
      "   xmp:MetadataDate=\"2017-11-28T21:12:06-05:00\"\n"
      "   crs:ProcessVersion=\"6.7\"\n"
      "   crs:Exposure=\"+0.50\"\n"
      "   crs:Exposure2012=\"+0.35\"\n"
      "   crs:LensProfileName=\"Adobe (Nikon AF-S 35mm f/1.4G)\"\n"
      "   crs:HasSettings=\"True\"/>\n"
      " </rdf:RDF>\n"
      "</x:xmpmeta>\n";
  const fs::path raw_sidecar = find_photo_sidecar(fs::path(raw.path), true);
  std::ofstream(raw_sidecar, std::ios::binary) << lightroom;
  const fs::path jpg_sidecar = find_photo_sidecar(fs::path(jpg.path), false);
  ASSERT_FALSE(fs::exists(jpg_sidecar));
  const PhotoEntry before_raw = photo(raw.id);
  const PhotoEntry before_jpg = photo(jpg.id);

  EditSliders g;
  g.exposure = -1.0f;
  g.contrast = 20;
  ok("apply_edits_batch", "{\"ids\":[\"" + raw.id + "\",\"" + jpg.id +
                              "\"],\"edits\":" + edits_json(g) + ",\"includeWb\":false}");
  ASSERT_NE(read_file(raw_sidecar), lightroom);
  ASSERT_TRUE(fs::exists(jpg_sidecar));
  const std::string synced_raw = read_file(raw_sidecar), synced_jpg = read_file(jpg_sidecar);
  const PhotoEntry after_raw = photo(raw.id), after_jpg = photo(jpg.id);
  // Each replay as the page sends it; the photo as the session then holds it.
  const auto send = [&](const PhotoEntry& p) {
    ok("update_photo_edits",
       "{\"id\":\"" + p.id + "\",\"edits\":" + edits_json(p.edits) + ",\"persist\":true}");
    return photo(p.id);
  };

  // Undone, redone and undone again: each time the files are what they were, and the session
  // holds what they hold (the sidecar's exposure, which the photo added here never read).
  const PhotoEntry undone_raw = send(before_raw);
  const PhotoEntry undone_jpg = send(before_jpg);
  EXPECT_EQ(read_file(raw_sidecar), lightroom);
  EXPECT_FALSE(fs::exists(jpg_sidecar));
  EXPECT_FLOAT_EQ(undone_raw.edits.exposure, 0.35f);
  EXPECT_EQ(undone_raw.edits.contrast, 0);
  EXPECT_TRUE(undone_raw.xmp_synced);
  send(after_raw);
  send(after_jpg);
  EXPECT_EQ(read_file(raw_sidecar), synced_raw);
  EXPECT_EQ(read_file(jpg_sidecar), synced_jpg);
  EXPECT_EQ(photo(raw.id).edits, after_raw.edits);
  send(undone_raw);
  send(undone_jpg);
  EXPECT_EQ(read_file(raw_sidecar), lightroom);
  EXPECT_FALSE(fs::exists(jpg_sidecar));

  // Redone, then changed by hand: the batch's snapshot no longer applies, the next undo patches.
  ok("apply_edits_batch",
     "{\"ids\":[\"" + raw.id + "\"],\"edits\":" + edits_json(g) + ",\"includeWb\":false}");
  EditSliders other = photo(raw.id).edits;
  other.exposure = 0.7f;
  ok("update_photo_edits",
     "{\"id\":\"" + raw.id + "\",\"edits\":" + edits_json(other) + ",\"persist\":true}");
  ok("update_photo_edits",
     "{\"id\":\"" + raw.id + "\",\"edits\":" + edits_json(before_raw.edits) + ",\"persist\":true}");
  EXPECT_NE(read_file(raw_sidecar), lightroom);
}

// Where DNG metadata goes is one setting of the application, kept natively: a command that
// names no mode follows it, whichever page sent it.
TEST_F(MetadataCommands, TheDngMetadataModeIsOneNativeSetting) {
  state->data_dir = dir.path() / "data";
  fs::create_directories(state->data_dir);
  EXPECT_EQ(ok("get_dng_metadata_mode", "{}").find("mode")->as_string(), "embed");
  const PhotoEntry dng = add("IMG_7.dng", true);  // not a real DNG: embedding it fails
  EXPECT_EQ(ok("set_dng_metadata_mode", "{\"mode\":\"sidecar\"}").find("mode")->as_string(),
            "sidecar");
  EXPECT_EQ(ok("get_dng_metadata_mode", "{}").find("mode")->as_string(), "sidecar");
  ok("set_photo_rating", "{\"ids\":[\"" + dng.id + "\"],\"rating\":3}");
  auto xmp = trevanoke::interop::read_descriptive_metadata(read_file(dir.path() / "IMG_7.xmp"));
  ASSERT_TRUE(xmp);
  EXPECT_EQ(xmp->rating, 3);
  // Another start of the application reads the same setting.
  EXPECT_EQ(read_dng_mode_setting(state->data_dir), DngMode::kSidecar);
  ok("set_dng_metadata_mode", "{\"mode\":\"embed\"}");
  // Embedding fails: the photo is not saved and says so.
  ok("set_photo_rating", "{\"ids\":[\"" + dng.id + "\"],\"rating\":4}");
  EXPECT_TRUE(photo(dng.id).save_error);
  EXPECT_FALSE(d.run("set_dng_metadata_mode", "{\"mode\":\"somewhere\"}"));
}

TEST_F(MetadataCommands, ResetsReturnToNeutralAndRemoveTheCrop) {
  PhotoEntry& r = add("IMG_2.CR2", true);
  r.edits.as_shot_temperature = 60000;
  r.edits.exposure = 2;
  r.edits.has_crop = true;
  r.edits.crop_right = 0.5f;
  const std::string id = r.id;
  ok("reset_photo_edits", "{\"ids\":[\"" + id + "\"],\"dngMode\":\"sidecar\"}");
  PhotoEntry now = photo(id);
  EXPECT_EQ(now.edits.temperature, 5500);
  EXPECT_EQ(now.edits.as_shot_temperature, 5500);
  EXPECT_EQ(now.edits.exposure, 0);
  EXPECT_FALSE(now.edits.has_crop);
  EXPECT_TRUE(now.edits.crop_touched);
  EXPECT_FALSE(now.edited);
  EXPECT_TRUE(now.xmp_synced);
  const std::string sidecar = read_file(dir.path() / "IMG_2.xmp");
  EXPECT_NE(sidecar.find("crs:HasCrop=\"False\""), std::string::npos);
  EXPECT_NE(sidecar.find("crs:WhiteBalance=\"As Shot\""), std::string::npos);

  auto missing = d.run("reset_photo_crop", "{\"photoId\":\"nope\"}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Photo not found.");
  {
    auto session = state->library.edit_session();
    PhotoEntry& p = session->photos[0];
    p.edits.has_crop = true;
    p.edits.straighten = 3;
    p.edited = true;
  }
  const uint64_t rev = photo(id).rev;
  bjson::Value reply = ok("reset_photo_crop", "{\"photoId\":\"" + id + "\"}");
  now = photo(id);
  EXPECT_FALSE(now.edited);
  EXPECT_EQ(now.edits.straighten, 0);
  EXPECT_GT(now.rev, rev);
  EXPECT_TRUE(reply.find("xmpSynced")->as_bool());
}

TEST_F(MetadataCommands, TheLightroomSaveMirrorsPicksCountsAndReportsProgress) {
  // Photo 0 is picked without a rating, 1 picked with two stars, 2 rejected; the rest unmarked.
  std::vector<std::string> ids;
  for (int i = 0; i < 17; ++i) {
    PhotoEntry& p = add("p" + std::to_string(i) + ".jpg");
    p.flag = i < 2 ? 1 : i == 2 ? -1 : 0;
    p.rating = i == 1 ? 2 : 0;
    ids.push_back(p.id);
  }
  bjson::Value reply = ok("save_xmp_sidecars", "{\"photoIds\":[],\"mirrorPickedStars\":0}");
  EXPECT_EQ(reply.find("saved")->as_unsigned(), 17u);
  EXPECT_EQ(reply.find("sidecars")->as_unsigned(), 17u);
  EXPECT_EQ(reply.find("embeddedDng")->as_unsigned(), 0u);
  EXPECT_EQ(reply.find("failed")->as_unsigned(), 0u);
  const auto& replied = reply.find("photos")->as_array();
  EXPECT_EQ(replied.size(), 17u);
  // The file, the session and the reply all hold the stars written: the picked photo without a
  // rating gets one star, the others keep theirs, and every photo is synchronised.
  for (const auto& [i, stars] : {std::pair{0, 1}, {1, 2}, {2, 0}, {3, 0}}) {
    auto held = trevanoke::interop::read_descriptive_metadata(
        read_file(dir.path() / ("p" + std::to_string(i) + ".jpg.xmp")));
    ASSERT_TRUE(held) << i;
    EXPECT_EQ(held->rating.value_or(0), stars) << i;
    EXPECT_EQ(photo(ids[i]).rating, stars) << i;
    EXPECT_TRUE(photo(ids[i]).xmp_synced) << i;
    EXPECT_EQ(replied[i].find("rating")->as_double(), stars) << i;
    EXPECT_TRUE(replied[i].find("xmpSynced")->as_bool()) << i;
  }
  std::vector<std::string> labels;
  for (const auto& [name, payload] : events->events) {
    if (name == "job-progress") labels.push_back(payload);
  }
  ASSERT_EQ(labels.size(), 3u);  // 8, 16 and 17 of 17
  EXPECT_NE(labels.back().find("Writing Lightroom .xmp (17/17)\u2026"), std::string::npos);
  bjson::Value none = ok("save_xmp_sidecars", "{\"photoIds\":[\"nope\"]}");
  EXPECT_EQ(none.find("saved")->as_unsigned(), 0u);
  EXPECT_EQ(none.find("photos")->as_array().size(), 17u);
  EXPECT_FALSE(d.run("save_xmp_sidecars", "{\"photoIds\":[],\"mirrorPickedStars\":2.5}"));
}

}  // namespace
}  // namespace pelquora::app::metadata
