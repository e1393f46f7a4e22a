// The photo metadata store: sidecar location, the state read when a folder opens, descriptive
// writes checked by exiftool, write ordering and shared sidecars, and reported failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/metadata/photo_metadata.h"
#include "app/photo_id.h"
#include "trevanoke/interop/xmp_descriptive.h"

namespace pelquora::app::metadata {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class PhotoMetadata : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("pelquora-meta-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  fs::path touch(const std::string& name, const std::string& text = "x") {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  PhotoEntry photo(const fs::path& p, bool raw) {
    PhotoEntry e;
    e.path = p.native();
    e.id = photo_id_for_path(p);
    e.is_raw = raw;
    return e;
  }
  fs::path dir_;
};

TEST_F(PhotoMetadata, FindsTheSidecarByTheNamingRuleAndLetterCase) {
  const fs::path cr2 = touch("IMG_1.CR2");
  EXPECT_EQ(find_photo_sidecar(cr2, true), dir_ / "IMG_1.xmp");
  EXPECT_EQ(find_photo_sidecar(touch("photo.jpg"), false), dir_ / "photo.jpg.xmp");
  touch("IMG_1.CR2.xmp");
  EXPECT_EQ(find_photo_sidecar(cr2, true), dir_ / "IMG_1.CR2.xmp");
  touch("img_1.XMP");
  EXPECT_EQ(find_photo_sidecar(cr2, true), dir_ / "img_1.XMP");
}

TEST_F(PhotoMetadata, ReadsTheStateOfARealLightroomSidecar) {
  const fs::path sample = "../shared/xmpsamples/sidecars/ftlr_ZSC_2123_v17_rating_label.xmp";
  if (!fs::exists(sample)) GTEST_SKIP() << "no xmpsamples";
  const fs::path nef = touch("ZSC_2123.NEF");
  fs::copy_file(sample, dir_ / "ZSC_2123.xmp");
  XmpPhotoState x = read_xmp_photo_state(nef, true, 5000, 0);
  EXPECT_EQ(x.rating, 4);
  EXPECT_EQ(x.label, "Blue");
  EXPECT_TRUE(x.xmp_synced);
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
  EXPECT_EQ(x.edits.hsl.at(4 * 3), -100);
  EXPECT_TRUE(x.edited);
}

TEST_F(PhotoMetadata, WritesOnlyWhatChangedAndExiftoolReadsIt) {
  const fs::path jpg = touch("p.jpg");
  auto none = write_photo_metadata(jpg, false, 0, 0, "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(fs::exists(dir_ / "p.jpg.xmp"));
  ASSERT_TRUE(write_photo_metadata(jpg, false, 7, 9, "Red"));
  const std::string text = read_file(dir_ / "p.jpg.xmp");
  auto d = trevanoke::interop::read_descriptive_metadata(text);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rating, 5);
  EXPECT_EQ(d->pick, 1);
  EXPECT_EQ(d->label, "Red");
  EXPECT_NE(text.find("Pelquora AI Editor 0.3.0"), std::string::npos);
  const auto stamp = fs::last_write_time(dir_ / "p.jpg.xmp");
  ASSERT_TRUE(write_photo_metadata(jpg, false, 1, 5, "Red"));
  EXPECT_EQ(fs::last_write_time(dir_ / "p.jpg.xmp"), stamp);
  if (std::system("exiftool -ver >/dev/null 2>&1") != 0) return;
  FILE* p = ::popen(
      ("exiftool -s3 -XMP-xmp:Rating -XMP-xmp:Label " + (dir_ / "p.jpg.xmp").string()).c_str(),
      "r");
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  EXPECT_EQ(std::string(buf, n), "5\nRed\n");
}

TEST_F(PhotoMetadata, AFailedWriteIsReportedWithItsReason) {
  if (::geteuid() == 0) {
    // Root writes into read-only folders; a missing folder fails the same path.
    auto r = write_photo_metadata(dir_ / "gone" / "p.jpg", false, 1, 0, "");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("could not write XMP sidecar"), std::string::npos);
    return;
  }
  const fs::path jpg = touch("p.jpg");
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
  auto second = save_photo_metadata(state, engine, order, {{cr2, older}}, sidecar_mode);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->written.empty());
  auto d = trevanoke::interop::read_descriptive_metadata(read_file(dir_ / "IMG_1.xmp"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rating, 4);
}

TEST_F(PhotoMetadata, ManyPhotosAreWrittenInParallel) {
  AppState state;
  MetadataWriteOrder order;
  std::vector<PendingWrite> writes;
  for (int i = 0; i < 20; ++i) {
    PhotoEntry e = photo(touch("p" + std::to_string(i) + ".jpg"), false);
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
    EXPECT_EQ(d->rating, i % 6);
  }
}

}  // namespace
}  // namespace pelquora::app::metadata
