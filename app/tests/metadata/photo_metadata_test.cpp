// The photo metadata store: sidecar location, the state read when a folder opens, descriptive
// writes checked by exiftool, write ordering and shared sidecars, and reported failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "app/metadata/photo_metadata.h"
#include "app/photo_id.h"
#include "app/tests/metadata/test_files.h"
#include "app/tests/test_support.h"
#include "trevanoke/interop/xmp_descriptive.h"

namespace pelquora::app::metadata {
namespace {

namespace fs = std::filesystem;
using test_files::have;
using test_files::read_file;
using test_files::run;

// Runs the metadata store against real files: a test lays out photos and XMP sidecars in a
// directory of its own, calls the lookup, read, write or batch-save functions, and checks the
// returned state and the bytes on disk. SetUp makes that directory before the helpers build on it;
// touch() fills it and photo() turns a path into the entry a batch save takes. Tests that need
// sample files skip where these are missing, and the exiftool and exiv2 checks run only where
// those tools are installed. The merge and replayed-edit tests at the end use strings and structs
// alone, without this fixture.
class PhotoMetadata : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the test name keeps the
    // tests of one process apart. A leftover directory of the same name is removed first, since a
    // stale sidecar in it would change what the lookups find.
    dir_ = fs::temp_directory_path() /
           ("pelquora-meta-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // AFailedWriteIsReportedWithItsReason takes the write permission off the directory. An
    // ordinary user cannot delete entries from such a directory, so the permission has to come
    // back before remove_all, which would throw otherwise.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  // Makes the file or replaces its content if the name exists. The temporary stream closes at the
  // end of its statement, so the text is on disk before the path is returned. The default text is
  // no image: it serves tests that need a photo by name, while those that need a real one copy a
  // sample.
  fs::path touch(const std::string& name, const std::string& text = "x") {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  PhotoEntry photo(const fs::path& p, bool raw) {
    // The id comes from the path by the application's own function, so a test can compare it with
    // the ids a save reports. Marks and edits keep their defaults until the test sets them.
    PhotoEntry e;
    e.path = p.native();
    e.id = photo_id_for_path(p);
    e.is_raw = raw;
    return e;
  }
  fs::path dir_;
};

// Adds one sidecar after another, each ranking above those already there. The first two lookups
// run with no sidecar present, so the result is also the name a new sidecar would get and does not
// prove that the file exists: a RAW swaps its extension (IMG_1.xmp), another photo appends to it
// (photo.jpg.xmp).
TEST_F(PhotoMetadata, FindsTheSidecarByTheNamingRuleAndLetterCase) {
  const fs::path cr2 = touch("IMG_1.CR2");
  EXPECT_EQ(find_photo_sidecar(cr2, true), dir_ / "IMG_1.xmp");
  EXPECT_EQ(find_photo_sidecar(touch("photo.jpg"), false), dir_ / "photo.jpg.xmp");
  touch("IMG_1.CR2.xmp");
  EXPECT_EQ(find_photo_sidecar(cr2, true), dir_ / "IMG_1.CR2.xmp");
  // IMG_1.CR2.xmp matches in its exact letter case, yet the short name in another case wins: which
  // form of the name is used counts before letter case. The test needs a file system that tells
  // letter cases apart.
  touch("img_1.XMP");
  EXPECT_EQ(find_photo_sidecar(cr2, true), dir_ / "img_1.XMP");
  // The name in its own letter case comes first.
  touch("IMG_1.xmp");
  EXPECT_EQ(find_photo_sidecar(cr2, true), dir_ / "IMG_1.xmp");
}

// The folder is listed once for many lookups; a sidecar that appears later (another tool's,
// in another letter case) is still found, and one that goes is no longer named.
TEST_F(PhotoMetadata, TheFolderListingOfSidecarLookupsFollowsTheFolder) {
  const fs::path nef = touch("DSC_2.NEF");
  // Creating or removing an entry sets a directory's modification time to the present. This puts
  // it 30 seconds back, so the next lookup meets a folder that seems unchanged for a while.
  auto age_folder = [&] {
    fs::last_write_time(dir_, fs::file_time_type::clock::now() - std::chrono::seconds(30));
  };
  age_folder();
  EXPECT_EQ(find_photo_sidecar(nef, true), dir_ / "DSC_2.xmp");
  EXPECT_EQ(find_photo_sidecar(nef, true), dir_ / "DSC_2.xmp");  // from the kept listing
  // The new entry moves the folder's time from 30 seconds ago to now, and the answer must change
  // from the default name to the file really there, although the two lookups before it found
  // nothing.
  touch("dsc_2.XMP");
  EXPECT_EQ(find_photo_sidecar(nef, true), dir_ / "dsc_2.XMP");
  // This aged time differs from the first one only by the time the test took in between. The
  // listing from before dsc_2.XMP appeared must still not be taken for the current one.
  age_folder();
  EXPECT_EQ(find_photo_sidecar(nef, true), dir_ / "dsc_2.XMP");
  fs::remove(dir_ / "dsc_2.XMP");
  EXPECT_EQ(find_photo_sidecar(nef, true), dir_ / "DSC_2.xmp");
}

TEST_F(PhotoMetadata, ReadsTheStateOfARealLightroomSidecar) {
  const fs::path sample = "../shared/xmpsamples/sidecars/ftlr_ZSC_2123_v17_rating_label.xmp";
  if (!fs::exists(sample)) GTEST_SKIP() << "no xmpsamples";
  const fs::path nef = touch("ZSC_2123.NEF");
  // The copy is named after the photo's stem because the sidecar of a RAW is found by name alone;
  // the sample's own name would never match ZSC_2123.NEF.
  testing::copy_writable(sample, dir_ / "ZSC_2123.xmp");
  XmpPhotoState x = read_xmp_photo_state(nef, true, 5000, 0);
  EXPECT_EQ(x.rating, 4);
  EXPECT_EQ(x.label, "Blue");
  EXPECT_TRUE(x.xmp_synced);
  // A photo without a sidecar gets default edits. The 60000 passed in does not reach them; the
  // temperature comes out as 5500. With no XMP to agree with, the photo is neither synced nor
  // edited.
  const XmpPhotoState none = read_xmp_photo_state(touch("other.NEF"), true, 60000, 0);
  EXPECT_EQ(none.edits.temperature, 5500);
  EXPECT_FALSE(none.xmp_synced);
  EXPECT_FALSE(none.edited);
}

TEST_F(PhotoMetadata, SettingsAlreadyAppliedAreNotThePhotosEdits) {
  const fs::path jpg = touch("a.jpg");
  touch(
      "a.jpg.xmp",
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
      "xmlns:crs='http://ns.adobe.com/camera-raw-settings/1.0/' "
      "xmlns:xmp='http://ns.adobe.com/xap/1.0/' "
      "xmp:Rating='2' crs:Exposure2012='+1.00' crs:AlreadyApplied='True'/></rdf:RDF></x:xmpmeta>");
  XmpPhotoState x = read_xmp_photo_state(jpg, false, 0, 0);
  EXPECT_EQ(x.edits.exposure, 0);
  EXPECT_FALSE(x.edited);
  EXPECT_EQ(x.rating, 2);
  std::filesystem::remove(dir_ / "a.jpg.xmp");
  touch("a.jpg.xmp",
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
        "xmlns:crs='http://ns.adobe.com/camera-raw-settings/1.0/' crs:Exposure2012='+9.00' "
        "crs:HueAdjustmentAqua='-120'/></rdf:RDF></x:xmpmeta>");
  x = read_xmp_photo_state(jpg, false, 0, 0);
  EXPECT_EQ(x.edits.exposure, 5);
  // The sliders of the colour mixer lie in one array with three values for each colour. Aqua is
  // the fifth colour, index 4, so its hue is at 4 * 3 = 12.
  EXPECT_EQ(x.edits.hsl.at(4 * 3), -100);
  EXPECT_TRUE(x.edited);
}

// Settings that change the render beyond the sliders make the photo edited: a camera profile,
// lens corrections, spot removal; the defaults Lightroom writes beside them do not.
TEST_F(PhotoMetadata, EverySettingThatChangesTheRenderCountsAsAnEdit) {
  // The attributes go into the start tag of the rdf:Description and the elements between its tags,
  // so that a case can use either form of XMP property.
  struct Case {
    const char* name;
    const char* attributes;
    const char* elements;
    bool edited;
  };
  // The first row is the control: its settings are present but at values that leave the picture
  // alone, so presence by itself must not count as an edit. Each other row has one setting that
  // changes the render.
  const std::vector<Case> cases = {
      {"defaults",
       "crs:CameraProfile='Adobe Standard' crs:LensProfileEnable='0' "
       "crs:PerspectiveScale='100' crs:Exposure2012='0'",
       "", false},
      {"profile", "crs:CameraProfile='Camera Portrait'", "", true},
      {"lens", "crs:LensProfileEnable='1'", "", true},
      {"distortion", "crs:LensManualDistortionAmount='-12'", "", true},
      {"vignette", "crs:PostCropVignetteAmount='-20'", "", true},
      {"spot", "crs:HasSettings='True'",
       "<crs:RetouchInfo><rdf:Seq><rdf:li>centerX = 0.5, centerY = 0.5, radius = 0.03, "
       "sourceX = 0.6, sourceY = 0.5, spotType = heal</rdf:li></rdf:Seq></crs:RetouchInfo>",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path nef = touch(std::string(c.name) + ".NEF");
    touch(std::string(c.name) + ".xmp",
          std::string("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                      "xmlns:crs='http://ns.adobe.com/camera-raw-settings/1.0/' ") +
              c.attributes + ">" + c.elements + "</rdf:Description></rdf:RDF></x:xmpmeta>");
    const XmpPhotoState x = read_xmp_photo_state(nef, true, 5000, 0);
    EXPECT_EQ(x.edited, c.edited);
    // Exposure is 0 in all the cases, so a true `edited` has to come from the setting under test
    // and not from this slider.
    EXPECT_EQ(x.edits.exposure, 0);
    EXPECT_EQ(x.xmp_error, "");
  }
}

// A spot of the photo's XMP that the render leaves out says so where the photo shows its XMP
// notes; the photo's marks and edits are read as usual and it stays saved.
TEST_F(PhotoMetadata, ASkippedSpotLeavesItsNoteOnThePhoto) {
  // The first spot has a centre and a source; the second has only a centre and is the one left
  // out. The note counts spots from 1, hence "Spot 2".
  const fs::path nef = touch("spots.NEF");
  touch("spots.xmp",
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
        "xmlns:crs='http://ns.adobe.com/camera-raw-settings/1.0/' "
        "xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='3' crs:Exposure2012='+0.50'>"
        "<crs:RetouchInfo><rdf:Seq><rdf:li>centerX = 0.5, centerY = 0.5, radius = 0.03, "
        "sourceX = 0.6, sourceY = 0.5</rdf:li><rdf:li>centerX = 0.2, centerY = 0.2, radius = "
        "0.02</rdf:li></rdf:Seq></crs:RetouchInfo></rdf:Description></rdf:RDF></x:xmpmeta>");
  const XmpPhotoState x = read_xmp_photo_state(nef, true, 5000, 0);
  EXPECT_EQ(x.xmp_error, "Spot 2: No source");
  // A text in xmp_error does not by itself mean that the sidecar could not be read. Here the photo
  // stays synced, whereas an unreadable sidecar gives an error with xmp_synced false; code that
  // must tell the two apart needs both fields.
  EXPECT_TRUE(x.xmp_synced);
  EXPECT_EQ(x.rating, 3);
  EXPECT_EQ(x.edits.exposure, 0.5f);
  EXPECT_TRUE(x.edited);
}

// The flag asks for a RAW, a temperature that is in range and in use, and a white balance other
// than As Shot. Each false row fails one of these conditions.
TEST_F(PhotoMetadata, CustomWhiteBalanceIsAnExplicitRawTemperatureOfTheSettingsUsed) {
  struct Case {
    const char* name;
    bool raw;
    const char* attributes;
    bool custom;
  };
  // Daylight counts as custom because it comes with a temperature, and the blanks around 5000 do
  // no harm. "as shot" is recognised in lower case and overrules its 4200. 60000 is out of range,
  // the applied settings are not used at all, and a JPEG has no absolute temperature.
  const Case cases[] = {
      {"custom.NEF", true, "crs:WhiteBalance='Custom' crs:Temperature='4200'", true},
      {"daylight.NEF", true, "crs:WhiteBalance='Daylight' crs:Temperature=' 5000 '", true},
      {"asshot.NEF", true, "crs:WhiteBalance='as shot' crs:Temperature='4200'", false},
      {"range.NEF", true, "crs:Temperature='60000' crs:Exposure2012='+1.00'", false},
      {"plain.NEF", true, "crs:Exposure2012='+1.00'", false},
      {"applied.NEF", true, "crs:Temperature='4200' crs:AlreadyApplied='True'", false},
      {"jpeg.jpg", false, "crs:Temperature='4200' crs:IncrementalTemperature='10'", false},
  };
  for (const Case& c : cases) {
    const fs::path photo_path = touch(c.name);
    // Asked before the sidecar exists, the lookup gives the name to create: custom.xmp for
    // custom.NEF, but jpeg.jpg.xmp for jpeg.jpg. Only the file name is passed on, as touch() puts
    // the directory in front.
    const fs::path sidecar = find_photo_sidecar(photo_path, c.raw);
    touch(sidecar.filename().string(),
          std::string("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                      "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                      "xmlns:crs='http://ns.adobe.com/camera-raw-settings/1.0/' ") +
              c.attributes + "/></rdf:RDF></x:xmpmeta>");
    const XmpPhotoState x = read_xmp_photo_state(photo_path, c.raw, 5000, 0);
    EXPECT_EQ(x.custom_white_balance, c.custom) << c.name;
  }
  EXPECT_FALSE(read_xmp_photo_state(touch("bare.NEF"), true, 5000, 0).custom_white_balance);
}

TEST_F(PhotoMetadata, WritesOnlyWhatChangedAndExiftoolReadsIt) {
  const fs::path jpg = touch("p.jpg");
  // The numbers are the flag and then the rating. With no marks to store and no sidecar to bring
  // up to date, the call succeeds without making a file.
  auto none = write_photo_metadata(jpg, false, 0, 0, "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(fs::exists(dir_ / "p.jpg.xmp"));
  // Values out of range are held to the range and not refused: the flag 7 is stored as pick 1 and
  // the rating 9 as 5.
  ASSERT_TRUE(write_photo_metadata(jpg, false, 7, 9, "Red"));
  const std::string text = read_file(dir_ / "p.jpg.xmp");
  auto d = trevanoke::interop::read_descriptive_metadata(text);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rating, 5);
  EXPECT_EQ(d->pick, 1);
  EXPECT_EQ(d->label, "Red");
  // The text holds the application's version, so this line has to change together with the version
  // number.
  EXPECT_NE(text.find("Pelquora AI Editor 0.3.0"), std::string::npos);
  const auto stamp = fs::last_write_time(dir_ / "p.jpg.xmp");
  // These are the marks as the first write stored them, after its 7 and 9 were held to 1 and 5.
  // Since the sidecar already has them, it must not be rewritten, which the unchanged modification
  // time shows.
  ASSERT_TRUE(write_photo_metadata(jpg, false, 1, 5, "Red"));
  EXPECT_EQ(fs::last_write_time(dir_ / "p.jpg.xmp"), stamp);
  if (std::system("exiftool -ver >/dev/null 2>&1") != 0) return;
  // With -s3 exiftool prints bare values, one to a line, so the expected text is the rating and
  // then the label. One read suffices, as fread goes on until the buffer is full or the pipe ends.
  FILE* p = ::popen(
      ("exiftool -s3 -XMP-xmp:Rating -XMP-xmp:Label " + (dir_ / "p.jpg.xmp").string()).c_str(),
      "r");
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, n), "5\nRed\n");
}

TEST_F(PhotoMetadata, AFailedWriteIsReportedWithItsReason) {
  // Permission bits do not stop root, so under root the test would see a successful write in the
  // read-only folder.
  if (::geteuid() == 0) {
    // Root writes into read-only folders; a missing folder fails the same path.
    auto r = write_photo_metadata(dir_ / "gone" / "p.jpg", false, 1, 0, "");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("could not write XMP sidecar"), std::string::npos);
    return;
  }
  const fs::path jpg = touch("p.jpg");
  // Done after the photo is made, since nothing can be created in the directory from here on. The
  // photo stays readable; only the making of a sidecar beside it fails. TearDown gives the
  // permission back.
  fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::remove);
  auto r = write_photo_metadata(jpg, false, 1, 0, "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("could not write XMP sidecar"), std::string::npos);
}

TEST_F(PhotoMetadata, OlderWritesNeverReplaceNewerOnesAndSharedSidecarsShareOneOrder) {
  AppState state;
  MetadataWriteOrder order;
  PhotoEntry cr2 = photo(touch("IMG_1.CR2"), true);
  PhotoEntry dng = photo(touch("IMG_1.DNG"), true);
  // A sequence number fixes a change's place when the change is made, whatever the order in which
  // the writes later reach the file. That allows the saves below to run newest first.
  const uint64_t older = order.next_sequence();
  const uint64_t newer = order.next_sequence();
  dng.rating = 4;
  // In sidecar mode both photos write IMG_1.xmp.
  SaveOptions sidecar_mode;
  sidecar_mode.dng_sidecar = true;
  const MetadataEngine& engine = basic_metadata_engine();
  auto first = save_photo_metadata(state, engine, order, {{dng, newer}}, sidecar_mode);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->written.size(), 1u);
  // The older change of the other photo of the same sidecar arrives last: it is dropped.
  cr2.rating = 1;
  // The order is kept for the file written, not for the photo, so a write of the CR2 loses to a
  // newer one of the DNG. The pending write carries no PhotoChange, only the whole entry, so there
  // is nothing to make over the newer content. Being dropped is no failure: the save succeeds with
  // `written` empty.
  auto second = save_photo_metadata(state, engine, order, {{cr2, older}}, sidecar_mode);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->written.empty());
  auto d = trevanoke::interop::read_descriptive_metadata(read_file(dir_ / "IMG_1.xmp"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rating, 4);
}

// Writes of one file reaching it out of their order: the older one is made over what the
// newer left where the newer does not carry it (a write of the other photo sharing the
// sidecar, or of marks alone over a develop change), and only what the newer set stays as the
// newer set it.
TEST_F(PhotoMetadata, AnOlderWriteNoLaterWriteCarriesIsMadeOverWhatTheNewerLeft) {
  // A change is a function that sets just its own fields. It can therefore be applied to the entry
  // that is saved and also passed along with the write, to be made again over what the file holds
  // by then.
  const auto rate = [](int32_t r) {
    return std::make_shared<const PhotoChange>([r](PhotoEntry& e) { e.rating = r; });
  };
  const auto pick = std::make_shared<const PhotoChange>([](PhotoEntry& e) { e.flag = 1; });
  const auto expose =
      std::make_shared<const PhotoChange>([](PhotoEntry& e) { e.edits.exposure = 1.5f; });
  // The second row is the one conflict: both changes set the rating, so the newer 4 beats the
  // older 1. In the others the two touch different fields and both survive, for example rating 3
  // together with pick 1 in the first row.
  const struct Case {
    const char* what;
    // The newer write (of the DNG or of the CR2 itself), written first, then the older one
    // of the CR2.
    bool newer_of_dng;
    std::shared_ptr<const PhotoChange> newer, older;
    // Whether each write carries the sliders or the marks alone. In the exposure rows the newer
    // write has only marks, so the older one is the sole bearer of the exposure and dropping it
    // would lose the edit.
    bool newer_develop, older_develop;
    int32_t rating, flag;
    float exposure;
  } cases[] = {
      {"a rating of the CR2 after a pick of the DNG", true, pick, rate(3), false, false, 3, 1, 0},
      {"a rating of the CR2 after a newer rating of the DNG", true, rate(4), rate(1), false, false,
       4, 0, 0},
      {"an exposure of the CR2 after a pick of the DNG", true, pick, expose, false, true, 0, 1,
       1.5f},
      {"an exposure of the CR2 after its own newer pick", false, pick, expose, false, true, 0, 1,
       1.5f},
      {"a rating of the CR2 after its own newer pick", false, pick, rate(2), false, false, 2, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A save builds on the sidecar it finds, so the marks of the case before would show up in this
    // one. The state and the write order start afresh for the same reason.
    fs::remove(dir_ / "IMG_1.xmp");
    AppState state;
    MetadataWriteOrder order;
    PhotoEntry cr2 = photo(touch("IMG_1.CR2"), true);
    PhotoEntry dng = photo(touch("IMG_1.DNG"), true);
    SaveOptions sidecar_mode;
    sidecar_mode.dng_sidecar = true;
    const MetadataEngine& engine = basic_metadata_engine();
    // Both copies are taken before either write, the older first, as two commands sent at
    // once take them; a newer copy of the CR2 holds the older change too.
    PhotoEntry older = cr2;
    (*c.older)(older);
    const uint64_t older_sequence = order.next_sequence();
    PhotoEntry newer = c.newer_of_dng ? dng : older;
    (*c.newer)(newer);
    const uint64_t newer_sequence = order.next_sequence();
    SaveOptions first = sidecar_mode;
    first.develop_settings = c.newer_develop;
    // The change with the higher sequence number is saved first, so the save after it is the late
    // arrival under test.
    ASSERT_TRUE(
        save_photo_metadata(state, engine, order, {{newer, newer_sequence, c.newer}}, first));
    SaveOptions second = sidecar_mode;
    second.develop_settings = c.older_develop;
    ASSERT_TRUE(
        save_photo_metadata(state, engine, order, {{older, older_sequence, c.older}}, second));
    const std::string text = read_file(dir_ / "IMG_1.xmp");
    auto d = trevanoke::interop::read_descriptive_metadata(text);
    ASSERT_TRUE(d);
    // A mark missing from the file counts as 0 here, so a case that expects 0 passes whether the
    // file writes a zero or leaves the mark out.
    EXPECT_EQ(d->rating.value_or(0), c.rating) << text;
    EXPECT_EQ(d->pick.value_or(0), c.flag) << text;
    // The file writes the exposure with its sign and two decimals, 1.5 as +1.50. Rows with an
    // exposure of 0 make no claim about this setting.
    if (c.exposure != 0) {
      EXPECT_NE(text.find("crs:Exposure2012=\"+1.50\""), std::string::npos) << text;
    }
  }
}

TEST_F(PhotoMetadata, ManyPhotosAreWrittenInParallel) {
  AppState state;
  MetadataWriteOrder order;
  std::vector<PendingWrite> writes;
  for (int i = 0; i < 20; ++i) {
    PhotoEntry e = photo(touch("p" + std::to_string(i) + ".jpg"), false);
    // The ratings run through 0 to 5, so photos 0, 6, 12 and 18 have none. The flag set on every
    // photo makes sure that these get a sidecar too, or the count and the reads below would fail.
    e.rating = i % 6;
    e.flag = 1;
    writes.push_back({e, order.next_sequence()});
  }
  auto saved = save_photo_metadata(state, order, writes);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->written.size(), 20u);
  EXPECT_FALSE(saved->first_failure);
  for (int i = 0; i < 20; ++i) {
    auto d = trevanoke::interop::read_descriptive_metadata(
        read_file(dir_ / ("p" + std::to_string(i) + ".jpg.xmp")));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->rating.value_or(0), i % 6);
  }
}

