// Embedded previews: the bytes we extract against exiftool's, the choice of preview, the frame
// size walk, the pixel cap before allocation, orientation and the box filter.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>

#include "trevanoke/decode/photo.h"
#include "trevanoke/decode/preview_jpeg.h"
#include "trevanoke/decode/previews.h"
#include "trevanoke/decode/tests/peer_tools.h"

namespace trevanoke::decode {
namespace {

base::ByteView view_of(const std::vector<uint8_t>& v) {
  return base::ByteView(v.data(), v.size());
}

TEST(PreviewBytes, MatchExiftoolOnRealFiles) {
  if (!testing::tool_exists("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  const auto dir = testing::scratch_folder("previews");
  int compared = 0;
  for (const std::string& path :
       {std::string(testing::kCanon30dCr2), std::string("../shared/rawsamples/Canon_EOS-D30.CRW"),
        std::string("../shared/rawsamples/metadata-only/imagemeta_Nikon-D7100_NEF.exif.nef"),
        std::string("../shared/rawsamples/metadata-only/imagemeta_Sony-SLT-A55_ARW.exif.arw")}) {
    if (!std::filesystem::exists(path)) continue;
    auto photo = open_raw_photo(path);
    if (!photo) continue;  // a container the raw layer does not read yet
    const auto& file = *photo->sensor.file.contents;
    std::vector<std::vector<uint8_t>> ours;
    for (const auto& p : photo->sensor.file.info.previews) {
      if (auto b = embedded_preview_bytes(file.view(), p.offset, p.length)) ours.push_back(*b);
    }
    for (const char* tag : {"PreviewImage", "JpgFromRaw", "ThumbnailImage"}) {
      const auto out = dir / (std::string(tag) + ".bin");
      ASSERT_EQ(testing::run_tool({"exiftool", "-b", std::string("-") + tag, path}, out.string()),
                0);
      const auto theirs = testing::read_file(out);
      if (theirs.empty()) continue;
      EXPECT_NE(std::find(ours.begin(), ours.end(), theirs), ours.end()) << path << " " << tag;
      ++compared;
    }
    // The largest preview is exiftool's PreviewImage or JpgFromRaw, whichever is bigger.
    auto largest = largest_embedded_preview_bytes(*photo);
    ASSERT_TRUE(largest.has_value()) << path;
    EXPECT_TRUE(is_jpeg_stream(view_of(*largest)));
  }
  if (compared == 0) GTEST_SKIP() << "no real file with previews the raw layer reads";
  std::filesystem::remove_all(dir);
}

TEST(PreviewBytes, RepairsADamagedFirstByteAndRefusesRangesPastTheEnd) {
  std::vector<uint8_t> file(64, 0);
  file[10] = 0xEE;
  file[11] = 0xD8;
  auto b = embedded_preview_bytes(view_of(file), 10, 20);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ((*b)[0], 0xFF);
  EXPECT_EQ(b->size(), 20u);
  auto past = embedded_preview_bytes(view_of(file), 50, 20);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message, "No thumbnail in file");
}

// A JPEG header whose only content is a frame of w × h.
std::vector<uint8_t> frame_only(uint16_t w, uint16_t h, std::size_t app_bytes = 0) {
  std::vector<uint8_t> j = {0xFF, 0xD8};
  if (app_bytes > 0) {
    j.insert(j.end(), {0xFF, 0xE1, uint8_t((app_bytes + 2) >> 8), uint8_t(app_bytes + 2)});
    j.insert(j.end(), app_bytes, 0);
  }
  j.insert(j.end(), {0xFF,       0xC0,
                     0x00,       0x11,
                     0x08,       uint8_t(h >> 8),
                     uint8_t(h), uint8_t(w >> 8),
                     uint8_t(w), 0x03,
                     1,          0x22,
                     0,          2,
                     0x11,       1,
                     3,          0x11,
                     1,          0xFF,
                     0xD9});
  return j;
}

TEST(PreviewChoice, FrameSizeWalkAndSizeChoice) {
  const auto small = frame_only(160, 120);
  const auto mid = frame_only(1600, 1200, 300);
  const auto big = frame_only(4000, 3000);
  const auto wide = frame_only(2000, 1000);
  std::vector<uint8_t> file;
  std::vector<raw::EmbeddedPreview> previews;
  for (const auto* p : {&small, &mid, &wide, &big}) {
    const std::size_t width = (*p)[p == &mid ? 4 + 2 + 300 + 7 : 4 + 7] << 8;
    previews.push_back({file.size(), p->size(), width});
    file.insert(file.end(), p->begin(), p->end());
  }
  previews[0].width = 160;
  previews[1].width = 1600;
  previews[2].width = 2000;
  previews[3].width = 4000;
  EXPECT_EQ(jpeg_frame_size(view_of(file), previews[1].offset, previews[1].length),
            std::make_pair(uint32_t{1600}, uint32_t{1200}));
  EXPECT_FALSE(jpeg_frame_size(view_of(file), previews[1].offset, 20).has_value());
  EXPECT_EQ(pick_largest_preview(previews, view_of(file))->offset, previews[3].offset);
  // 1024: the 1600 × 1200 preview (the 2:1 one is off the 4:3 aspect).
  EXPECT_EQ(pick_preview_for_size(previews, view_of(file), 1024)->offset, previews[1].offset);
  EXPECT_EQ(pick_preview_for_size(previews, view_of(file), 100)->offset, previews[0].offset);
  EXPECT_EQ(pick_preview_for_size(previews, view_of(file), 5000)->offset, previews[3].offset);
}

TEST(PreviewChoice, MarkerWalkSkipsFillRestartAndStopsWhereItMust) {
  // Fill bytes, a 0x01 marker and a restart marker before an APP0 segment and the frame.
  std::vector<uint8_t> j = {0xFF, 0xD8, 0xFF, 0xFF, 0x01, 0xFF, 0xD3, 0xFF, 0xE0, 0x00, 0x04, 1, 2};
  const auto frame = frame_only(640, 480);
  j.insert(j.end(), frame.begin() + 2, frame.end());
  EXPECT_EQ(jpeg_frame_size(view_of(j), 0, j.size()), std::make_pair(uint32_t{640}, uint32_t{480}));
  // The same stream cut inside the frame header, or a count that ends inside the APP0 segment.
  EXPECT_FALSE(jpeg_frame_size(view_of(j), 0, 13 + 8).has_value());
  EXPECT_FALSE(jpeg_frame_size(view_of(j), 0, 11).has_value());
  // A byte that is no marker, a start of scan before any frame, and a frame of height 0.
  std::vector<uint8_t> junk = {0xFF, 0xD8, 0x00, 0xFF, 0xC0};
  EXPECT_FALSE(jpeg_frame_size(view_of(junk), 0, junk.size()).has_value());
  std::vector<uint8_t> scan = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02};
  scan.insert(scan.end(), frame.begin() + 2, frame.end());
  EXPECT_FALSE(jpeg_frame_size(view_of(scan), 0, scan.size()).has_value());
  EXPECT_FALSE(jpeg_frame_size(view_of(frame_only(640, 0)), 0, 64).has_value());
  // An offset past the bytes, and a segment whose length points far past them.
  EXPECT_FALSE(jpeg_frame_size(view_of(j), j.size() + 5, 10).has_value());
  std::vector<uint8_t> longseg = {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF, 0, 0};
  EXPECT_FALSE(jpeg_frame_size(view_of(longseg), 0, longseg.size()).has_value());
}

TEST(PreviewDecode, ReductionIsTheLargestThatStillCoversTheSize) {
  struct Case {
    uint64_t fw, fh, w, h;
    uint32_t reduction;
  };
  for (const Case& c :
       {Case{1728, 1152, 256, 171, 4}, Case{1728, 1152, 216, 144, 8}, Case{1728, 1152, 217, 145, 4},
        Case{1728, 1152, 865, 577, 1}, Case{1728, 1152, 864, 576, 2}, Case{1001, 1001, 126, 126, 8},
        Case{1001, 1001, 127, 127, 4}, Case{100, 100, 100, 100, 1}}) {
    EXPECT_EQ(preview_reduction_for(c.fw, c.fh, c.w, c.h), c.reduction)
        << c.fw << "x" << c.fh << " to " << c.w << "x" << c.h;
  }
}

TEST(PreviewDecode, HugeJpegFrameIsRefusedBeforeDecoding) {
  const auto huge = frame_only(65535, 65535);
  auto r = embedded_preview_decode(view_of(huge), 0, false, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Embedded preview of 65535 × 65535 pixels");
  const auto truncated = std::vector<uint8_t>{0xFF, 0xD8, 0xFF};
  EXPECT_FALSE(embedded_preview_decode(view_of(truncated), 0, false, 0).has_value());
}

class PreviewFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::tool_exists("cjpeg") || !testing::tool_exists("exiftool"))
      GTEST_SKIP() << "cjpeg or exiftool missing";
    dir_ = testing::scratch_folder("orient");
    // A 60 × 40 image: left half red, right half blue, made by cjpeg.
    std::string ppm = "P6\n60 40\n255\n";
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 60; ++x)
        ppm += x < 30 ? std::string("\xff\x00\x00", 3) : std::string("\x00\x00\xff", 3);
    }
    std::ofstream(dir_ / "in.ppm", std::ios::binary) << ppm;
    ASSERT_EQ(testing::run_tool({"cjpeg", "-quality", "95", (dir_ / "in.ppm").string()},
                                (dir_ / "plain.jpg").string()),
              0);
    std::filesystem::copy_file(dir_ / "plain.jpg", dir_ / "six.jpg");
    ASSERT_EQ(testing::run_tool({"exiftool", "-q", "-overwrite_original", "-Orientation#=6",
                                 (dir_ / "six.jpg").string()}),
              0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(PreviewFixture, OwnExifOrientationWinsOverTheRawFlip) {
  const auto plain = testing::read_file(dir_ / "plain.jpg");
  const auto six = testing::read_file(dir_ / "six.jpg");
  auto a = embedded_preview_decode(view_of(plain), 6, false, 0).value();
  EXPECT_EQ(a.orientation, 6u);
  EXPECT_EQ(a.rgb.width(), 40u);
  EXPECT_EQ(a.rgb.height(), 60u);
  // Rotated clockwise: the red left half is now on top.
  EXPECT_GT(a.rgb.plane(0)(20, 5), 200);
  EXPECT_LT(a.rgb.plane(0)(20, 55), 60);
  auto b = embedded_preview_decode(view_of(six), 3, false, 0).value();
  EXPECT_EQ(b.orientation, 6u);
  auto c = embedded_preview_decode(view_of(plain), 0, false, 0).value();
  EXPECT_EQ(c.orientation, 1u);
  EXPECT_EQ(c.rgb.width(), 60u);
}

TEST_F(PreviewFixture, FitShrinksWithTheBoxFilterAndNeverEnlarges) {
  const auto plain = testing::read_file(dir_ / "plain.jpg");
  auto small = embedded_preview_decode(view_of(plain), 0, true, 30).value();
  EXPECT_EQ(small.rgb.width(), 30u);
  EXPECT_EQ(small.rgb.height(), 20u);
  EXPECT_GT(small.rgb.plane(0)(3, 10), 200);
  EXPECT_GT(small.rgb.plane(2)(27, 10), 200);
  auto same = embedded_preview_decode(view_of(plain), 0, true, 1000).value();
  EXPECT_EQ(same.rgb.width(), 60u);
}

// A 1728 × 1152 photo-like JPEG (smooth gradients with a sharp edge), made by cjpeg.
class LargePreviewFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::tool_exists("cjpeg")) GTEST_SKIP() << "cjpeg missing";
    dir_ = testing::scratch_folder("reduced");
    std::string ppm = "P6\n1728 1152\n255\n";
    ppm.reserve(ppm.size() + 1728 * 1152 * 3);
    for (int y = 0; y < 1152; ++y) {
      for (int x = 0; x < 1728; ++x) {
        ppm += static_cast<char>(x * 255 / 1727);
        ppm += static_cast<char>(y * 255 / 1151);
        ppm += static_cast<char>(x < 864 ? 40 : 220);
      }
    }
    std::ofstream(dir_ / "big.ppm", std::ios::binary) << ppm;
    ASSERT_EQ(testing::run_tool({"cjpeg", "-quality", "90", (dir_ / "big.ppm").string()},
                                (dir_ / "big.jpg").string()),
              0);
    jpeg_ = testing::read_file(dir_ / "big.jpg");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::vector<uint8_t> jpeg_;
};

