/*
 * Checks the exact message the profile and look validators give when a valid record is changed,
 * along with record equality, the RGB look constructor and the order of visited fields. A
 * validation case starts from a freshly built valid record, applies its lambda and compares the
 * text, with an empty string standing for success. The builders must therefore stay valid
 * themselves, or their own error would replace the one under test. Where a record breaks two
 * rules, the expected message pins which check runs first.
 */
#include "trevanoke/model/camera_profile.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace trevanoke::model {
namespace {

// NaN compares false with any number, so a check of the form "refuse if above the limit" would let
// it pass; cases using it prove that it is refused.
const float kNan = std::numeric_limits<float>::quiet_NaN();

// Leaves color2, the tables and the enhanced look at their defaults, so a case that needs one must
// add it before editing it.
CameraProfile valid_profile() {
  CameraProfile p;
  p.name = "Adobe Standard";
  p.camera = "Canon EOS 30D";
  p.color1 = Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1};
  p.forward1 = {0.5f, 0.3f, 0.1f, 0.2f, 0.7f, 0.1f, 0.0f, 0.1f, 0.8f};
  p.forward2 = p.forward1;
  p.kelvin1 = 2856;
  p.kelvin2 = 6504;
  p.tone = {{0, 0}, {1, 1}};
  return p;
}

// The data length must equal the product of the dimensions, here 1 * 2 * 1 = 2 entries. Changing
// one without the other yields the length error.
Table valid_table() {
  Table t;
  t.dims = {1, 2, 1};
  t.data.assign(2, HsvEntry{});
  return t;
}

// The UUID has 32 hex digits in both lower and upper case, so look_ok also shows that either case
// is accepted.
Enhanced valid_look() {
  Enhanced e;
  e.uuid = "0123456789abcdef0123456789ABCDEF";
  e.base_name = "Adobe Standard";
  e.table = valid_table();
  return e;
}

// The change works on a local record, so no case can affect another. The error is read only when
// the result tests false.
std::string message_after(const std::function<void(CameraProfile&)>& change) {
  CameraProfile p = valid_profile();
  change(p);
  auto s = validate_camera_profile(p);
  return s ? std::string() : s.error().message;
}

// The name becomes the test's suffix in GoogleTest, so it must be unique and use only letters,
// digits and underscores. An empty message means the changed profile must pass.
struct Case {
  const char* name;
  std::function<void(CameraProfile&)> change;
  const char* message;
};
class CameraProfileCases : public ::testing::TestWithParam<Case> {};
TEST_P(CameraProfileCases, Message) {
  // The left side is a std::string, so this compares text and not the address held in message.
  EXPECT_EQ(message_after(GetParam().change), GetParam().message);
}