// Every photo of a batch ends in sync, but only the files written count as saved: a photo with
// no marks and no XMP needs no file, and one whose sidecar already holds its marks is left.
TEST_F(PhotoMetadata, ASaveCountsOnlyTheFilesItWrote) {
  AppState state;
  MetadataWriteOrder order;
  PhotoEntry same = photo(touch("same.jpg"), false);
  same.rating = 3;
  // Brings same.jpg and its sidecar to the same marks, so that the batch further down has nothing
  // to write for it.
  auto first = save_photo_metadata(state, order, {{same, order.next_sequence()}});
  ASSERT_TRUE(first);
  // The set holds photo ids and not the paths of the sidecars.
  EXPECT_EQ(first->files_written, std::set<std::string>{same.id});
  const std::string same_before = read_file(dir_ / "same.jpg.xmp");

  PhotoEntry marked = photo(touch("marked.jpg"), false);
  marked.flag = 1;
  const PhotoEntry plain = photo(touch("plain.jpg"), false);
  const PhotoEntry raw = photo(touch("plain.KDC"), true);
  // One photo of each kind: marks already stored, new marks, and two without marks or XMP. All
  // four end up in `written`, since each agrees with its file state, but only marked.jpg needs a
  // file, so files_written and `sidecars` count one.
  auto saved = save_photo_metadata(state, order,
                                   {{same, order.next_sequence()},
                                    {marked, order.next_sequence()},
                                    {plain, order.next_sequence()},
                                    {raw, order.next_sequence()}});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->written.size(), 4u);
  EXPECT_EQ(saved->files_written, std::set<std::string>{marked.id});
  EXPECT_EQ(saved->sidecars, 1u);
  EXPECT_EQ(saved->embedded, 0u);
  EXPECT_EQ(saved->failed, 0u);
  EXPECT_TRUE(fs::exists(dir_ / "marked.jpg.xmp"));
  EXPECT_FALSE(fs::exists(find_photo_sidecar(dir_ / "plain.jpg", false)));
  EXPECT_FALSE(fs::exists(find_photo_sidecar(dir_ / "plain.KDC", true)));
  EXPECT_EQ(read_file(dir_ / "same.jpg.xmp"), same_before);
}

