// The banded JPEG encoder: streams encoded in bands on several threads decode (by djpeg) to the
// very pixels of the one-threaded encode, with one set of headers, the restart interval of one
// band and RST0..RST7 in turn between the bands; small images keep the one-threaded bytes.
#include "trevanoke/export/jpeg_bands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "trevanoke/export/tests/export_test_support.h"

namespace trevanoke::exports {
namespace {

namespace fs = std::filesystem;
using testing::decode_to_ppm;
using testing::have_tool;
using testing::quoted;
using testing::ScratchDir;

constexpr const char* kPhoto = "/usr/share/backgrounds/mate/nature/Dune.jpg";

struct Rgb {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bytes;
};

// The real photograph (1680 × 1050) as 8-bit RGB, decoded by djpeg.
std::optional<Rgb> photo() {
  if (!fs::exists(kPhoto) || !have_tool("djpeg")) return std::nullopt;
  auto ppm = decode_to_ppm(std::string("djpeg -ppm ") + kPhoto);
  if (!ppm || ppm->maxval != 255) return std::nullopt;
  return Rgb{ppm->width, ppm->height,
             std::vector<uint8_t>(ppm->samples.begin(), ppm->samples.end())};
}

// A w × h window of the photo at (x, y), as RGB or as its green channel.
std::vector<uint8_t> window(const Rgb& p, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                            int components) {
  std::vector<uint8_t> out;
  out.reserve(std::size_t{w} * h * components);
  for (uint32_t r = 0; r < h; ++r) {
    const uint8_t* row = p.bytes.data() + (std::size_t{y + r} * p.width + x) * 3;
    for (uint32_t c = 0; c < w; ++c) {
      if (components == 3) {
        out.insert(out.end(), row + 3 * c, row + 3 * c + 3);
      } else {
        out.push_back(row[3 * c + 1]);
      }
    }
  }
  return out;
}

// The markers of a stream in order (fill bytes and stuffed zeros skipped), with the SOF height
// and the DRI interval.
struct Markers {
  std::vector<uint8_t> order;
  uint32_t sof_height = 0;
  uint32_t restart_interval = 0;
};

Markers markers_of(const std::vector<uint8_t>& b) {
  Markers m;
  std::size_t at = 0;
  bool in_scan = false;
  while (at + 1 < b.size()) {
    if (b[at] != 0xFF || b[at + 1] == 0x00 || b[at + 1] == 0xFF) {
      ++at;
      continue;
    }
    const uint8_t marker = b[at + 1];
    m.order.push_back(marker);
    if (marker == 0xD8 || marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    if (in_scan) break;  // nothing but RSTn and EOI may follow the scan's start
    const std::size_t length = (std::size_t{b[at + 2]} << 8) | b[at + 3];
    if (marker == 0xC0) m.sof_height = (uint32_t{b[at + 5]} << 8) | b[at + 6];
    if (marker == 0xDD) m.restart_interval = (uint32_t{b[at + 4]} << 8) | b[at + 5];
    if (marker == 0xDA) in_scan = true;
    at += 2 + length;
  }
  return m;
}

std::optional<testing::Ppm> djpeg(const ScratchDir& dir, const std::string& name,
                                  const std::vector<uint8_t>& jpeg) {
  const fs::path path = dir / name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  // Grey streams come out as RGB, the form the PPM reader takes.
  return decode_to_ppm("djpeg -rgb -ppm " + quoted(path));
}

struct Case {
  const char* name;
  uint32_t x, y, w, h;
  int components;
  JpegSampling sampling;
  int quality;
};

TEST(JpegBands, BandedStreamsDecodeToTheOneThreadedPixels) {
  const auto p = photo();
  if (!p) GTEST_SKIP() << "mate-backgrounds or djpeg is not installed";
  ScratchDir dir("bands");
  const std::vector<uint8_t> exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
  const std::vector<uint8_t> icc(3000, 7);  // one APP2 chunk
  // Sizes that are and are not whole MCUs, the three samplings and grey, tall and wide windows.
  const Case cases[] = {
      {"whole-444", 0, 0, p->width, p->height, 3, JpegSampling::kFull, 95},
      {"odd-default", 17, 9, 1283, 1001, 3, JpegSampling::kLibraryDefault, 88},
      {"tall-halved", 300, 0, 1000, 1050, 3, JpegSampling::kHalved, 70},
      {"grey", 5, 3, 1571, 997, 1, JpegSampling::kLibraryDefault, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> pixels = window(*p, c.x, c.y, c.w, c.h, c.components);
    JpegEncodeSettings settings;
    settings.components = c.components;
    settings.quality = c.quality;
    settings.sampling = c.sampling;
    settings.exif = exif;
    settings.icc = icc;
    settings.threads = 1;
    auto one = encode_jpeg_banded(pixels, c.w, c.h, settings);
    ASSERT_TRUE(one) << one.error().message;
    settings.threads = 4;
    auto banded = encode_jpeg_banded(pixels, c.w, c.h, settings);
    ASSERT_TRUE(banded) << banded.error().message;

    const uint32_t mcu = c.components == 3 && c.sampling != JpegSampling::kFull ? 16 : 8;
    const uint32_t rows = jpeg_band_rows(c.w, c.h, mcu, mcu, 4);
    ASSERT_GT(rows, 0u);
    const uint32_t bands = (c.h + rows - 1) / rows;
    ASSERT_GT(bands, 8u);  // the RST numbers wrap at least once

    const Markers m = markers_of(*banded);
    EXPECT_EQ(m.sof_height, c.h);
    EXPECT_EQ(m.restart_interval, rows / mcu * ((c.w + mcu - 1) / mcu));
    // One SOI, JFIF, EXIF and ICC once each before the tables, one frame, one scan.
    ASSERT_GE(m.order.size(), 6u);
    EXPECT_EQ(std::vector<uint8_t>(m.order.begin(), m.order.begin() + 4),
              (std::vector<uint8_t>{0xD8, 0xE0, 0xE1, 0xE2}));
    EXPECT_EQ(std::count(m.order.begin(), m.order.end(), 0xC0), 1);
    EXPECT_EQ(std::count(m.order.begin(), m.order.end(), 0xDA), 1);
    EXPECT_EQ(std::count(m.order.begin(), m.order.end(), 0xE1), 1);
    const auto sos = std::find(m.order.begin(), m.order.end(), 0xDA);
    std::vector<uint8_t> after(sos + 1, m.order.end());
    std::vector<uint8_t> expected;
    for (uint32_t i = 0; i + 1 < bands; ++i) expected.push_back(0xD0 + i % 8);
    expected.push_back(0xD9);
    EXPECT_EQ(after, expected);
    EXPECT_EQ(markers_of(*one).restart_interval, 0u);

    const auto a = djpeg(dir, std::string(c.name) + "-one.jpg", *one);
    const auto b = djpeg(dir, std::string(c.name) + "-banded.jpg", *banded);
    ASSERT_TRUE(a && b) << "djpeg refused a stream";
    EXPECT_EQ(b->width, c.w);
    EXPECT_EQ(b->height, c.h);
    EXPECT_TRUE(a->samples == b->samples) << "the banded stream decodes to other pixels";
  }
}

TEST(JpegBands, SmallImagesAndOneThreadKeepTheOneThreadedBytes) {
  const auto p = photo();
  if (!p) GTEST_SKIP() << "mate-backgrounds or djpeg is not installed";
  JpegEncodeSettings settings;
  settings.quality = 82;
  const std::vector<uint8_t> small = window(*p, 0, 0, 640, 480, 3);
  settings.threads = 1;
  auto one = encode_jpeg_banded(small, 640, 480, settings);
  settings.threads = 8;
  auto many = encode_jpeg_banded(small, 640, 480, settings);
  ASSERT_TRUE(one && many);
  EXPECT_EQ(*one, *many);
  EXPECT_EQ(markers_of(*many).restart_interval, 0u);
}

TEST(JpegBands, BandRowsAreWholeMcuRowsWithinARestartInterval) {
  // Small images, one thread and a row of MCUs too long for the 16-bit interval stay whole.
  EXPECT_EQ(jpeg_band_rows(999, 999, 8, 8, 8), 0u);
  EXPECT_EQ(jpeg_band_rows(4000, 3000, 8, 8, 1), 0u);
  EXPECT_EQ(jpeg_band_rows(600'000, 64, 8, 8, 8), 0u);
  for (const auto& [w, h, mcu] : {std::tuple{3522u, 2348u, 8u}, std::tuple{3522u, 2348u, 16u},
                                  std::tuple{60000u, 400u, 8u}, std::tuple{1000u, 60000u, 16u}}) {
    const uint32_t rows = jpeg_band_rows(w, h, mcu, mcu, 15);
    ASSERT_GT(rows, 0u) << w << " x " << h;
    EXPECT_EQ(rows % mcu, 0u);
    EXPECT_LT(rows, h);
    EXPECT_LE(uint64_t{rows / mcu} * ((w + mcu - 1) / mcu), 65535u);
  }
}

TEST(JpegBands, RefusesPixelsShorterThanTheImage) {
  JpegEncodeSettings settings;
  const std::vector<uint8_t> pixels(1200 * 1000 * 3 - 1);
  EXPECT_FALSE(encode_jpeg_banded(pixels, 1200, 1000, settings));
  EXPECT_FALSE(encode_jpeg_banded(pixels, 0, 1000, settings));
  settings.components = 2;
  EXPECT_FALSE(encode_jpeg_banded(pixels, 10, 10, settings));
}

}  // namespace
}  // namespace trevanoke::exports
