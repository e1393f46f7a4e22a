// Another program (exiftool here) changes a photo's sidecar or a DNG's own packet while the
// folder is open, through the application as start-up composes it. Each command's write takes
// up what the file then holds and makes only its own change over it, and the replies show the
// taken-up values; the undo of a batch puts back only the sidecars that are still what the batch
// wrote, leaving the others, whatever their size, as they are and naming their photos.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <sys/stat.h>

#include "app/dispatcher.h"
#include "app/export_jobs/external_edit.h"
#include "app/photo_id.h"
#include "app/tests/metadata/external_shoot.h"
#include "app/tests/test_support.h"
#include "trevanoke/base/json.h"

namespace pelquora::app::metadata {
namespace {

namespace fs = std::filesystem;
namespace bjson = trevanoke::base::json;
using namespace test_files;

TEST(ExternalChanges, EachCommandKeepsWhatAnotherProgramWroteAndShowsIt) {
  if (!have_files({kRaw, kLightroom})) GTEST_SKIP() << "no rawtran-doc, samples or exiftool";
  // What each command sets, with the rating the reply then shows and the file then holds.
  const struct Case {
    const char* command;
    std::function<std::string(Dispatcher&, const std::string& id)> args;
    const char* rating;
    const char* pick;
  } cases[] = {
      {"set_photo_flag",
       [](Dispatcher&, const std::string& id) { return R"({"ids":[")" + id + R"("],"flag":1})"; },
       "4", "3"},
      {"set_photo_rating",
       [](Dispatcher&, const std::string& id) { return R"({"ids":[")" + id + R"("],"rating":2})"; },
       "2", ""},
      {"update_photo_edits",
       [](Dispatcher& d, const std::string& id) {
         return R"({"id":")" + id + R"(","persist":true,"edits":)" +
                edits_with(d, id, "contrast", 25) + "}";
       },
       "4", ""},
      {"reset_photo_crop",
       [](Dispatcher&, const std::string& id) { return R"({"photoId":")" + id + R"("})"; }, "4",
       ""},
      {"save_xmp_sidecars",
       [](Dispatcher&, const std::string& id) { return R"({"photoIds":[")" + id + R"("]})"; }, "4",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Shoot shoot({{kRaw, "IMG_5952.CR2"}, {kLightroom, "IMG_5952.xmp"}});
    const fs::path sidecar = shoot / "IMG_5952.xmp";
    const std::string id = shoot.id("IMG_5952.CR2");
    ASSERT_NO_FATAL_FAILURE(shoot.open());
    Dispatcher& d = *shoot.app;
    exiftool_sets(sidecar, "-XMP-xmp:Label=Green -XMP-xmp:Rating=4 -XMP-crs:Exposure2012=+1.33");
    ASSERT_EQ(tag(sidecar, "XMP-xmp:Label"), "Green");

    const bjson::Value reply = ok(d, c.command, c.args(d, id));
    const bjson::Value* shown = photo_with(reply, id);
    ASSERT_TRUE(shown) << bjson::write(reply);
    // The file keeps what the command does not set, and shows what it holds.
    EXPECT_EQ(tag(sidecar, "XMP-xmp:Label"), "Green");
    EXPECT_EQ(tag(sidecar, "XMP-xmp:Rating"), c.rating);
    EXPECT_EQ(tag(sidecar, "XMP-crs:Exposure2012"), "+1.33");
    if (*c.pick) {
      EXPECT_EQ(tag(sidecar, "XMP-digiKam:PickLabel"), c.pick);
    }
    EXPECT_EQ(shown->find("rating")->as_double(), std::stod(c.rating));
    EXPECT_EQ(shown->find("label")->as_string(), "Green");
    EXPECT_NEAR(shown->find("edits")->find("exposure")->as_double(), 1.33, 1e-4);
    EXPECT_TRUE(shown->find("xmpSynced")->as_bool());
    if (std::string(c.command) == "update_photo_edits") {
      EXPECT_EQ(tag(sidecar, "XMP-crs:Contrast2012"), "+25");
    } else {
      EXPECT_EQ(tag(sidecar, "XMP-crs:Contrast2012"), "+40");
    }
    // The session holds the same, and a later change over a file the application wrote itself
    // keeps it too.
    const bjson::Value again = ok(d, "set_photo_flag", R"({"ids":[")" + id + R"("],"flag":-1})");
    EXPECT_EQ(photo_with(again, id)->find("label")->as_string(), "Green");
    EXPECT_EQ(tag(sidecar, "XMP-xmp:Label"), "Green");
    EXPECT_EQ(tag(sidecar, "XMP-crs:Exposure2012"), "+1.33");
    // Reopening shows what the file holds.
    const bjson::Value reopened = shoot.reopen();
    const bjson::Value* back = photo_with(*reopened.find("photos"), id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->find("flag")->as_double(), -1);
    EXPECT_EQ(back->find("label")->as_string(), "Green");
  }
}

TEST(ExternalChanges, ADngsOwnPacketChangedByAnotherProgramIsTakenUp) {
  if (!have_files({kDng, kLightroom})) GTEST_SKIP() << "no DNG sample or exiftool";
  Shoot shoot({{kDng, "clip.dng"}});
  const fs::path dng = shoot / "clip.dng";
  fs::permissions(dng, fs::perms::owner_write, fs::perm_options::add);
  run("exiftool -q -q -m -overwrite_original '-xmp<=" + kLightroom.string() + "' " + quoted(dng));
  const std::string id = shoot.id("clip.dng");
  ASSERT_NO_FATAL_FAILURE(shoot.open());
  Dispatcher& d = *shoot.app;
  exiftool_sets(dng, "-XMP-xmp:Label=Green -XMP-xmp:Rating=4");
  ASSERT_EQ(tag(dng, "XMP-xmp:Label"), "Green");
  const bjson::Value picked =
      ok(d, "set_photo_flag", R"({"ids":[")" + id + R"("],"flag":1,"dngMode":"embed"})");
  ASSERT_TRUE(photo_with(picked, id)) << bjson::write(picked);
  EXPECT_TRUE(photo_with(picked, id)->find("saveError")->is_null()) << bjson::write(picked);
  EXPECT_EQ(photo_with(picked, id)->find("rating")->as_double(), 4);
  EXPECT_FALSE(fs::exists(shoot / "clip.xmp"));
  EXPECT_EQ(tag(dng, "XMP-xmp:Label"), "Green");
  EXPECT_EQ(tag(dng, "XMP-xmp:Rating"), "4");
  EXPECT_EQ(tag(dng, "XMP-digiKam:PickLabel"), "3");
}

// The session's revision of a photo.
uint64_t rev_of(Dispatcher& d, const std::string& id) {
  const bjson::Value session = ok(d, "get_session", "{}");
  const bjson::Value* photo = photo_with(*session.find("photos"), id);
  return photo ? static_cast<uint64_t>(photo->find("rev")->as_double()) : 0;
}

// A DNG whose marks and develop settings go inside it: the application's own rewrites of it (a
// pick, a rating, a persisted slider, each replacing the file by its verified copy) are not taken
// for another program's, neither by the watch of the shoot nor by the picture requests, while
// another program's rewrite of it still is.
TEST(ExternalChanges, TheApplicationsOwnRewritesOfADngAreNotAnotherProgramsChange) {
  if (!have_files({kDng})) GTEST_SKIP() << "no DNG sample or exiftool";
  using namespace std::chrono_literals;
  Shoot shoot({{kDng, "clip.dng"}});
  const fs::path dng = shoot / "clip.dng";
  fs::permissions(dng, fs::perms::owner_write, fs::perm_options::add);
  const std::string id = shoot.id("clip.dng");
  ASSERT_NO_FATAL_FAILURE(shoot.open());
  Dispatcher& d = *shoot.app;
  const std::shared_ptr<AppState>& state = shoot.state;
  export_jobs::ExternalEditWatches* watches = export_jobs::external_edit_watches(*state);
  ASSERT_TRUE(watches);
  ASSERT_TRUE(state->services.images);
  const auto ask = [&] {
    std::promise<ImageResponse> answer;
    state->services.images->serve(state, ImageRequest{"GET", "", "thumb/" + id, "max=240", {}},
                                  [&](ImageResponse r) { answer.set_value(std::move(r)); });
    return answer.get_future().get().status;
  };
  ask();
  const auto inode = [&] {
    struct stat st {};
    return ::stat(dng.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto was = inode();

  const std::string in_dng = R"(,"dngMode":"embed"})";
  ok(d, "set_photo_flag", R"({"ids":[")" + id + R"("],"flag":1)" + in_dng);
  ASSERT_EQ(tag(dng, "XMP-digiKam:PickLabel"), "3");
  ASSERT_NE(inode(), was);  // replaced by its verified copy
  ask();
  ok(d, "set_photo_rating", R"({"ids":[")" + id + R"("],"rating":3)" + in_dng);
  ok(d, "update_photo_edits",
     R"({"id":")" + id + R"(","persist":true,"edits":)" + edits_with(d, id, "contrast", 25) +
         in_dng);
  ASSERT_EQ(tag(dng, "XMP-crs:Contrast2012"), "+25");
  ask();
  const uint64_t written = rev_of(d, id);
  // Passes of the watch over a few seconds, some with a picture request between them.
  const auto t0 = export_jobs::WatchClock::now();
  for (int pass = 0; pass < 5; ++pass) {
    EXPECT_TRUE(watches->step(*state, t0 + pass * 700ms).empty()) << "pass " << pass;
    if (pass % 2 == 1) ask();
  }
  EXPECT_EQ(rev_of(d, id), written);

  // Another program's rewrite is still shown anew.
  exiftool_sets(dng, "-XMP-xmp:Label=Green");
  ASSERT_EQ(tag(dng, "XMP-xmp:Label"), "Green");
  // The watch's own thread may have the change under way: its take-up is waited for too, a
  // minute at most.
  const auto t1 = t0 + 10s;
  const auto guard = std::chrono::steady_clock::now() + 60s;
  for (int pass = 0; rev_of(d, id) == written && std::chrono::steady_clock::now() < guard; ++pass) {
    (void)watches->step(*state, t1 + pass * 700ms);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(rev_of(d, id), written);
}

TEST(ExternalChanges, ATakeUpKeepsTheSessionsChangesTheFileNeverHad) {
  if (!have_files({kRaw, kLightroom})) GTEST_SKIP() << "no rawtran-doc, samples or exiftool";
  Shoot shoot({{kRaw, "IMG_5952.CR2"}, {kLightroom, "IMG_5952.xmp"}});
  const fs::path sidecar = shoot / "IMG_5952.xmp";
  const std::string id = shoot.id("IMG_5952.CR2");
  ASSERT_NO_FATAL_FAILURE(shoot.open());
  Dispatcher& d = *shoot.app;
  // A Contrast drag the page has not saved yet, then another program's label and exposure.
  const std::string dragged = edits_with(d, id, "contrast", 25);
  ok(d, "update_photo_edits", R"({"id":")" + id + R"(","persist":false,"edits":)" + dragged + "}");
  exiftool_sets(sidecar, "-XMP-xmp:Label=Green -XMP-crs:Exposure2012=+1.33");

  const bjson::Value picked = ok(d, "set_photo_flag", R"({"ids":[")" + id + R"("],"flag":1})");
  const bjson::Value* shown = photo_with(picked, id);
  ASSERT_TRUE(shown) << bjson::write(picked);
  EXPECT_EQ(shown->find("label")->as_string(), "Green");
  EXPECT_NEAR(shown->find("edits")->find("exposure")->as_double(), 1.33, 1e-4);
  EXPECT_NEAR(shown->find("edits")->find("contrast")->as_double(), 25, 1e-4);
  EXPECT_EQ(tag(sidecar, "XMP-digiKam:PickLabel"), "3");
  // The drag's save, as the page sends it at its end, writes it beside the other program's
  // values.
  const std::string saved = edits_with(d, id, "contrast", 25);
  ok(d, "update_photo_edits", R"({"id":")" + id + R"(","persist":true,"edits":)" + saved + "}");
  EXPECT_EQ(tag(sidecar, "XMP-crs:Contrast2012"), "+25");
  EXPECT_EQ(tag(sidecar, "XMP-crs:Exposure2012"), "+1.33");
  EXPECT_EQ(tag(sidecar, "XMP-xmp:Label"), "Green");
}

TEST(ExternalChanges, ASidecarWhoseTimeAloneChangedIsStillWhatTheBatchWrote) {
  if (!have_files({kJpeg, kLightroom})) GTEST_SKIP() << "no samples";
  Shoot shoot({{kJpeg, "A.jpg"}, {kLightroom, "A.jpg.xmp"}});
  const fs::path sidecar = shoot / "A.jpg.xmp";
  const std::string before = read_file(sidecar);
  const std::string a = shoot.id("A.jpg");
  ASSERT_NO_FATAL_FAILURE(shoot.open());
  Dispatcher& d = *shoot.app;
  const std::string edits =
      bjson::write(*photo_with(*shoot.opened.find("photos"), a)->find("edits"));
  sync_one(d, a, "exposure", 0.7);
  ASSERT_NE(read_file(sidecar), before);
  // A backup tool or a copy back gives the file a new time and the same bytes.
  fs::last_write_time(sidecar, fs::last_write_time(sidecar) + std::chrono::seconds(30));
  auto undone =
      d.run("update_photo_edits", R"({"id":")" + a + R"(","persist":true,"edits":)" + edits + "}");
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(read_file(sidecar), before);
}

// A well-formed packet of more than the 16,000,000 bytes the application reads.
void write_huge_packet(const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  out << "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
         "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
         "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"5\"/>"
         "</rdf:RDF></x:xmpmeta>\n";
  const std::string padding(1 << 20, ' ');
  for (int i = 0; i < 17; ++i) out << padding;
  out << "<?xpacket end=\"w\"?>";
}

TEST(ExternalChanges, UndoAndRedoPutBackOnlyWhatTheBatchWrote) {
  if (!have_files({kJpeg, kLightroom, kOtherLightroom})) GTEST_SKIP() << "no samples";
  Shoot shoot({{kJpeg, "A.jpg"}, {kJpeg, "B.jpg"}, {kJpeg, "C.jpg"}, {kLightroom, "A.jpg.xmp"}});
  const std::string a_before = read_file(shoot / "A.jpg.xmp");
  const std::string a = shoot.id("A.jpg");
  const std::string b = shoot.id("B.jpg");
  const std::string c = shoot.id("C.jpg");
  ASSERT_NO_FATAL_FAILURE(shoot.open());
  Dispatcher& d = *shoot.app;
  std::map<std::string, std::string> before;
  for (const std::string& id : {a, b, c}) {
    before[id] = bjson::write(*photo_with(*shoot.opened.find("photos"), id)->find("edits"));
  }
  const std::string synced_edits = edits_with(d, a, "exposure", 0.7);
  const bjson::Value synced = ok(d, "apply_edits_batch",
                                 R"({"ids":[")" + a + R"(",")" + b + R"(",")" + c +
                                     R"("],"edits":)" + synced_edits + R"(,"includeWb":false})");
  ASSERT_TRUE(synced.is_array()) << bjson::write(synced);
  ASSERT_TRUE(fs::exists(shoot / "B.jpg.xmp") && fs::exists(shoot / "C.jpg.xmp"));
  std::map<std::string, std::string> after;
  for (const std::string& id : {a, b, c}) {
    after[id] = bjson::write(*photo_with(synced, id)->find("edits"));
  }
  const std::string a_synced = read_file(shoot / "A.jpg.xmp");

  // Another program replaces B's sidecar with a Lightroom one and C's with a packet above the
  // read cap.
  testing::copy_writable(kOtherLightroom, shoot / "B.jpg.xmp",
                         fs::copy_options::overwrite_existing);
  write_huge_packet(shoot / "C.jpg.xmp");
  const auto c_size = fs::file_size(shoot / "C.jpg.xmp");
  ASSERT_GT(c_size, 16'000'000u);

  auto undo = [&](const std::string& id, const std::string& edits) {
    return d.run("update_photo_edits",
                 R"({"id":")" + id + R"(","persist":true,"edits":)" + edits + "}");
  };
  EXPECT_TRUE(undo(a, before[a]));
  EXPECT_EQ(read_file(shoot / "A.jpg.xmp"), a_before);
  // B is put back but for what that program wrote, and the answer names it; C is not put back.
  auto kept = undo(b, before[b]);
  ASSERT_TRUE(kept) << kept.error();
  const bjson::Value answered = *bjson::parse(**kept);
  const bjson::Value* notice = answered.find("notRestored");
  ASSERT_TRUE(notice->is_string()) << **kept;
  EXPECT_NE(notice->as_string().find("B.jpg was not restored"), std::string::npos) << **kept;
  EXPECT_NE(notice->as_string().find("changed by another program"), std::string::npos);
  auto refused = undo(c, before[c]);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("C.jpg"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("changed by another program"), std::string::npos)
      << refused.error();
  // B keeps what the other program wrote, the exposure the batch had set among it; C, which
  // cannot be read, stays as it is.
  for (const char* name : {"XMP-crs:Exposure2012", "XMP-crs:Temperature", "XMP-crs:RawFileName"})
    EXPECT_EQ(tag(shoot / "B.jpg.xmp", name), tag(kOtherLightroom, name)) << name;
  EXPECT_EQ(fs::file_size(shoot / "C.jpg.xmp"), c_size);
  // B shows what its new sidecar holds.
  const bjson::Value session = ok(d, "get_session", "{}");
  EXPECT_EQ(photo_with(*session.find("photos"), b)->find("edits")->find("exposure")->as_double(),
            std::stod(tag(shoot / "B.jpg.xmp", "XMP-crs:Exposure2012")));
  // C's new sidecar cannot be read: C shows why, as an open of it does, and does not claim the
  // undo's values as saved.
  const bjson::Value c_shown = *photo_with(*session.find("photos"), c);
  const bjson::Value* c_error = c_shown.find("xmpError");
  ASSERT_TRUE(c_error && c_error->is_string()) << bjson::write(c_shown);
  EXPECT_NE(c_error->as_string().find("larger than"), std::string::npos) << c_error->as_string();
  EXPECT_FALSE(c_shown.find("xmpSynced")->as_bool());

  // Redo has the same guard: A's sidecar, given a label by another program after the undo,
  // keeps it and gets the batch's exposure back.
  exiftool_sets(shoot / "A.jpg.xmp", "-XMP-xmp:Label=Green");
  auto redone = undo(a, after[a]);
  ASSERT_TRUE(redone) << redone.error();
  EXPECT_EQ(tag(shoot / "A.jpg.xmp", "XMP-xmp:Label"), "Green");
  EXPECT_NEAR(std::stod(tag(shoot / "A.jpg.xmp", "XMP-crs:Exposure2012")), 0.7, 1e-6);
  EXPECT_NE(read_file(shoot / "A.jpg.xmp"), a_synced);

  // A reopen shows C as the session did.
  const bjson::Value reopened = shoot.reopen();
  const bjson::Value* c_opened = photo_with(*reopened.find("photos"), c);
  for (const char* key : {"xmpError", "xmpSynced", "edits", "saveError"}) {
    const bjson::Value* opened_value = c_opened->find(key);
    const bjson::Value* shown_value = c_shown.find(key);
    ASSERT_TRUE(opened_value && shown_value) << key;
    EXPECT_EQ(bjson::write(*opened_value), bjson::write(*shown_value)) << key;
  }
}

}  // namespace
}  // namespace pelquora::app::metadata