// Limits come in pairs around the edge: a name of 1023 characters passes and 1024 fails, a matrix
// entry of 9.99 passes and 10 fails. The singular case has determinant 1e-8, which shows that the
// color matrix test uses a tolerance instead of comparing with zero; an all-zero forward matrix is
// still accepted.
INSTANTIATE_TEST_SUITE_P(
    Checks, CameraProfileCases,
    ::testing::Values(
        Case{"valid", [](CameraProfile&) {}, ""},
        Case{"name_1023", [](CameraProfile& p) { p.name = std::string(1023, 'a'); }, ""},
        Case{"name_1024", [](CameraProfile& p) { p.name = std::string(1024, 'a'); },
             "Invalid profile identity"},
        Case{"empty_camera", [](CameraProfile& p) { p.camera.clear(); },
             "Invalid profile identity"},
        Case{"kelvin_1500",
             [](CameraProfile& p) {
               p.kelvin1 = 1500;
               p.kelvin2 = 25000;
             },
             ""},
        Case{"kelvin_low", [](CameraProfile& p) { p.kelvin1 = 1499.9f; },
             "Unsupported profile illuminant"},
        Case{"matrix_999", [](CameraProfile& p) { p.forward2[4] = 9.99f; }, ""},
        Case{"matrix_10", [](CameraProfile& p) { p.forward1[0] = 10; }, "Invalid profile matrix"},
        Case{"matrix_minus_10", [](CameraProfile& p) { (*p.color1)[3] = -10; },
             "Invalid profile matrix"},
        Case{"matrix_nan", [](CameraProfile& p) { p.forward1[8] = kNan; },
             "Invalid profile matrix"},
        Case{"color2_alone_bad",
             [](CameraProfile& p) {
               // Copy before the reset: the other order would leave color2 empty and the write
               // below would dereference it. The profile breaks two rules, and the expected
               // message shows that the entry range is checked before the need for a first matrix.
               p.color2 = p.color1;
               (*p.color2)[0] = 12;
               p.color1.reset();
             },
             "Invalid profile matrix"},
        Case{"color2_alone",
             [](CameraProfile& p) {
               p.color2 = p.color1;
               p.color1.reset();
             },
             "Second color matrix requires the first"},
        Case{"singular",
             [](CameraProfile& p) { p.color1 = Matrix3{1e-8f, 0, 0, 0, 1, 0, 0, 0, 1}; },
             "Singular profile color matrix"},
        Case{"singular_forward_ok", [](CameraProfile& p) { p.forward1 = Matrix3{}; }, ""},
        Case{"exposure_5", [](CameraProfile& p) { p.exposure = -5; }, ""},
        Case{"exposure_501", [](CameraProfile& p) { p.exposure = 5.01f; },
             "Invalid profile exposure"},
        Case{"table_111",
             [](CameraProfile& p) {
               // One entry matches 1 * 1 * 1, so only the dimensions themselves can be at fault.
               p.hue1 = Table{{1, 1, 1}, {HsvEntry{}}, false};
             },
             "Invalid profile table dimensions"},
        Case{"table_257",
             [](CameraProfile& p) {
               // The data is empty although 257 * 2 * 1 needs 514 entries, so the dimensions must
               // be checked before the length.
               p.look = Table{{257, 2, 1}, {}, false};
             },
             "Invalid profile table dimensions"},
        Case{"table_length",
             [](CameraProfile& p) {
               p.hue1 = valid_table();
               p.hue1->data.pop_back();
             },
             "Invalid profile table length"},
        Case{"hue_360",
             [](CameraProfile& p) {
               p.hue1 = valid_table();
               p.hue1->data[0].hue_shift = 360;
             },
             ""},
        Case{"hue_3605",
             [](CameraProfile& p) {
               p.hue1 = valid_table();
               p.hue1->data[0].hue_shift = 360.5f;
             },
             "Invalid profile table value"},
        Case{"sat_negative",
             [](CameraProfile& p) {
               // The bad value sits in the last entry, so a check that looked only at the first
               // would miss it.
               p.hue1 = valid_table();
               p.hue1->data[1].saturation_scale = -0.1f;
             },
             "Invalid profile table value"},
        Case{"srgb_differs",
             [](CameraProfile& p) {
               p.hue1 = valid_table();
               p.hue2 = valid_table();
               p.hue2->srgb = true;
             },
             "Inconsistent profile tables"},
        Case{"look_other_dims",
             [](CameraProfile& p) {
               // The hue tables must agree with each other, but the look table may have its own
               // size: 2 * 2 * 1 = 4 entries against their 2.
               p.hue1 = valid_table();
               p.hue2 = valid_table();
               p.look = Table{{2, 2, 1}, std::vector<HsvEntry>(4), false};
             },
             ""},
        Case{"tone_one_point",
             [](CameraProfile& p) {
               p.tone = {{0, 0}};
             },
             "Invalid profile tone curve"},
        Case{"tone_equal_inputs",
             [](CameraProfile& p) {
               // Inputs must strictly rise, so 0 followed by 0 is refused even though the outputs
               // rise.
               p.tone = {{0, 0}, {0, 1}};
             },
             "Invalid profile tone curve"},
        Case{"tone_flat_ok",
             [](CameraProfile& p) {
               // Outputs may stay level, unlike inputs; the next case shows that a drop from 0.6
               // to 0.5 is refused.
               p.tone = {{0, 0.5f}, {1, 0.5f}};
             },
             ""},
        Case{"tone_falls",
             [](CameraProfile& p) {
               p.tone = {{0, 0.6f}, {1, 0.5f}};
             },
             "Invalid profile tone curve"},
        Case{"look_no_base",
             [](CameraProfile& p) {
               p.enhanced = valid_look();
               p.enhanced->base_name.clear();
             },
             "Missing look base profile"},
        Case{"look_ok", [](CameraProfile& p) { p.enhanced = valid_look(); }, ""},
        Case{"look_first",
             [](CameraProfile& p) {
               // Pins the order: the look's UUID error is reported ahead of anything about the
               // cleared profile name.
               p.enhanced = valid_look();
               p.enhanced->uuid = "x";
               p.name.clear();
             },
             "Invalid look UUID"}),
    [](const auto& test) { return std::string(test.param.name); });

Vignette bad_vignette(std::uint8_t style) {
  Vignette v;
  v.style = style;
  return v;
}

RgbTable amount_table() {
  RgbTable t;
  t.min_amount = 0;
  t.max_amount = 1.5f;
  return t;
}

// Calls the look validator directly, so no profile field can influence the message.
std::string look_message(const std::function<void(Enhanced&)>& change) {
  Enhanced e = valid_look();
  change(e);
  auto s = validate_enhanced_look(e);
  return s ? std::string() : s.error().message;
}