// A shoot of thousands of photos would list its folder for every photo (the folder changes
// with each sidecar written): a batch lists it once for the sidecars' names and once for the
// temporary files of cut-off writers, and still finds a sidecar of another letter case.
TEST_F(PhotoMetadata, ABatchListsItsFolderOncePerPurposeNotOncePerPhoto) {
  AppState state;
  MetadataWriteOrder order;
  std::vector<PendingWrite> writes;
  constexpr int kPhotos = 300;
  for (int i = 0; i < kPhotos; ++i) {
    PhotoEntry e = photo(touch("p" + std::to_string(i) + ".jpg"), false);
    e.rating = 1 + i % 5;
    writes.push_back({e, order.next_sequence()});
  }
  // The sidecar of p7.jpg in another letter case. The write has to go into this file; if the batch
  // looked for exact names only, a second sidecar p7.jpg.xmp would appear beside it.
  touch("P7.JPG.XMP", R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF )"
                      R"(xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description )"
                      R"(rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Label="Red"/>)"
                      R"(</rdf:RDF></x:xmpmeta>)");
  // Stands for the temporary file of a writer that was cut off. It is dated five seconds past the
  // age limit, so the batch may take it for dead and remove it; a younger one could belong to a
  // writer still at work.
  const fs::path dead = touch("trevanoke-abcdef.partial", "<x:xmpmeta");
  fs::last_write_time(
      dead, fs::file_time_type::clock::now() - std::chrono::seconds(kDeadPartialFileSeconds + 5));
  // The counter goes on counting across the tests of the process, so only the difference tells. It
  // is read after the files are made, just before the save.
  const uint64_t before = metadata_folder_listings();
  auto saved = save_photo_metadata(state, order, writes);
  ASSERT_TRUE(saved);
  EXPECT_LE(metadata_folder_listings() - before, 2u);
  EXPECT_EQ(saved->written.size(), static_cast<std::size_t>(kPhotos));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(dir_ / "p7.jpg.xmp"));
  auto seven = trevanoke::interop::read_descriptive_metadata(read_file(dir_ / "P7.JPG.XMP"));
  ASSERT_TRUE(seven);
  // The index 7 gives 1 + 7 % 5 = 3, and the value is found in the file with the other letter
  // case.
  EXPECT_EQ(seven->rating.value_or(0), 3);
  auto last = trevanoke::interop::read_descriptive_metadata(
      read_file(dir_ / ("p" + std::to_string(kPhotos - 1) + ".jpg.xmp")));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->rating.value_or(0), 1 + (kPhotos - 1) % 5);
}

