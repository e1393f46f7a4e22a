// Our linear camera-space development of real raw files against LibRaw's (dcraw_emu with unit
// multipliers, linear output and raw colour), at full size in smooth regions well inside the
// image and at half size everywhere. Skips cleanly without libraw-bin or the files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "trevanoke/decode/develop.h"
#include "trevanoke/decode/photo.h"
#include "trevanoke/decode/tests/peer_tools.h"

namespace trevanoke::decode {
namespace {

using testing::Ppm16;

struct Developed {
  base::Image3F full, half;
};

std::optional<Developed> develop_ours(const std::filesystem::path& path, std::string* why) {
  Developed out;
  for (bool full : {true, false}) {
    auto photo = open_raw_photo(path);
    if (!photo) {
      *why = photo.error().message;
      return std::nullopt;
    }
    photo->description.gains = {1, 1, 1};  // LibRaw runs with unit multipliers
    auto developed = develop_raw_photo(std::move(*photo), full, nullptr);
    if (!developed) {
      *why = developed.error().message;
      return std::nullopt;
    }
    auto* dense = developed->image.pixels.dense();
    (full ? out.full : out.half) = std::move(*dense);
  }
  return out;
}

std::optional<Ppm16> develop_libraw(const std::filesystem::path& path, bool half,
                                    const std::filesystem::path& dir) {
  const auto link = dir / (std::string(half ? "half-" : "full-") + path.filename().string());
  std::filesystem::remove(link);
  std::filesystem::create_symlink(std::filesystem::absolute(path), link);
  // -c 0: LibRaw keeps the white level; by default it lowers it to the brightest sample when
  // that lies above 75 % of it, which would compare levels with a different white.
  std::vector<std::string> argv = {"dcraw_emu", "-4", "-o", "0", "-W", "-g", "1", "1",
                                   "-r",        "1",  "1",  "1", "1",  "-c", "0"};
  if (half) argv.push_back("-h");
  argv.push_back(link.string());
  if (testing::run_tool(argv) != 0) return std::nullopt;
  return testing::read_ppm16(link.string() + ".ppm");
}

// The shift (dx, dy) that puts LibRaw's pixel (x, y) on ours at (x + dx, y + dy), chosen by the
// smallest difference of green over a grid inside the image.
std::pair<int, int> best_offset(const base::Image3F& ours, const Ppm16& theirs, double scale) {
  double best = 1e300;
  std::pair<int, int> offset{0, 0};
  const std::size_t w = std::min(ours.width(), theirs.width),
                    h = std::min(ours.height(), theirs.height);
  for (int dy = -16; dy <= 16; ++dy) {
    for (int dx = -16; dx <= 16; ++dx) {
      double sum = 0;
      for (std::size_t y = h / 4; y < 3 * h / 4; y += 13) {
        for (std::size_t x = w / 4; x < 3 * w / 4; x += 13) {
          sum += std::fabs(ours.plane(1)(x + dx, y + dy) * scale - theirs.at(x, y, 1));
        }
      }
      if (sum < best) {
        best = sum;
        offset = {dx, dy};
      }
    }
  }
  return offset;
}

double median_green(const base::Image3F& ours) {
  std::vector<float> v;
  for (std::size_t y = ours.height() / 4; y < 3 * ours.height() / 4; y += 7) {
    for (std::size_t x = ours.width() / 4; x < 3 * ours.width() / 4; x += 7)
      v.push_back(ours.plane(1)(x, y));
  }
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}
double median_green(const Ppm16& p) {
  std::vector<uint16_t> v;
  for (std::size_t y = p.height / 4; y < 3 * p.height / 4; y += 7) {
    for (std::size_t x = p.width / 4; x < 3 * p.width / 4; x += 7) v.push_back(p.at(x, y, 1));
  }
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

struct Comparison {
  double scale = 0;
  std::pair<int, int> offset;
  double worst_relative = 0;  // in smooth regions, full size
  double mean_relative = 0;
  double worst_box_relative = 0;  // of 5 × 5 means
  std::size_t compared = 0;
};

// Compares in the central 80 % of the image at pixels whose 5 × 5 LibRaw neighbourhood varies
// by at most 15 % in every channel and whose value is well above black and below clipping.
Comparison compare_smooth(const base::Image3F& ours, const Ppm16& theirs, double scale) {
  Comparison c;
  c.scale = scale;
  c.offset = best_offset(ours, theirs, scale);
  const auto [dx, dy] = c.offset;
  const std::size_t w = theirs.width, h = theirs.height;
  double sum = 0;
  for (std::size_t y = h / 10; y < 9 * h / 10; y += 3) {
    for (std::size_t x = w / 10; x < 9 * w / 10; x += 3) {
      bool smooth = true;
      for (int ch = 0; ch < 3 && smooth; ++ch) {
        uint16_t lo = 65535, hi = 0;
        for (int j = -2; j <= 2; ++j) {
          for (int i = -2; i <= 2; ++i) {
            const uint16_t v = theirs.at(x + i, y + j, ch);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
          }
        }
        smooth = lo > 1000 && hi < 60000 && (hi - lo) <= 0.15 * hi;
      }
      if (!smooth) continue;
      for (int ch = 0; ch < 3; ++ch) {
        double box_ours = 0, box_theirs = 0;
        for (int j = -2; j <= 2; ++j) {
          for (int i = -2; i <= 2; ++i) {
            box_ours += ours.plane(ch)(x + dx + i, y + dy + j) * scale;
            box_theirs += theirs.at(x + i, y + j, ch);
          }
        }
        c.worst_box_relative =
            std::max(c.worst_box_relative, std::fabs(box_ours - box_theirs) / box_theirs);
        const double mine = ours.plane(ch)(x + dx, y + dy) * scale;
        const double rel = std::fabs(mine - theirs.at(x, y, ch)) / theirs.at(x, y, ch);
        c.worst_relative = std::max(c.worst_relative, rel);
        sum += rel;
        ++c.compared;
      }
    }
  }
  c.mean_relative = c.compared ? sum / c.compared : 0;
  return c;
}

class LibRawComparison : public ::testing::TestWithParam<std::string> {};

TEST_P(LibRawComparison, LinearDevelopmentMatchesLibRaw) {
  const std::filesystem::path path = GetParam();
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is absent";
  if (!testing::tool_exists("dcraw_emu")) GTEST_SKIP() << "libraw-bin is not installed";
  std::string why;
  auto ours = develop_ours(path, &why);
  if (!ours) GTEST_SKIP() << "the raw layer does not decode " << path.filename() << " yet: " << why;
  const auto dir = testing::scratch_folder("libraw");
  auto full = develop_libraw(path, false, dir);
  auto half = develop_libraw(path, true, dir);
  ASSERT_TRUE(full && half) << "dcraw_emu wrote no image";

  // LibRaw scales (raw − black) by 65535 / (maximum − black); ours is (raw − black) / (white −
  // black). With the same levels the scale is 65535. The EOS D30's white level is not LibRaw's
  // nominal 4095 but 3790, where the camera facts put the sensor's saturation (its black 128).
  const double levels =
      path.filename() == "Canon_EOS-D30.CRW" ? (3790.0 - 128.0) / (4095.0 - 128.0) : 1.0;
  const double scale = median_green(*full) / median_green(ours->full);
  EXPECT_NEAR(scale / 65535.0, levels, 0.01) << "black or white level differs from LibRaw's";

  // Full size: our demosaic is not LibRaw's AHD, so the two agree only where the image is
  // smooth, and even there each interpolates the sensor noise its own way. Found on the EOS 30D
  // over about 35,000 samples: mean 0.82 % per sample, 4.0 % at worst for 5 × 5 means, 17.6 %
  // at worst for single samples.
  const Comparison c = compare_smooth(ours->full, *full, scale);
  std::printf(
      "%s: ours %zux%zu, LibRaw %zux%zu, scale %.2f, offset %d,%d, %zu samples, worst %.4f, mean "
      "%.5f, box worst %.4f\n",
      path.filename().c_str(), ours->full.width(), ours->full.height(), full->width, full->height,
      scale, c.offset.first, c.offset.second, c.compared, c.worst_relative, c.mean_relative,
      c.worst_box_relative);
  EXPECT_GT(c.compared, 1000u);
  EXPECT_EQ(c.offset, std::make_pair(0, 0));
  EXPECT_LT(c.mean_relative, 0.010);
  EXPECT_LT(c.worst_box_relative, 0.05);
  EXPECT_LT(c.worst_relative, 0.25);
  RecordProperty("full_worst_relative", std::to_string(c.worst_relative));

  // Half size: both are the plain 2 × 2 reduction, so every pixel agrees to rounding.
  const auto [hx, hy] = best_offset(ours->half, *half, scale);
  double worst = 0, worst_dark = 0;
  for (std::size_t y = 0; y < half->height; ++y) {
    for (std::size_t x = 0; x < half->width; ++x) {
      const std::ptrdiff_t ox = std::ptrdiff_t(x) + hx, oy = std::ptrdiff_t(y) + hy;
      if (ox < 0 || oy < 0 || std::size_t(ox) >= ours->half.width() ||
          std::size_t(oy) >= ours->half.height())
        continue;
      for (int ch = 0; ch < 3; ++ch) {
        const double mine = std::clamp(ours->half.plane(ch)(ox, oy) * scale, 0.0, 65535.0);
        const double d = std::fabs(mine - half->at(x, y, ch));
        (half->at(x, y, ch) >= 655 ? worst : worst_dark) =
            std::max(d, half->at(x, y, ch) >= 655 ? worst : worst_dark);
      }
    }
  }
  // Above 1 % of the range the two agree to a few units of 65535 (found: 3.7, from the level
  // scale). Below it LibRaw clamps each sample at black before the mean while ours keeps
  // negative samples until the end (found: 107 units, 0.16 % of the range).
  std::printf("half size: worst %.2f above 1 %% of the range, %.2f below\n", worst, worst_dark);
  EXPECT_EQ(hx, 0);
  EXPECT_EQ(hy, 0);
  // The Blackmagic DNG's tiles are 12-bit DCT streams, and our DCT decoder rounds some samples
  // differently from LibRaw's (about 1,400 of 9 million samples, by up to 64 after the
  // linearisation table; the raw layer's DNG test states it), so its reductions differ by that
  // much too (found: 33.3).
  const bool lossy_tiles = path.filename() == "Blackmagic_PocketCinema4K_12bit.dng";
  // The EOS D30 file is a 5-second exposure: its dark samples spread well below black, and
  // LibRaw's clamp before the mean moves reductions up to a few per cent of the range (found:
  // 44 units above 1 % of the range, 635 below).
  const bool long_exposure = path.filename() == "Canon_EOS-D30.CRW";
  EXPECT_LE(worst, lossy_tiles ? 40.0 : long_exposure ? 50.0 : 6.0);
  EXPECT_LE(worst_dark, long_exposure ? 700.0 : 160.0);
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    RealFiles, LibRawComparison,
    ::testing::Values(std::string(testing::kCanon30dCr2), "../shared/rawsamples/Canon_EOS-D30.CRW",
                      "../shared/rawsamples/Kodak_DC50_DC0008L.KDC",
                      "../shared/rawsamples/Kodak_DC120_P003908_uncompressed.KDC",
                      "../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng"));

}  // namespace
}  // namespace trevanoke::decode
