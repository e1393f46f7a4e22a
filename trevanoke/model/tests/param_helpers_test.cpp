/*
 * Tests the helpers that tidy edit parameters and move them to and from text: crops, Point Color
 * swatches, mask lists, number formatting, profile names, path segments and byte colours. Swatch
 * text is split into swatches, then into values, then checked, and each swatch is matched with a
 * variance by position. Functions that can fail return their error as a value, so tests look at
 * has_value before they use a result. Text that is malformed gives an error, while a readable
 * swatch with values out of range is left out.
 */
#include "trevanoke/model/param_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace trevanoke::model {
namespace {

using Crop = std::array<float, 4>;

TEST(SanitizeCrop, KeepsClampsOrResets) {
  // A crop that lies inside the frame is returned untouched, whatever the angle.
  EXPECT_EQ(sanitize_crop_for_rotation({0.1f, 0.1f, 0.9f, 0.9f}, 33.0f, 3, 2),
            (Crop{0.1f, 0.1f, 0.9f, 0.9f}));
  EXPECT_EQ(sanitize_crop_for_rotation({-0.05f, 0, 1.05f, 1}, 0.0f, 3, 2), (Crop{0, 0, 1, 1}));
  // Clamping leaves this crop only 0.505 - 0.5 = 0.005 wide, which is too narrow to keep, so it is
  // reset to the full frame.
  EXPECT_EQ(sanitize_crop_for_rotation({0.5f, -0.2f, 0.505f, 0.9f}, 0.0f, 3, 2),
            (Crop{0, 0, 1, 1}));
  // Clamped in the same way, but still 0.4 wide, so the rest of the crop is kept.
  EXPECT_EQ(sanitize_crop_for_rotation({0.2f, -0.2f, 0.6f, 0.9f}, 0.0f, 3, 2),
            (Crop{0.2f, 0, 0.6f, 0.9f}));
  // A frame without a size is never divided by: the crop is clamped.
  EXPECT_EQ(sanitize_crop_for_rotation({-0.05f, 0, 1.05f, 1}, 10.0f, 0, 0), (Crop{0, 0, 1, 1}));
  // Its corners fall inside the photo turned by 10 degrees.
  EXPECT_EQ(sanitize_crop_for_rotation({-0.01f, 0.4f, 1.01f, 0.6f}, 10.0f, 3, 2),
            (Crop{-0.01f, 0.4f, 1.01f, 0.6f}));
}

struct PointColorText {
  // Builds the 19 values that make up a swatch. Only the hue varies: 1 and 2 are accepted, 6 is
  // out of range.
  static std::string valid(float hue = 1.0f) {
    // source (hue, s 0.5, l 0.5), shift, range, hue/saturation/luminance ranges.
    return std::to_string(hue) +
           ", 0.5, 0.5, 0.1, 0.2, 0.3, 0.5, 0, 0.2, 0.8, 1, 0, 0.2, 0.8, 1, 0, 0.2, 0.9, 1";
  }
  // Nineteen values of -1 mark an empty slot: it yields no swatch but still uses up a variance.
  static std::string placeholder() {
    std::string s;
    for (int i = 0; i < 19; ++i) s += i ? ",-1" : "-1";
    return s;
  }
};

TEST(CrsPointColors, ReadsSwatchesAndVariances) {
  const std::string text = PointColorText::placeholder() + ";" + PointColorText::valid();
  // The placeholder takes the variance 0.1, so the valid swatch behind it gets 0.2.
  auto r = read_crs_point_colors(text, std::string_view("0.1;0.2"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].variance, 0.2f);
  EXPECT_EQ((*r)[0].source[0], 1.0f);
  EXPECT_EQ((*r)[0].luminance_range[2], 0.9f);

  // A blank piece takes no position; a placeholder takes one.
  const std::string spaced = PointColorText::valid() + "; ;" + PointColorText::placeholder() + ";" +
                             PointColorText::valid(2.0f);
  // Blank pieces count differently in the two lists. The one among the swatches is skipped, while
  // the one among the variances keeps its place, so 0.25 stays at position 2, where the second
  // valid swatch is.
  r = read_crs_point_colors(spaced, std::string_view("0.5;;0.25"));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].variance, 0.5f);
  EXPECT_EQ((*r)[1].variance, 0.25f);

  // Shorter variance list gives 0; ten valid swatches give eight.
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += (i ? ";" : "") + PointColorText::valid();
  r = read_crs_point_colors(ten, std::nullopt);
  ASSERT_TRUE(r.has_value());
  // The ninth and tenth swatches are dropped without an error.
  EXPECT_EQ(r->size(), 8u);
  EXPECT_EQ((*r)[0].variance, 0.0f);

  // An invalid swatch (hue 6) is dropped silently.
  r = read_crs_point_colors(PointColorText::valid(6.0f), std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

TEST(CrsPointColors, Errors) {
  auto r = read_crs_point_colors("1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "A Point Color swatch has 18 values, not 19");
  // This text has a bad value and also the wrong number of values. The value is reported, because
  // the parts are parsed before they are counted.
  r = read_crs_point_colors("1,2,abc,4", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Invalid Point Color value abc: invalid float literal");
  // A bad variance fails the whole read, even though the swatch is valid and the bad entry belongs
  // to none.
  r = read_crs_point_colors(PointColorText::valid(), std::string_view("0.5;x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Invalid Point Color value x: invalid float literal");
}

TEST(PointColorValues, Grammar) {
  // Digits may be missing on one side of the point, a leading plus is allowed, and -0 keeps its
  // sign.
  auto v = read_point_color_values("+.5,5.,1e3,-0");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 4u);
  EXPECT_EQ((*v)[0], 0.5f);
  EXPECT_EQ((*v)[1], 5.0f);
  EXPECT_EQ((*v)[2], 1000.0f);
  EXPECT_TRUE(std::signbit((*v)[3]));
  v = read_point_color_values(",1,,2,");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (std::vector<float>{1, 2}));
  // Trimming covers Unicode white space too: the bytes here are a no-break space and an
  // ideographic space.
  v = read_point_color_values(
      " \t1\n,\xc2\xa0"
      "2\xe3\x80\x80");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (std::vector<float>{1, 2}));
  EXPECT_TRUE(read_point_color_values("")->empty());
  EXPECT_TRUE(read_point_color_values(" , ,")->empty());
  // A value too small for a float becomes 0 and is accepted, while one that is too large, such as
  // 1e39, turns infinite and is refused.
  EXPECT_EQ(*read_point_color_values("1e-50"), (std::vector<float>{0.0f}));
  for (const char* bad : {"1e39", "inf", "-Infinity", "NaN"}) {
    auto r = read_point_color_values(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "Non-finite Point Color value") << bad;
  }
  // None of these is a number as a whole. "1 2" shows that white space is trimmed at the ends but
  // does not separate values.
  for (const char* bad : {".", "e5", "1e", "1e+", "+", "0x10", "1_000", "1 2"}) {
    auto r = read_point_color_values(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message,
              std::string("Invalid Point Color value ") + bad + ": invalid float literal");
  }
  // The part keeps its own white space in the message.
  EXPECT_EQ(read_point_color_values("1, 2 x ").error().message,
            "Invalid Point Color value  2 x : invalid float literal");
  EXPECT_EQ(read_point_color_values("1,x,inf").error().message,
            "Invalid Point Color value x: invalid float literal");
  // Parts are handled from left to right, and the first bad one decides the message.
  EXPECT_EQ(read_point_color_values("1,inf,x").error().message, "Non-finite Point Color value");
  // Only the first value is used, but the others are still parsed, so "0.25,x" fails below.
  EXPECT_EQ(*color_variance_entry("0.25,9"), 0.25f);
  EXPECT_EQ(*color_variance_entry(",0.25"), 0.25f);
  // An entry without values means a variance of 0 and is not an error.
  EXPECT_EQ(*color_variance_entry(""), 0.0f);
  EXPECT_FALSE(color_variance_entry("0.25,x").has_value());
}

TEST(CrsPointColors, WritesSixDecimals) {
  PointColor p;
  p.source = {0.5f, -0.25f, 0};
  p.variance = -0.25f;
  const auto [swatches, variances] = write_crs_point_colors({p});
  ASSERT_EQ(swatches.size(), 1u);
  EXPECT_TRUE(swatches[0].starts_with("0.500000, -0.250000, 0.000000, "));
  EXPECT_EQ(variances[0], "-0.250000");
  // Written text reads back.
  auto back = read_point_color_values(swatches[0]);
  ASSERT_TRUE(back.has_value());
  // The count must be 19, or the swatch reader would refuse the text written here.
  EXPECT_EQ(back->size(), 19u);
}

TEST(ParamHelpers, PushMaskGroupRefusesTheSeventeenth) {
  std::vector<MaskGroup> masks;
  // On success the result is the index of the new group, which equals the size before the push.
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(push_mask_group(masks, MaskGroup{}).value(), i);
  auto r = push_mask_group(masks, MaskGroup{});
  ASSERT_FALSE(r.has_value());
  // The error carries the limit of 16, and the list is left as it was.
  EXPECT_EQ(r.error(), 16u);
  EXPECT_EQ(masks.size(), 16u);
}

TEST(ParamHelpers, FormatAdjustmentValue) {
  // Rounding gives a negative zero, whose sign must not be shown.
  EXPECT_EQ(format_adjustment_value(-0.0001, 2, false), "0.00");
  EXPECT_EQ(format_adjustment_value(0.25, 2, true), "+0.25");
  // The plus sign is decided after rounding, so a value that shows as 0.00 gets none.
  EXPECT_EQ(format_adjustment_value(0.001, 2, true), "0.00");
  EXPECT_EQ(format_adjustment_value(-1.5, 1, true), "-1.5");
  EXPECT_EQ(format_adjustment_value(50000, 0, false), "50000");
}

TEST(ParamHelpers, CameraStandardProfileName) {
  EXPECT_EQ(camera_standard_profile_name("FUJIFILM"),
            (std::vector<std::string>{"Camera PROVIA/Standard"}));
  EXPECT_EQ(camera_standard_profile_name("Fujifilm Corporation")[0], "Camera PROVIA/Standard");
  // "Fuji" alone is not enough for a match; the longer maker name is, in any case and with words
  // after it.
  EXPECT_EQ(camera_standard_profile_name("Fuji")[0], "Camera Standard");
  EXPECT_EQ(camera_standard_profile_name("")[0], "Camera Standard");
}

TEST(ParamHelpers, SegmentsBetweenCuts) {
  const std::vector<PathPoint> p = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}};
  // A cut is the index at which a new run starts. Cutting at 2 removes the segment from p[1] to
  // p[2] and leaves the others.
  auto s = segments_between_cuts(p, {2});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (std::vector<PathSegment>{{p[0], p[1]}, {p[2], p[3]}, {p[3], p[4]}}));
  s = segments_between_cuts(p, {1});
  ASSERT_TRUE(s.has_value());
  // A cut at 1 leaves p[0] alone in its run. It becomes a segment from the point to itself, so the
  // point is not lost.
  EXPECT_EQ(*s, (std::vector<PathSegment>{{p[0], p[0]}, {p[1], p[2]}, {p[2], p[3]}, {p[3], p[4]}}));
  // Cuts at the start, at the end or twice in one place make empty runs, which add nothing, so all
  // 4 segments remain.
  s = segments_between_cuts(p, {0, 0, 5});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->size(), 4u);
  EXPECT_TRUE(segments_between_cuts({}, {})->empty());
  // Cuts the caller got wrong are refused rather than read past the path.
  EXPECT_FALSE(segments_between_cuts(p, {6}).has_value());
  // Cuts may repeat but must not go down.
  EXPECT_FALSE(segments_between_cuts(p, {3, 2}).has_value());
}

TEST(ParamHelpers, ParseFourNumbers) {
  EXPECT_EQ(parse_four_numbers(" 0.1, 0.2 ,0.3,0.4 "),
            (std::array<float, 4>{0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_FALSE(parse_four_numbers("1,2,3").has_value());
  EXPECT_FALSE(parse_four_numbers("1,2,3,4,5").has_value());
  EXPECT_FALSE(parse_four_numbers("1,2,inf,4").has_value());
  EXPECT_FALSE(parse_four_numbers("1,2,x,4").has_value());
  // An empty part is refused here, whereas read_point_color_values skips it.
  EXPECT_FALSE(parse_four_numbers("1,2,,4").has_value());
}

// Values are clamped to 0 to 1, scaled by 255 and rounded: 0.5 gives 127.5 and so 128. NaN becomes
// 0.
TEST(ParamHelpers, RgbToBytes) {
  EXPECT_EQ(rgb_f32_to_u8({{0.5f, 1.2f, -3.0f}, {NAN, 1.0f, 0.0f}}),
            (std::vector<std::uint8_t>{128, 255, 0, 0, 255, 0}));
}

}  // namespace
}  // namespace trevanoke::model