// While a write holds the sidecar it found, the engine's reads of that photo's XMP take it
// without listing the folder again; other photos are looked up as ever.
TEST_F(PhotoMetadata, AWritesFoundSidecarServesItsPhotoWithoutAListing) {
  const fs::path jpg = touch("p.jpg");
  const fs::path other = touch("q.jpg");
  // q.jpg has a sidecar on disk while P.JPG.XMP, named below for p.jpg, does not exist. An answer
  // with that name can only come from the scope.
  touch("Q.JPG.XMP");
  const uint64_t before = metadata_folder_listings();
  {
    // The found sidecar is in force as long as this object lives, so it needs a name: a temporary
    // would be gone before the first lookup.
    const FoundSidecarScope found(jpg, false, dir_ / "P.JPG.XMP", DngMode::kEmbed);
    EXPECT_EQ(find_photo_sidecar(jpg, false), dir_ / "P.JPG.XMP");
    EXPECT_EQ(metadata_folder_listings(), before);
    // The scope answers for the photo together with its RAW flag. The same path asked for as a RAW
    // follows the ordinary rule and gives p.xmp.
    EXPECT_EQ(find_photo_sidecar(jpg, true), dir_ / "p.xmp");
    EXPECT_EQ(find_photo_sidecar(other, false), dir_ / "Q.JPG.XMP");
  }
  // With the scope ended, the lookup goes by the folder again. No sidecar of p.jpg is there, so
  // the default name comes back.
  EXPECT_EQ(find_photo_sidecar(jpg, false), dir_ / "p.jpg.xmp");
}