TEST(EnhancedLook, Checks) {
  EXPECT_EQ(look_message([](Enhanced& e) { e.uuid.pop_back(); }), "Invalid look UUID");
  EXPECT_EQ(look_message([](Enhanced& e) { e.uuid[3] = 'g'; }), "Invalid look UUID");
  EXPECT_EQ(look_message([](Enhanced& e) { e.highlights = 1; }), "");
  EXPECT_EQ(look_message([](Enhanced& e) { e.highlights = 1.5f; }),
            "Invalid profile tone adjustment");
  EXPECT_EQ(look_message([](Enhanced& e) { e.table.reset(); }), "Look has no table");
  auto table = std::make_shared<const RgbTable>(amount_table());
  EXPECT_EQ(look_message([&](Enhanced& e) {
              e.table.reset();
              e.rgb = make_rgb_look(table, 2);
            }),
            "");
  EXPECT_EQ(look_message([&](Enhanced& e) { e.rgb = make_rgb_look(table, 2.01f); }),
            "Invalid RGB table amount");
  // Filled in directly instead of through make_rgb_look. The HSV table is still present, so a look
  // may carry both kinds.
  EXPECT_EQ(look_message([&](Enhanced& e) { e.rgb = RgbLook{table, 1, 4}; }), "");
  EXPECT_EQ(look_message([](Enhanced& e) { e.amount = AmountRange{0, 2}; }), "");
  EXPECT_EQ(look_message([](Enhanced& e) {
              e.amount = AmountRange{0, 0.9f};
            }),
            "Invalid look amount bounds");
  EXPECT_EQ(look_message([](Enhanced& e) { e.curve[100] = 1.0001f; }), "Invalid look curve");
  // Negative zero compares equal to zero, so it lies inside the curve's range.
  EXPECT_EQ(look_message([](Enhanced& e) { e.curve[0] = -0.0f; }), "");
  EXPECT_EQ(
      look_message([](Enhanced& e) {
        // The optional must be filled before an element is written. The NaN goes into the third
        // channel, so all three have to be scanned.
        e.channels = {identity_sampled_curve(), identity_sampled_curve(), identity_sampled_curve()};
        (*e.channels)[2][5] = kNan;
      }),
      "Invalid look curve");
  EXPECT_EQ(look_message([](Enhanced& e) {
              e.settings.splits = {0.25f, 0.25f, 0.75f};
            }),
            "Invalid profile parametric splits");
  // Look settings accept a wider exposure than the profile's own field, where 5.01 is already
  // refused.
  EXPECT_EQ(look_message([](Enhanced& e) { e.settings.exposure = 10; }), "");
  EXPECT_EQ(look_message([](Enhanced& e) { e.settings.exposure = 10.5f; }),
            "Invalid profile settings");
  EXPECT_EQ(look_message([](Enhanced& e) { e.settings.hsl[4][1] = 2.5f; }),
            "Invalid profile settings");
  EXPECT_EQ(look_message([](Enhanced& e) { e.settings.vignette = bad_vignette(0); }),
            "Invalid profile vignette");
  EXPECT_EQ(look_message([](Enhanced& e) {
              e.settings.toning = Toning{{0.5f, 1.5f}, {0, 0}, 0};
            }),
            "Invalid profile split toning");
  // The settings check comes before the UUID check.
  EXPECT_EQ(look_message([](Enhanced& e) {
              e.settings.vignette = bad_vignette(4);
              e.uuid = "bad";
            }),
            "Invalid profile vignette");
}

TEST(CameraProfileRecord, EqualityAndRgbLook) {
  EXPECT_TRUE(camera_profile_eq(valid_profile(), valid_profile()));
  CameraProfile a = valid_profile();
  CameraProfile b = valid_profile();
  // NaN is unequal to itself, so two profiles with the same NaN differ: fields are compared by
  // value, not by their bytes.
  a.exposure = kNan;
  b.exposure = kNan;
  EXPECT_FALSE(camera_profile_eq(a, b));
  // Starts again from a valid record, so that the enhanced look, not the leftover NaN, causes the
  // difference.
  b = valid_profile();
  b.enhanced = valid_look();
  EXPECT_FALSE(camera_profile_eq(valid_profile(), b));
  auto table = std::make_shared<const RgbTable>(amount_table());
  const RgbLook look = make_rgb_look(table, 2);
  // The requested amount of 2 is kept as look_amount, while amount comes out at 1.5, the table's
  // max_amount.
  EXPECT_EQ(look.look_amount, 2.0f);
  EXPECT_EQ(look.amount, 1.5f);
  // The second table is a separate allocation with equal contents, so equality must follow the
  // pointer instead of comparing addresses.
  EXPECT_EQ(look, make_rgb_look(std::make_shared<const RgbTable>(*table), 2));
  EXPECT_EQ(identity_sampled_curve().size(), kSampledCurveSize);
  EXPECT_EQ(identity_sampled_curve()[4096], 1.0f);
}

TEST(CameraProfileRecord, FieldListInKeyOrder) {
  std::vector<std::string> keys;
  valid_profile().visit_fields([&](const char* key, const auto&) { keys.emplace_back(key); });
  // An assertion that stops the test, because the indexes below, up to 18, would run past a
  // shorter list.
  ASSERT_EQ(keys.size(), 19u);
  EXPECT_EQ(keys[0], "name");
  EXPECT_EQ(keys[3], "enhanced");
  EXPECT_EQ(keys[6], "matrix_calibration_signature");
  EXPECT_EQ(keys[18], "dynamic_range");
  std::vector<std::string> look_keys;
  valid_look().visit_fields([&](const char* key, const auto&) { look_keys.emplace_back(key); });
  ASSERT_EQ(look_keys.size(), 15u);
  EXPECT_EQ(look_keys.back(), "settings");
}

}  // namespace
}  // namespace trevanoke::model
