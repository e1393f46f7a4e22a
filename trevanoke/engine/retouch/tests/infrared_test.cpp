#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "trevanoke/engine/retouch/dust_repair.h"
#include "trevanoke/engine/retouch/infrared_analysis.h"
#include "trevanoke/engine/retouch/infrared_dust.h"
#include "trevanoke/engine/retouch/tests/retouch_test_support.h"

namespace trevanoke::engine {
namespace {

base::Plane16 page_of(std::size_t w, std::size_t h,
                      const std::function<uint16_t(std::size_t, std::size_t)>& fn) {
  auto p = base::Plane16::create(w, h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) (*p)(x, y) = fn(x, y);
  return std::move(*p);
}

std::shared_ptr<const InfraredAnalysis> analyse(const base::Plane16& page) {
  auto a = analyse_infrared_page(page, nullptr);
  EXPECT_TRUE(a);
  return *a;
}

TEST(InfraredDust, SensitivityMapsToTheDustRatio) {
  const struct {
    float sensitivity, ratio;
  } cases[] = {{0.0f, 0.92f}, {50.0f, 0.97f}, {100.0f, 0.98f}, {-5.0f, 0.92f}, {250.0f, 0.98f}};
  for (const auto& c : cases) EXPECT_NEAR(infrared_dust_ratio(c.sensitivity), c.ratio, 1e-6f);
  EXPECT_NEAR(infrared_dust_ratio(25.0f), 0.945f, 1e-6f);
}

TEST(InfraredAnalysis, MedianAndTransposeKeepTheirLayout) {
  // A row shorter than the window: every output is still the median of 31 mirrored entries.
  const std::vector<uint16_t> row = {9, 1, 5, 7, 3};
  auto m = median_filter_rows(row, 5, nullptr);
  ASSERT_TRUE(m);
  for (int64_t x = 0; x < 5; ++x) {
    std::vector<uint16_t> window;
    for (int64_t k = x - 15; k <= x + 15; ++k) {
      int64_t s = k >= 0 ? k : -k - 1;
      if (s >= 5) s = 9 - s;
      window.push_back(row[static_cast<std::size_t>(std::clamp<int64_t>(s, 0, 4))]);
    }
    std::sort(window.begin(), window.end());
    EXPECT_EQ((*m)[static_cast<std::size_t>(x)], window[15]) << x;
  }
  // A lone outlier in a long row disappears.
  std::vector<uint16_t> line(100, 1000);
  line[50] = 0;
  m = median_filter_rows(line, 100, nullptr);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[50], 1000);
  EXPECT_EQ(transpose_samples({1, 2, 3, 4, 5, 6}, 3, 2), (std::vector<uint16_t>{1, 4, 2, 5, 3, 6}));
  const base::CancelFlag cancel;
  cancel.cancel();
  EXPECT_EQ(median_filter_rows(line, 100, &cancel).error().message, "Render superseded");
}

TEST(InfraredAnalysis, JudgesThePage) {
  // A uniform bright page: the frame is the whole image, the interior 25 pixels in.
  const auto uniform = analyse(page_of(200, 160, [](auto, auto) { return uint16_t{40000}; }));
  ASSERT_TRUE(uniform->accepted);
  EXPECT_EQ(uniform->interior_count, uint64_t{(200 - 48) * (160 - 48)});
  EXPECT_EQ(uniform->interior[23 * 200 + 50], 0);  // a border pixel has distance 1
  EXPECT_EQ(uniform->interior[24 * 200 + 24], 1);
  EXPECT_EQ(uniform->background[40 * 200 + 50], 40000);
  // A smaller uniform page whose interior is under a quarter of it is rejected.
  EXPECT_FALSE(analyse(page_of(100, 80, [](auto, auto) { return uint16_t{40000}; }))->accepted);
  // A page too small for any interior, and a page of zeros, are rejected.
  EXPECT_FALSE(analyse(page_of(48, 200, [](auto, auto) { return uint16_t{500}; }))->accepted);
  EXPECT_FALSE(analyse(page_of(100, 100, [](auto, auto) { return uint16_t{0}; }))->accepted);
  // A dark border (the film holder) is outside the frame; an enclosed dark speck is inside it.
  const auto framed = analyse(page_of(160, 160, [](std::size_t x, std::size_t y) {
    if (x < 10 || y < 10 || x >= 150 || y >= 150) return uint16_t{100};
    if (x >= 80 && x < 83 && y >= 80 && y < 83) return uint16_t{200};
    return uint16_t{50000};
  }));
  ASSERT_TRUE(framed->accepted);
  EXPECT_EQ(framed->interior[34 * 160 + 80], 1);
  EXPECT_EQ(framed->interior[33 * 160 + 80], 0);
  EXPECT_EQ(framed->interior_count, uint64_t{(140 - 48) * (140 - 48)});
  // Too much dark in the interior: rejected.
  EXPECT_FALSE(analyse(page_of(160, 160, [](std::size_t x, std::size_t) {
                 return x % 20 < 2 && x > 40 && x < 120 ? uint16_t{10} : uint16_t{50000};
               }))->accepted);
}

// A flat grey scan photo whose infrared page has dark marks.
struct Scan {
  std::shared_ptr<decode::DevelopedPhoto> photo;
  base::Plane16 page;
};
Scan scan_with(std::size_t w, std::size_t h,
               const std::function<bool(std::size_t, std::size_t)>& dust) {
  Scan s;
  s.photo = test::make_photo(w, h, [&](std::size_t x, std::size_t y) {
    const auto t = test::textured(x, y);
    return dust(x, y) ? std::array<float, 3>{0.02f, 0.02f, 0.02f} : t;
  });
  s.page = page_of(w, h, [&](std::size_t x, std::size_t y) {
    // Dust samples stay above half the bright level, so they do not count as dark.
    return dust(x, y) ? uint16_t{30000} : uint16_t{50000};
  });
  return s;
}

TEST(InfraredRepair, RemovesSpecksTheErosionKeepsAndRefusesTooMuch) {
  // A one-pixel speck and a two-pixel line are eroded away; a 3 × 3 speck is repaired.
  const Scan scan = scan_with(200, 200, [](std::size_t x, std::size_t y) {
    return (x == 60 && y == 60) || (y >= 100 && y < 102 && x >= 40 && x < 160) ||
           (x >= 140 && x < 143 && y >= 140 && y < 143);
  });
  const auto analysis = analyse(scan.page);
  ASSERT_TRUE(analysis->accepted);
  const auto repaired = repair_infrared_dust(*scan.photo, scan.page, *analysis, 0.97f, nullptr);
  ASSERT_TRUE(repaired);
  ASSERT_TRUE(*repaired);
  const decode::DevelopedPhoto& out = ***repaired;
  EXPECT_FALSE(out.image.has_infrared);
  EXPECT_EQ(test::px(out, 0, 60, 60), 0.02f);    // eroded: not repaired
  EXPECT_EQ(test::px(out, 0, 80, 100), 0.02f);   // eroded: not repaired
  EXPECT_GT(test::px(out, 0, 141, 141), 0.15f);  // repaired to its surroundings
  // The diamond of radius 3 around the surviving pixel, and nothing beyond it, changed.
  EXPECT_NE(test::px(out, 1, 141, 144), test::px(*scan.photo, 1, 141, 144));
  EXPECT_EQ(test::px(out, 1, 141, 145), test::px(*scan.photo, 1, 141, 145));
  EXPECT_EQ(test::px(out, 1, 144, 144), test::px(*scan.photo, 1, 144, 144));
  EXPECT_EQ(test::px(out, 1, 20, 20), test::px(*scan.photo, 1, 20, 20));
  // More than 2 % of the interior: refused.
  const Scan dusty =
      scan_with(200, 200, [](std::size_t x, std::size_t y) { return x % 12 < 4 && y % 12 < 4; });
  const auto dusty_analysis = analyse(dusty.page);
  ASSERT_TRUE(dusty_analysis->accepted);
  const auto refused =
      repair_infrared_dust(*dusty.photo, dusty.page, *dusty_analysis, 0.97f, nullptr);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
}

TEST(InfraredRepair, LargeRegionsSearchForACleanSourceSmallOnesFillSmoothly) {
  auto photo = test::make_photo(120, 120, [](std::size_t x, std::size_t) {
    return std::array<float, 3>{x % 2 ? 0.4f : 0.2f, 0.3f, 0.3f};  // stripes
  });
  std::vector<uint8_t> mask(120 * 120, 0), interior(120 * 120, 1);
  const base::Image3F& pixels = *photo->image.pixels.shared_buffer()->get();
  const auto region_of = [&](std::size_t count) {
    auto list = std::make_shared<std::vector<uint64_t>>();
    for (std::size_t i = 0; i < count; ++i) {
      const uint64_t p = (60 + i / 6) * 120 + 57 + i % 6;
      list->push_back(p);
      mask[p] = 1;
    }
    DustRegion r;
    r.pixels = list;
    r.min_x = 57;
    r.min_y = 60;
    r.end_x = 63;
    r.end_y = 60 + (count + 5) / 6;
    r.margin = 4;
    return r;
  };
  const DustRegion small = region_of(29);
  FillContext ctx{nullptr, &pixels, 120, 120, &mask, &interior, false};
  auto filled = fill_dust_region(ctx, small);
  ASSERT_TRUE(filled);
  ASSERT_EQ(filled->size(), 29u);
  // The smooth fill averages the stripes away; the copied source keeps them.
  const auto spread = [](const std::vector<RepairedPixel>& px) {
    float lo = 1, hi = 0;
    for (const auto& p : px) {
      lo = std::min(lo, p.colour[0]);
      hi = std::max(hi, p.colour[0]);
    }
    return hi - lo;
  };
  EXPECT_LT(spread(*filled), 0.15f);
  std::fill(mask.begin(), mask.end(), 0);
  const DustRegion large = region_of(30);
  filled = fill_dust_region(ctx, large);
  ASSERT_TRUE(filled);
  EXPECT_GT(spread(*filled), 0.18f);
  const base::CancelFlag cancel;
  cancel.cancel();
  ctx.cancel = &cancel;
  EXPECT_EQ(fill_dust_region(ctx, large).error().message, "Render superseded");
}

TEST(InfraredDust, AnalysesOncePerPhotoAndRepairsPerSensitivity) {
  Scan scan = scan_with(160, 160, [](std::size_t x, std::size_t y) {
    return x >= 70 && x < 75 && y >= 70 && y < 75;
  });
  scan.photo->description.rendered = true;
  scan.photo->image.infrared = std::make_shared<const base::Plane16>(std::move(scan.page));
  scan.photo->image.has_infrared = true;
  const std::shared_ptr<const decode::DevelopedPhoto> photo = scan.photo;
  // Off: the photo itself.
  EXPECT_EQ(*infrared_dust_mask(photo, 30.0f, false, nullptr), photo);
  const InfraredWorkCounts before = infrared_work_counts();
  const auto a = infrared_dust_mask(photo, 30.0f, true, nullptr);
  const auto b = infrared_dust_mask(photo, 40.0f, true, nullptr);
  const auto c = infrared_dust_mask(photo, 30.0f, true, nullptr);
  const auto d = infrared_dust_mask(photo, 30.0f, true, nullptr);
  ASSERT_TRUE(a && b && c && d);
  const InfraredWorkCounts after = infrared_work_counts();
  EXPECT_EQ(after.analyses - before.analyses, 1u);
  EXPECT_EQ(after.repairs - before.repairs, 3u);
  EXPECT_EQ(*c, *d);
  EXPECT_NE(*a, photo);
  EXPECT_GT(test::px(**a, 0, 72, 72), 0.1f);
  EXPECT_EQ(test::px(**a, 0, 20, 20), test::px(*photo, 0, 20, 20));
  // An infrared page one pixel narrower than the photo turns removal off for it.
  auto narrow = test::make_photo(160, 160, test::textured);
  narrow->image.infrared = std::make_shared<const base::Plane16>(
      page_of(159, 160, [](auto, auto) { return uint16_t{1}; }));
  const std::shared_ptr<const decode::DevelopedPhoto> shared_narrow = narrow;
  EXPECT_EQ(*infrared_dust_mask(shared_narrow, 50.0f, true, nullptr), shared_narrow);
}

}  // namespace
}  // namespace trevanoke::engine