const fs::path kJpeg =
    "/usr/share/libjxl-testdata/jxl/flower/flower_small.q85_444_non_interleaved.jpg";
// A relative path, resolved against the working directory of the test process. Started from
// elsewhere, the test finds no sample and skips.
const fs::path kLightroomSidecar =
    "../shared/xmpsamples/sidecars/el_DSC_3000_bw_lens_crop_angle.xmp";

TEST_F(PhotoMetadata, EditsOfAPhotoWithoutXmpBecomeAWholePacketThatPeersRead) {
  if (!fs::exists(kJpeg)) GTEST_SKIP() << "no libjxl-testdata";
  const fs::path jpg = dir_ / "flower.jpg";
  // A write of develop settings opens the photo itself, so the short text touch() writes would not
  // do here.
  fs::copy_file(kJpeg, jpg);
  PhotoWrite w;
  w.path = jpg;
  w.sliders.exposure = 1;
  w.sliders.contrast = 25;
  w.sliders.temperature = 12;
  w.sliders.crop_touched = true;
  w.sliders.has_crop = true;
  w.sliders.crop_left = 0.1f;
  w.sliders.crop_right = 0.8f;
  w.rating = 3;
  w.flag = 1;
  w.label = "Green";
  // Without this the write is about the marks alone; with it the sliders go into the packet as
  // well.
  w.develop_settings = true;
  auto out = write_photo_metadata(basic_metadata_engine(), w);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->path, dir_ / "flower.jpg.xmp");
  EXPECT_FALSE(out->embedded);
  const std::string text = read_file(out->path);
  // A packet made from nothing needs its own xpacket header, with the byte order mark and the
  // fixed id that the XMP standard prescribes.
  EXPECT_TRUE(
      text.starts_with("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"));
  EXPECT_NE(text.find("crs:HasSettings=\"True\""), std::string::npos);
  EXPECT_NE(text.find("crs:AlreadyApplied=\"False\""), std::string::npos);
  EXPECT_NE(text.find("dc:format=\"image/jpeg\""), std::string::npos);

  const XmpPhotoState back = read_xmp_photo_state(jpg, false, 0, 0);
  EXPECT_EQ(back.edits.exposure, 1);
  EXPECT_EQ(back.edits.contrast, 25);
  EXPECT_EQ(back.edits.temperature, 12);
  EXPECT_TRUE(back.edits.has_crop);
  // The crop edges go through decimal text, 0.1 as 0.100000, so they come back only nearly equal
  // as floats. The exposure and the other whole values are compared exactly.
  EXPECT_NEAR(back.edits.crop_left, 0.1f, 1e-5);
  EXPECT_NEAR(back.edits.crop_right, 0.8f, 1e-5);
  EXPECT_EQ(back.rating, 3);
  EXPECT_EQ(back.flag, 1);
  EXPECT_EQ(back.label, "Green");
  EXPECT_TRUE(back.edited);
  EXPECT_TRUE(back.xmp_synced);

  const std::string sidecar = "'" + out->path.string() + "'";
  if (have("exiftool")) {
    // The date format %Z reduces MetadataDate to its time zone. The moment of writing differs with
    // each run, but "UTC" can be compared as fixed text.
    EXPECT_EQ(run("exiftool -s3 -XMP-crs:Exposure2012 -XMP-crs:Contrast2012 "
                  "-XMP-crs:IncrementalTemperature -XMP-crs:CropLeft -XMP-xmp:Rating "
                  "-XMP-xmp:Label -XMP-xmp:MetadataDate -d %Z " +
                  sidecar),
              "+1.00\n+25\n+12\n0.100000\n3\nGreen\nUTC\n");
  }
  if (have("exiv2")) {
    // The error output is taken in too, so that a failing check shows exiv2's complaints along
    // with what it read.
    const std::string seen = run("exiv2 -px " + sidecar + " 2>&1");
    for (const char* line :
         {"Xmp.crs.Exposure2012", "Xmp.crs.HasCrop", "Xmp.xmp.Rating", "Xmp.digiKam.PickLabel"}) {
      EXPECT_NE(seen.find(line), std::string::npos) << line << "\n" << seen;
    }
    EXPECT_NE(seen.find("+1.00"), std::string::npos);
  }
}