TEST_F(LargePreviewFixture, ReducedDecodeMatchesTheFullDecodeBoxFiltered) {
  // At 256 the decoder reduces by 4 (432 × 288); the result has the size the full image fitted
  // to 256 has, and the pixels of the full decode box-filtered to it within a few levels.
  auto reduced = embedded_preview_decode(view_of(jpeg_), 0, true, 256).value();
  ASSERT_EQ(reduced.rgb.width(), 256u);
  ASSERT_EQ(reduced.rgb.height(), 171u);
  auto full = embedded_preview_decode(view_of(jpeg_), 0, false, 0).value();
  ASSERT_EQ(full.rgb.width(), 1728u);
  auto reference = box_resize(full.rgb, 256, 171).value();
  double total = 0;
  int worst = 0;
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < 171; ++y) {
      for (std::size_t x = 0; x < 256; ++x) {
        // The column of the sharp edge moves by up to a pixel between the two filters.
        if (c == 2 && x >= 126 && x <= 130) continue;
        const int d = std::abs(int(reduced.rgb.plane(c)(x, y)) - int(reference.plane(c)(x, y)));
        total += d;
        worst = std::max(worst, d);
      }
    }
  }
  EXPECT_LT(total / (3.0 * 256 * 171), 1.5);
  EXPECT_LE(worst, 12);
  // Sizes that an eighth covers and sizes that need the full image keep the fitted size.
  EXPECT_EQ(embedded_preview_decode(view_of(jpeg_), 0, true, 200).value().rgb.width(), 200u);
  auto big = embedded_preview_decode(view_of(jpeg_), 6, true, 1000).value();
  EXPECT_EQ(big.rgb.width(), 667u);
  EXPECT_EQ(big.rgb.height(), 1000u);
}

