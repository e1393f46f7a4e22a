// The exported XMP read back by the XMP readers: the descriptive fields the selection let
// through, the file format, no develop settings unless selected, and face regions carried into
// the exported frame (kept in place by a geometry that changes nothing, dropped when recorded
// on an image of another shape or left outside the frame).
#include <gtest/gtest.h>

#include "trevanoke/export/export_exif.h"
#include "trevanoke/export/export_xmp.h"
#include "trevanoke/interop/xmp_descriptive.h"

namespace trevanoke::exports {
namespace {

ExportXmpMetadata sample() {
  ExportXmpMetadata m;
  m.label = "Red";
  m.rating = 4;
  m.creators = {"A", "B"};
  m.title = interop::xmp_lang_alt_default("Dunes");
  m.keywords = std::vector<std::vector<std::string>>{{"Places", "Desert"}};
  m.file_capture_date = "2024:05:01 10:20:30";
  m.camera = true;
  return m;
}

TEST(ExportXmp, DescriptiveFieldsReadBack) {
  ExportXmpInputs in;
  in.source = "/photos/IMG_1.CR2";
  in.format = ExportFileType::kJpegXl;
  in.width = 600;
  in.height = 400;
  in.metadata_date = "2026-01-02T03:04:05Z";
  in.lens = "EF 50mm";
  const std::string packet = build_export_xmp(sample(), in, std::nullopt);
  auto d = interop::read_descriptive_metadata(packet);
  ASSERT_TRUE(d) << d.error().message << "\n" << packet;
  EXPECT_EQ(d->rating, 4);
  EXPECT_EQ(d->label, "Red");
  EXPECT_EQ(d->creator.value, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(d->title.value.front().value, "Dunes");
  ASSERT_TRUE(d->capture_date);
  EXPECT_EQ(d->capture_date->date_time, "2024-05-01T10:20:30");
  EXPECT_NE(packet.find("image/jxl"), std::string::npos);
  EXPECT_NE(packet.find("xmpMM:PreservedFileName=\"IMG_1.CR2\""), std::string::npos);
  EXPECT_NE(packet.find(kExportSoftware), std::string::npos);
  EXPECT_NE(packet.find("EF 50mm"), std::string::npos);
  EXPECT_EQ(packet.find("crs:"), std::string::npos);  // develop settings not selected
}

TEST(ExportXmp, FaceRegionsFollowTheExportGeometry) {
  engine::Geometry identity;
  identity.width = 6000;
  identity.height = 4000;
  identity.out = {6000, 4000};
  identity.oriented = {6000, 4000};
  model::DefaultCropGeometry crop;
  crop.image_size = {6000, 4000};
  const FaceRegionContext ctx{identity, nullptr, crop, export_crop_aspect(crop)};
  EXPECT_FLOAT_EQ(ctx.aspect, 1.5f);
  auto kept =
      transform_face_region({"Ann", 0.1f, 0.2f, 0.3f, 0.4f, std::nullopt, std::nullopt}, ctx);
  ASSERT_TRUE(kept);
  EXPECT_NEAR(kept->x, 0.25f, 1e-3);
  EXPECT_NEAR(kept->y, 0.4f, 1e-3);
  EXPECT_NEAR(kept->w, 0.3f, 1e-3);
  EXPECT_NEAR(kept->h, 0.4f, 1e-3);
  EXPECT_FALSE(transform_face_region({"B", 0.1f, 0.1f, 0.1f, 0.1f, 4000, 3000}, ctx));
  EXPECT_TRUE(transform_face_region({"C", 0.1f, 0.1f, 0.1f, 0.1f, 6000, 4000}, ctx));
  EXPECT_FALSE(
      transform_face_region({"D", 1.2f, 0.1f, 0.1f, 0.1f, std::nullopt, std::nullopt}, ctx));
  auto clipped =
      transform_face_region({"E", 0.9f, 0.1f, 0.2f, 0.2f, std::nullopt, std::nullopt}, ctx);
  ASSERT_TRUE(clipped);
  EXPECT_NEAR(clipped->w, 0.1f, 1e-3);
  EXPECT_NEAR(clipped->x, 0.95f, 1e-3);
}

}  // namespace
}  // namespace trevanoke::exports