TEST_F(PhotoMetadata, ALightroomSidecarIsPatchedKeepingWhatItHolds) {
  if (!fs::exists(kLightroomSidecar)) GTEST_SKIP() << "no xmpsamples";
  const fs::path nef = touch("DSC_3000.NEF");
  testing::copy_writable(kLightroomSidecar, dir_ / "DSC_3000.xmp");
  const std::string before = read_file(dir_ / "DSC_3000.xmp");
  XmpPhotoState state = read_xmp_photo_state(nef, true, 5000, 0);
  PhotoWrite w;
  w.path = nef;
  w.is_raw = true;
  // The write takes a full set of values and not a list of differences. Starting from the state
  // just read makes the exposure the one change; a fresh PhotoWrite would carry default sliders
  // and cleared marks over Lightroom's.
  w.sliders = state.edits;
  w.sliders.exposure = -0.5f;
  w.flag = state.flag;
  w.rating = state.rating;
  w.label = state.label;
  w.develop_settings = true;
  ASSERT_TRUE(write_photo_metadata(basic_metadata_engine(), w));
  const std::string after = read_file(dir_ / "DSC_3000.xmp");
  // The structured settings Lightroom wrote (curves, lens profile) are still there byte for byte.
  for (const char* marker : {"<crs:ToneCurvePV2012>", "crs:LensProfileName="}) {
    // Compares from the marker to the end of its line, which must be in the new file unchanged. A
    // marker that the sample does not have is passed over.
    const std::size_t at = before.find(marker);
    if (at == std::string::npos) continue;
    const std::size_t end = before.find('\n', at);
    EXPECT_NE(after.find(before.substr(at, end - at)), std::string::npos) << marker;
  }
  const XmpPhotoState again = read_xmp_photo_state(nef, true, 5000, 0);
  EXPECT_EQ(again.edits.exposure, -0.5f);
  EXPECT_EQ(again.rating, state.rating);
  EXPECT_EQ(again.label, state.label);
  EXPECT_NEAR(again.edits.straighten, state.edits.straighten, 0.011f);
  EXPECT_EQ(again.edits.has_crop, state.edits.has_crop);
}

// Sidecars the application cannot read, each made from a real Lightroom sidecar with brush
// masks: none is ever replaced, by an edit or by a rating, and opening the photo says why.
TEST_F(PhotoMetadata, ASidecarThatCannotBeReadIsNeverReplaced) {
  const fs::path real = "../shared/xmpsamples/sidecars/el_DSC_2568_brush_crop_angle.xmp";
  if (!fs::exists(real)) GTEST_SKIP() << "no xmpsamples";
  const std::string original = read_file(real);
  // Works on a copy of the sample and puts the text just before the first place where the marker
  // occurs. The sample must contain the marker.
  auto inserted = [&](std::string_view before, std::string_view text) {
    std::string s = original;
    const std::size_t at = s.find(before);
    EXPECT_NE(at, std::string::npos) << before;
    s.insert(at, text);
    return s;
  };
  std::string deep;
  // As many elements are closed as opened, so the XML stays well formed and only its depth of 4000
  // is left to refuse.
  for (int i = 0; i < 4000; ++i) deep += "<rdf:Bag>";
  for (int i = 0; i < 4000; ++i) deep += "</rdf:Bag>";
  std::string oversize = original;
  // Blanks after the end of the document leave the XML as it was, so the size is the only thing
  // wrong with this file.
  oversize.resize(16'000'001, ' ');
  std::string other_root = original;
  for (std::size_t at = other_root.find("x:xmpmeta"); at != std::string::npos;
       at = other_root.find("x:xmpmeta", at)) {
    // The ninth character of "x:xmpmeta", at offset 8, is its last letter. Both the start and the
    // end tag turn into x:xmpmetz, so the XML stays well formed with a foreign root. The changed
    // name no longer matches, so the search moves on although it starts again at the same place.
    other_root[at + 8] = 'z';
  }
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      // Older tools write Latin-1; exiftool reads such a file.
      {"latin1", inserted("\"\n   tiff:Orientation", "\xE9")},
      {"doctype", inserted("<x:xmpmeta", "<!DOCTYPE x [<!ENTITY a \"b\">]>")},
      {"duplicate-attribute", inserted("xmlns:crs=", "crs:Dup=\"1\" crs:Dup=\"2\" ")},
      {"deep-nesting", inserted("</rdf:RDF>", deep)},
      {"invalid-utf8", inserted("\"\n   tiff:Orientation", "\xC3\x28")},
      {"over-the-read-limit", oversize},
      {"root-x-xmpmetz", other_root},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path nef = touch(std::string(c.name) + ".NEF");
    const fs::path sidecar = dir_ / (std::string(c.name) + ".xmp");
    std::ofstream(sidecar, std::ios::binary) << c.text;

    const XmpPhotoState state = read_xmp_photo_state(nef, true, 5000, 0);
    // An unreadable sidecar is no exception for the reader: the state comes back with the reason,
    // naming the file, and is marked as not synced.
    EXPECT_FALSE(state.xmp_error.empty());
    EXPECT_NE(state.xmp_error.find(path_text(sidecar)), std::string::npos) << state.xmp_error;
    EXPECT_FALSE(state.xmp_synced);

    PhotoWrite w;
    w.path = nef;
    w.is_raw = true;
    w.sliders = state.edits;
    w.sliders.exposure = 0.5f;
    w.develop_settings = true;
    auto edit = write_photo_metadata(basic_metadata_engine(), w);
    ASSERT_FALSE(edit);
    // The write refuses with the very text that opening the photo gave, so both ways of meeting
    // the problem tell the user the same.
    EXPECT_EQ(edit.error(), state.xmp_error);
    auto rating = write_photo_metadata(nef, true, 0, 3, "");
    ASSERT_FALSE(rating);
    // Compared inside EXPECT_TRUE, so that a failure does not print both texts, one of which is 16
    // MB long.
    EXPECT_TRUE(read_file(sidecar) == c.text);
  }
}