TEST_F(LargePreviewFixture, TruncatedStreamFailsWithTheDecodersMessage) {
  const std::vector<uint8_t> half(jpeg_.begin(), jpeg_.begin() + jpeg_.size() / 2);
  for (const bool fit : {false, true}) {
    auto r = embedded_preview_decode(view_of(half), 0, fit, 256);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Premature end of JPEG file");
  }
  const std::vector<uint8_t> junk = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x03, 0x08};
  EXPECT_FALSE(embedded_preview_decode(view_of(junk), 0, true, 256).has_value());
}

// The 8-bit PPM djpeg writes: the pixels after its header, interleaved.
std::vector<uint8_t> ppm8_pixels(const std::vector<uint8_t>& file, uint32_t& width,
                                 uint32_t& height) {
  std::size_t at = 0;
  uint32_t fields[3] = {};
  auto number = [&] {
    while (at < file.size() && !std::isdigit(file[at])) ++at;
    uint32_t v = 0;
    while (at < file.size() && std::isdigit(file[at])) v = v * 10 + (file[at++] - '0');
    return v;
  };
  at = 2;  // "P6"
  for (uint32_t& f : fields) f = number();
  ++at;  // the one white-space byte after the maximum
  width = fields[0];
  height = fields[1];
  return std::vector<uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
}

