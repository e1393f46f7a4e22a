/*
 * Checks which setting of an SDR rendition is named as out of range, and how retouch shapes
 * flatten into one point list with stroke boundaries. A label names a single setting even when
 * several are out of range, so their order matters.
 */
#include "trevanoke/engine/pixel/sdr_coverage.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trevanoke::engine {
namespace {

TEST(SdrCoverage, Labels) {
  SdrRendition s;
  EXPECT_EQ(out_of_range_labels(s), std::nullopt);
  s.brightness = -0.6f;
  s.contrast = 0.9f;
  // Contrast is out of range too, but Brightness is named first. Contrast surfaces once Brightness
  // is back at 0.
  EXPECT_EQ(out_of_range_labels(s), "Brightness below −50");
  s.brightness = 0;
  EXPECT_EQ(out_of_range_labels(s), "Contrast above +50");
  s = {};
  s.shadows = 0.1f;
  EXPECT_EQ(out_of_range_labels(s), "Positive Shadows");
  s = {};
  s.highlights = -0.1f;
  EXPECT_EQ(out_of_range_labels(s), "Negative Highlights");
  s = {};
  s.clarity = 0.01f;
  EXPECT_EQ(out_of_range_labels(s), "Clarity");
  s = {};
  s.blend = 0.2f;
  EXPECT_EQ(out_of_range_labels(s), "Highlight Saturation");
  s = {};
  // NaN counts as out of range.
  s.whites = NAN;
  EXPECT_EQ(out_of_range_labels(s), "Whites above +50");
}

TEST(SdrCoverage, FlattenPointLists) {
  const model::MaskPoint a{0, 0}, b{1, 1}, c{2, 2};
  EXPECT_EQ(flatten_point_lists(RetouchShape(model::RetouchSpot{a, 0.1f})), (ShapePoints{{a}, {}}));
  EXPECT_EQ(flatten_point_lists(RetouchShape(model::RetouchBrush{model::PointList{a, b}, 0.1f})),
            (ShapePoints{{a, b}, {}}));
  model::RetouchStrokes strokes;
  strokes.strokes = model::SharedList<model::PointList>(
      {model::PointList{a, b, c}, model::PointList{}, model::PointList{a, b}});
  ShapePoints flat = flatten_point_lists(RetouchShape(strokes));
  EXPECT_EQ(flat.points.size(), 5u);
  // A break is the point count at which a later list starts, noted even if that list is empty:
  // both start at 3. A leading empty list adds none, as no points precede the next one.
  EXPECT_EQ(flat.breaks, (std::vector<std::size_t>{3, 3}));
  strokes.strokes =
      model::SharedList<model::PointList>({model::PointList{}, model::PointList{a, b}});
  flat = flatten_point_lists(RetouchShape(strokes));
  EXPECT_EQ(flat.points.size(), 2u);
  EXPECT_TRUE(flat.breaks.empty());
}

}  // namespace
}  // namespace trevanoke::engine