// A photo whose marks are all cleared holds none in its sidecar: no rating 0, no pick 0, no
// empty label; the empty marks another tool wrote stay as they were.
TEST_F(PhotoMetadata, ClearedMarksLeaveNoEmptyMarks) {
  const fs::path jpg = touch("p.jpg");
  ASSERT_TRUE(write_photo_metadata(jpg, false, 1, 3, "Red"));
  const std::string marked = read_file(dir_ / "p.jpg.xmp");
  EXPECT_NE(marked.find("PickLabel"), std::string::npos);
  // The marks go back to nothing while a sidecar exists. Unlike the first save, which writes empty
  // marks as zeros, this one takes the properties out of the file.
  ASSERT_TRUE(write_photo_metadata(jpg, false, 0, 0, ""));
  const std::string cleared = read_file(dir_ / "p.jpg.xmp");
  for (const char* mark : {"xmp:Rating", "PickLabel", "xmp:Label", "ColorLabel"}) {
    EXPECT_EQ(cleared.find(mark), std::string::npos) << mark << "\n" << cleared;
  }
  auto d = trevanoke::interop::read_descriptive_metadata(cleared);
  ASSERT_TRUE(d);
  // Empty optionals and not zeros: the reader can tell a missing mark from one written as 0.
  EXPECT_FALSE(d->rating);
  EXPECT_FALSE(d->pick);

  // The edit path writes the same way.
  PhotoWrite w;
  w.path = jpg;
  w.flag = 1;
  w.develop_settings = true;
  w.sliders.exposure = 0.3f;
  ASSERT_TRUE(write_photo_metadata(basic_metadata_engine(), w));
  // Only the flag changes between the two writes; the exposure stays, so the sidecar keeps a
  // reason to exist and just the mark has to go.
  w.flag = 0;
  ASSERT_TRUE(write_photo_metadata(basic_metadata_engine(), w));
  const std::string edited = read_file(dir_ / "p.jpg.xmp");
  EXPECT_EQ(edited.find("PickLabel"), std::string::npos) << edited;
  EXPECT_EQ(edited.find("xmp:Rating"), std::string::npos) << edited;

  const std::string other =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
      "rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"0\"/>"
      "</rdf:RDF></x:xmpmeta>";
  const fs::path other_jpg = touch("q.jpg");
  touch("q.jpg.xmp", other);
  // Sets a pick and clears it again. Neither write changes the rating, so the other tool's rating
  // of 0 has to outlast both, though the application would not leave one behind itself.
  ASSERT_TRUE(write_photo_metadata(other_jpg, false, 1, 0, ""));
  ASSERT_TRUE(write_photo_metadata(other_jpg, false, 0, 0, ""));
  EXPECT_NE(read_file(dir_ / "q.jpg.xmp").find("xmp:Rating=\"0\""), std::string::npos);
}