// A progressive stream decoded at 1/8 leaves out the AC scans of its 1 × 1 components and gives
// djpeg's 1/8 decode of the whole stream to the bit: real progressive photos of mate-backgrounds
// (4:2:2 at 5640 × 3172, 4:4:4) and cjpeg's progressive streams with 4:2:0 chroma (whose 2 × 2
// transforms read their AC scans) and with restart markers. A sequential stream has no scans to
// leave out.
TEST_F(LargePreviewFixture, AnEighthOfAProgressiveStreamSkipsTheScansItsTransformsDoNotRead) {
  if (!testing::tool_exists("djpeg")) GTEST_SKIP() << "djpeg missing";
  const uint8_t luma[] = {1};
  EXPECT_FALSE(progressive_scans_without_ac(view_of(jpeg_), luma).has_value());
  struct Case {
    std::string name;
    std::vector<std::string> cjpeg;  // empty: the file as it is
    std::filesystem::path file;
  };
  std::vector<Case> cases = {
      {"progressive", {"-progressive", "-quality", "90"}, {}},
      {"restarts", {"-progressive", "-restart", "1", "-sample", "1x1", "-quality", "97"}, {}},
  };
  for (const char* real : {"/usr/share/backgrounds/mate/abstract/Elephants_3840x2160.jpg",
                           "/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg"}) {
    if (std::filesystem::exists(real)) cases.push_back({real, {}, real});
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.cjpeg.empty()) {
      std::vector<std::string> args = {"cjpeg"};
      args.insert(args.end(), c.cjpeg.begin(), c.cjpeg.end());
      args.push_back((dir_ / "big.ppm").string());
      c.file = dir_ / (c.name + ".jpg");
      ASSERT_EQ(testing::run_tool(args, c.file.string()), 0);
    }
    const std::vector<uint8_t> stream = testing::read_file(c.file);
    auto dc = progressive_scans_without_ac(view_of(stream), luma);
    ASSERT_TRUE(dc.has_value());
    // The luma's AC scans hold most of a stream.
    EXPECT_LT(dc->size() * 4, stream.size() * 3);
    const std::filesystem::path ppm = dir_ / "reference.ppm";
    ASSERT_EQ(
        testing::run_tool({"djpeg", "-scale", "1/8", "-dct", "int", c.file.string()}, ppm.string()),
        0);
    uint32_t w = 0, h = 0;
    const std::vector<uint8_t> reference = ppm8_pixels(testing::read_file(ppm), w, h);
    auto ours = decode_preview_jpeg_interleaved(view_of(stream), 8);
    ASSERT_TRUE(ours.has_value()) << ours.error().message;
    EXPECT_EQ(ours->width, w);
    EXPECT_EQ(ours->height, h);
    EXPECT_TRUE(ours->rgb == reference);
    auto planar = decode_preview_jpeg(view_of(stream), 8);
    ASSERT_TRUE(planar.has_value());
    EXPECT_EQ(planar->rgb.plane(1)(w / 2, h / 2),
              reference[(std::size_t{h / 2} * w + w / 2) * 3 + 1]);
    // A stream cut inside its scans is refused as the whole decode refuses it.
    const std::vector<uint8_t> half(
        stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 2));
    EXPECT_FALSE(progressive_scans_without_ac(view_of(half), luma).has_value());
    auto cut = decode_preview_jpeg_interleaved(view_of(half), 8);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().message, "Premature end of JPEG file");
  }
}