// The first sidecar of a marked photo holds the whole block of marks, the empty ones with
// them, as peers read it; so does the first edit of a photo without a sidecar.
TEST_F(PhotoMetadata, TheFirstSaveOfAMarkedPhotoWritesTheWholeBlockOfMarks) {
  if (!fs::exists("/usr/share/libjxl-testdata/jxl/flower/flower.png.im_q85_420.jpg"))
    GTEST_SKIP() << "no libjxl-testdata";
  struct Case {
    const char* name;
    int32_t flag, rating;
    const char* label;
    bool develop;
    std::vector<const char*> marks;
  };
  // Each row sets a mark and lists the properties expected, with the unset ones written as 0 or
  // empty. digiKam has its own scale for picks: an accepted photo is 3, so the flag 1 of
  // picked.jpg appears as PickLabel 3, and no flag as 0.
  const std::vector<Case> cases = {
      {"rated.jpg",
       0,
       3,
       "",
       false,
       {"xmp:Rating=\"3\"", "digiKam:PickLabel=\"0\"", "xmp:Label=\"\"",
        "digiKam:ColorLabel=\"0\""}},
      {"picked.jpg",
       1,
       0,
       "",
       false,
       {"xmp:Rating=\"0\"", "digiKam:PickLabel=\"3\"", "xmp:Label=\"\"",
        "digiKam:ColorLabel=\"0\""}},
      {"labelled.jpg",
       0,
       0,
       "Red",
       false,
       {"xmp:Rating=\"0\"", "digiKam:PickLabel=\"0\"", "xmp:Label=\"Red\""}},
      {"edited.jpg",
       0,
       2,
       "",
       true,
       {"xmp:Rating=\"2\"", "digiKam:PickLabel=\"0\"", "xmp:Label=\"\"",
        "digiKam:ColorLabel=\"0\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PhotoWrite w;
    w.path = dir_ / c.name;
    // The edit path opens the photo: a real JPEG.
    fs::copy_file("/usr/share/libjxl-testdata/jxl/flower/flower.png.im_q85_420.jpg", w.path);
    w.flag = c.flag;
    w.rating = c.rating;
    w.label = c.label;
    w.develop_settings = c.develop;
    w.sliders.exposure = 0.3f;
    ASSERT_TRUE(write_photo_metadata(basic_metadata_engine(), w));
    const std::string text = read_file(dir_ / (std::string(c.name) + ".xmp"));
    // Looks for each property on its own, so the order in which the packet writes its attributes
    // does not matter.
    for (const char* mark : c.marks) EXPECT_NE(text.find(mark), std::string::npos) << mark << text;
  }
  if (!have("exiftool")) return;
  const std::string tags = run("exiftool -s -s -XMP-digiKam:PickLabel -XMP-xmp:Rating '" +
                               (dir_ / "rated.jpg.xmp").string() + "'");
  EXPECT_EQ(tags, "PickLabel: 0\nRating: 3\n");
}

TEST(MergeXmpPacket, StampsOneDateOnTheFirstDescriptionAndWrapsTheEnvelope) {
  const std::string rdf =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">";
  const std::string end = "</rdf:RDF></x:xmpmeta>";
  // Two descriptions, each with a date of its own. After the merge the first has the new date and
  // the second has none, so a reader cannot meet two that disagree.
  const std::string two =
      rdf +
      "<rdf:Description xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:MetadataDate=\"2001\"/>"
      "<rdf:Description xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:MetadataDate=\"2002\"/>" +
      end;
  const std::string stamped = merge_xmp_packet(two, "2024-05-01T10:00:00Z");
  EXPECT_EQ(xmp_metadata_date(stamped), "2024-05-01T10:00:00Z");
  EXPECT_EQ(stamped.find("2002"), std::string::npos);
  EXPECT_TRUE(stamped.ends_with("\n<?xpacket end=\"w\"?>"));
  // Here the old date is a child element. It has to be removed when the attribute is written, or
  // the description would hold the same property twice.
  const std::string element = rdf +
                              "<rdf:Description xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\">"
                              "<xmp:MetadataDate>2001</xmp:MetadataDate></rdf:Description>" +
                              end;
  const std::string moved = merge_xmp_packet(element, "2030-01-01T00:00:00Z");
  EXPECT_EQ(moved.find("<xmp:MetadataDate>"), std::string::npos);
  EXPECT_NE(moved.find("xmp:MetadataDate=\"2030-01-01T00:00:00Z\""), std::string::npos);
  // The prefix is xap, but the namespace is that of xmp. The date is written under the prefix the
  // document already uses, so no second prefix for the namespace is needed.
  const std::string xap =
      rdf + "<rdf:Description xmlns:xap=\"http://ns.adobe.com/xap/1.0/\" xap:Rating=\"1\"/>" + end;
  EXPECT_NE(merge_xmp_packet(xap, "D").find("xap:MetadataDate=\"D\""), std::string::npos);
  // A packet that brings its own header keeps it; a second wrapping would put one header inside
  // another.
  const std::string own =
      "<?xpacket begin=\"\" id=\"other\"?>\n" + rdf + end + "\n<?xpacket end=\"w\"?>";
  EXPECT_TRUE(merge_xmp_packet(own, "").starts_with("<?xpacket begin=\"\" id=\"other\"?>"));
}

TEST_F(PhotoMetadata, ADngInSidecarModeIsLeftAloneAndInEmbedModeCarriesItsXmp) {
  const fs::path sample = "../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng";
  if (!fs::exists(sample)) GTEST_SKIP() << "no rawsamples";
  const fs::path dng = dir_ / "IMG_1.DNG";
  fs::copy_file(sample, dng);
  // copy_file takes the sample's permissions along, and the sample may be read-only. The embedding
  // write further down changes this file.
  fs::permissions(dng, fs::perms::owner_read | fs::perms::owner_write);
  const std::string original = read_file(dng);
  PhotoWrite w;
  w.path = dng;
  w.is_raw = true;
  w.rating = 2;
  w.dng_sidecar = true;
  auto side = write_photo_metadata(basic_metadata_engine(), w);
  ASSERT_TRUE(side) << side.error();
  EXPECT_EQ(side->path, dir_ / "IMG_1.xmp");
  // In sidecar mode the rating goes beside the DNG, whose bytes must stay as they were.
  EXPECT_TRUE(read_file(dng) == original);
  // Removed so that the embedding write starts without a sidecar. Otherwise the check that none
  // exists afterwards, and the read that must find the marks inside the DNG, would prove nothing.
  fs::remove(dir_ / "IMG_1.xmp");
  w.dng_sidecar = false;
  w.rating = 4;
  w.develop_settings = true;
  w.sliders.exposure = 0.25f;
  auto embedded = write_photo_metadata(basic_metadata_engine(), w);
  ASSERT_TRUE(embedded) << embedded.error();
  EXPECT_TRUE(embedded->embedded);
  EXPECT_FALSE(fs::exists(dir_ / "IMG_1.xmp"));
  // No sidecar is left at this point, so the rating and the exposure read here come from the DNG
  // itself.
  const XmpPhotoState state = read_xmp_photo_state(dng, true, 5000, 0);
  EXPECT_EQ(state.rating, 4);
  EXPECT_EQ(state.edits.exposure, 0.25f);
  EXPECT_TRUE(state.xmp_synced);  // the embedded packet holds a rating
}

// An undo or redo sets back, of the edits its step changed, those the photo still holds as the
// step left them (as the file writes them: whole numbers, Exposure's two decimals, within the
// range a write holds them to); an edit another program changed since stays, and is told.
TEST(ReplayedEdits, SetBackWhatTheStepLeftAndKeepWhatAnotherProgramChanged) {
  // `left` is the value the step ended with, `to` the one to go back to and `now` what the photo
  // holds. A pointer to the member lets one loop serve different sliders. `kept` tells that
  // another program's value was left standing.
  const struct Case {
    const char* name;
    float EditSliders::*field;
    float left, to, now;
    float want;
    bool kept;
  } cases[] = {
      {"as the step left it", &EditSliders::exposure, 1.5f, 0.0f, 1.5f, 0.0f, false},
      {"another program's exposure", &EditSliders::exposure, 1.5f, 0.0f, 2.0f, 2.0f, true},
      {"the file's two decimals", &EditSliders::exposure, 0.333f, 0.0f, 0.33f, 0.0f, false},
      {"the file's whole number", &EditSliders::contrast, 12.37f, 0.0f, 12.0f, 0.0f, false},
      {"held to Lightroom's range", &EditSliders::whites, 120.0f, 0.0f, 100.0f, 0.0f, false},
      {"another program's contrast", &EditSliders::contrast, 12.0f, 0.0f, -20.0f, -20.0f, true},
      {"the other side already", &EditSliders::contrast, 12.0f, 0.0f, 0.0f, 0.0f, false},
      {"a setting the step left alone", &EditSliders::clarity, 5.0f, 5.0f, 9.0f, 9.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All other fields keep the same defaults in the three objects, so the result depends on the
    // one field under test.
    EditSliders left, to, e;
    left.*c.field = c.left;
    to.*c.field = c.to;
    e.*c.field = c.now;
    // The function changes `e` in place, and its return value says whether an edit was kept
    // against the step.
    EXPECT_EQ(set_replayed_edits(left, to, e), c.kept);
    EXPECT_FLOAT_EQ(e.*c.field, c.want);
  }
  // A crop the step made goes while it is as the step left it (its angle written as it is), and
  // stays once another program moved an edge or its angle.
  EditSliders uncropped, cropped;
  // The crop counts as one edit: its edges and its angle are set back together or stay together.
  cropped.has_crop = cropped.crop_touched = true;
  cropped.crop_left = 0.1f;
  cropped.straighten = 1.234f;
  EditSliders e = cropped;
  EXPECT_FALSE(set_replayed_edits(cropped, uncropped, e));
  EXPECT_FALSE(e.has_crop);
  e = cropped;
  // One moved edge is enough to keep the whole crop, with the return value true.
  e.crop_left = 0.2f;
  EXPECT_TRUE(set_replayed_edits(cropped, uncropped, e));
  EXPECT_FLOAT_EQ(e.crop_left, 0.2f);
  e = cropped;
  // Unlike exposure, the angle is not compared after rounding: 1.23 against 1.234 is a change by
  // another program, because a write stores the angle with its full value.
  e.straighten = 1.23f;
  EXPECT_TRUE(set_replayed_edits(cropped, uncropped, e));
  EXPECT_FLOAT_EQ(e.straighten, 1.23f);
}

}  // namespace
}  // namespace pelquora::app::metadata