TEST(BoxResize, RoundsTheMeanOfEachBox) {
  auto img = base::Image3<uint8_t>::create(6000, 4).value();
  for (std::size_t c = 0; c < 3; ++c) img.plane(c).fill(0);
  img.plane(0)(0, 0) = 3;
  img.plane(0)(1, 0) = 4;
  auto out = box_resize(img, 3000, 2).value();
  EXPECT_EQ(out.plane(0)(0, 0), 2);  // (3 + 4 + 0 + 0 + 2) / 4
  // 6000 × 4000 at 1000: 1000 × 667.
  const float scale = 1000.0f / 6000.0f;
  EXPECT_EQ(std::lround(4000 * scale), 667);
}

TEST(PreviewFromDisk, TheEos30dPreviewDecodesFromAPartialRead) {
  if (!std::filesystem::exists(testing::kCanon30dCr2)) GTEST_SKIP();
  auto p = largest_embedded_preview(testing::kCanon30dCr2, true, 256);
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->rgb.width(), 256u);  // 1728 × 1152 fitted to 256
  EXPECT_EQ(p->rgb.height(), 171u);
  auto sized = embedded_preview_for_size(testing::kCanon30dCr2, 1000);
  ASSERT_TRUE(sized.has_value()) << sized.error().message;
  EXPECT_EQ(sized->rgb.width(), 1000u);
  auto too_big = embedded_preview_for_size(testing::kCanon30dCr2, 100000);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().message, kNoPreviewWithoutWholeFile);
}

}  // namespace
}  // namespace trevanoke::decode
