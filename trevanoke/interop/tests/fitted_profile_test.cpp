// Fitted profiles: the base85 text, the "v1:" round trip with every check of the reader, the
// content UUID and the matrix builders.
#include <gtest/gtest.h>

#include "trevanoke/interop/fitted_profile.h"
#include "trevanoke/interop/table_text.h"
#include "trevanoke/model/builtin_profiles.h"

namespace trevanoke::interop {
namespace {

// Builds a camera look from a made-up fit over the built-in standard profile, writes it as text
// and reads it back, then spoils one thing at a time and expects the message for it. canon_photo
// and a_fit return fresh values, so a test may change its own copy without touching another test.
// The photo counts on both sides: the base profile is made for it, and the reader compares the
// decoded look with it.
model::PhotoDetails canon_photo() {
  model::PhotoDetails p;
  p.make = "Canon";
  p.model = "EOS 30D";
  p.color.xyz_to_camera = {0.6257f, -0.0303f, -0.1000f, -0.7880f, 1.5621f,
                           0.2396f, -0.1714f, 0.1904f,  0.7046f};
  p.color.as_shot = {2.0f, 1.0f, 1.5f};
  return p;
}

// The builder accepts a table of 4608 entries; Builders takes one away and expects a refusal.
CameraLookFit a_fit() {
  CameraLookFit fit;
  fit.table.assign(4608, model::HsvEntry{1.0f, 1.1f, 0.95f});
  fit.curve = model::identity_sampled_curve();
  fit.camera_look = "Standard";
  return fit;
}

// Bytes are read as a little-endian number and its base-85 digits are written lowest first, from
// 0-9, a-z, A-Z and then signs: {1, 0, 0, 0} is 1, hence "10000". The bytes of "abc" make 6513249,
// whose digits 39, 41, 51 and 10 give "DFPa", so three bytes take only four characters.
TEST(FittedProfile, Base85OfTheTellingBytes) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(encode_base85(abc), "DFPa");
  const uint8_t one[] = {1, 0, 0, 0};
  EXPECT_EQ(encode_base85(one), "10000");
  const uint8_t ff[] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(encode_base85(ff), "0cSn%");
}

TEST(FittedProfile, LookRoundTripsAndRefusesChanges) {
  const model::PhotoDetails photo = canon_photo();
  auto base = model::builtin_standard_profile(photo);
  ASSERT_TRUE(base.has_value());
  auto look = build_fitted_camera_look(*base, a_fit());
  ASSERT_TRUE(look.has_value()) << look.error().message;
  EXPECT_EQ(look->name, "Camera Look (fitted)");
  EXPECT_EQ(look->enhanced->uuid, fitted_profile_uuid(*look));
  EXPECT_EQ(look->enhanced->uuid.size(), 32u);
  const std::string text = encode_fitted_profile(*look);
  ASSERT_TRUE(text.starts_with("v1:"));
  auto back = decode_fitted_profile(text, photo);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_TRUE(model::camera_profile_eq(*back, *look));

  // The UUID in lower case still matches; an edit after fitting does not.
  model::CameraProfile lower = *look;
  for (char& c : lower.enhanced->uuid) c = static_cast<char>(std::tolower(c));
  EXPECT_TRUE(decode_fitted_profile(encode_fitted_profile(lower), photo).has_value());
  model::CameraProfile edited = *look;
  // The encoder writes the UUID it finds and does not renew it, so the old one travels with the
  // new exposure and the reader notices.
  edited.exposure = 0.5f;
  EXPECT_EQ(decode_fitted_profile(encode_fitted_profile(edited), photo).error().message,
            "The fitted profile does not match its UUID");
  model::CameraProfile long_name = *look;
  long_name.enhanced->camera_look = std::string(65, 'x');
  // Renewed after the change, so that the refusal comes from the 65-character name and not from a
  // stale UUID.
  long_name.enhanced->uuid = fitted_profile_uuid(long_name);
  EXPECT_EQ(decode_fitted_profile(encode_fitted_profile(long_name), photo).error().message,
            "Invalid fitted profile");
  CameraLookFit long_fit = a_fit();
  long_fit.camera_look = std::string(65, 'x');
  // The builder drops a name of 65 characters and still succeeds, whereas the reader refuses a
  // profile that carries one.
  EXPECT_FALSE(build_fitted_camera_look(*base, long_fit)->enhanced->camera_look.has_value());

  model::PhotoDetails other = photo;
  other.model = "EOS 5D";
  EXPECT_TRUE(decode_fitted_profile(text, other).error().message.starts_with("Profile belongs to"));
}

TEST(FittedProfile, ReaderChecksInOrder) {
  const model::PhotoDetails photo = canon_photo();
  // The prefix is matched exactly, with its colon and in lower case.
  for (const char* t : {"", "v1", "V1:abc", "v2:abc"})
    EXPECT_EQ(decode_fitted_profile(t, photo).error().message, "Unknown fitted profile version");
  // 2,097,153 characters after the prefix are one more than 2 MiB.
  EXPECT_EQ(decode_fitted_profile("v1:" + std::string(2'097'153, '0'), photo).error().message,
            "Fitted profile too large");
  // The second limit counts the bytes before they become text: 1,048,577 is 1 MiB plus one.
  const std::string big(1'048'577, ' ');
  const std::string big_text =
      "v1:" +
      encode_table_text(std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
  EXPECT_EQ(decode_fitted_profile(big_text, photo).error().message, "Fitted profile too large");

  // A matrix profile can be built and encoded, but the reader takes only profiles with a look.
  auto matrix = build_fitted_matrix_profile(photo, model::kProPhotoToXyzD50);
  ASSERT_TRUE(matrix.has_value()) << matrix.error().message;
  EXPECT_EQ(decode_fitted_profile(encode_fitted_profile(*matrix), photo).error().message,
            "The fitted profile has no look");
  auto base = model::builtin_standard_profile(photo);
  auto look = build_fitted_camera_look(*base, a_fit());
  model::CameraProfile renamed = *look;
  // The UUID is left as it was, yet the message expected is the one about the name.
  renamed.name = "Something";
  EXPECT_EQ(decode_fitted_profile(encode_fitted_profile(renamed), photo).error().message,
            "Not a fitted camera look");
  // Damaged texts fail with the table text's own errors.
  std::string text = encode_fitted_profile(*look);
  text[text.size() / 2] = '~';
  EXPECT_FALSE(decode_fitted_profile(text, photo).has_value());
  EXPECT_FALSE(decode_fitted_profile(text.substr(0, 40), photo).has_value());
}

TEST(FittedProfile, Builders) {
  model::PhotoDetails photo = canon_photo();
  auto color = model::builtin_color_profile(photo);
  ASSERT_TRUE(color.has_value());
  EXPECT_EQ(build_fitted_camera_look(*color, a_fit()).error().message,
            "A fitted look needs a base profile");
  CameraLookFit short_fit = a_fit();
  // Leaves 4607 entries.
  short_fit.table.pop_back();
  EXPECT_EQ(
      build_fitted_camera_look(*model::builtin_standard_profile(photo), short_fit).error().message,
      "Invalid fitted look size");
  // The second row is twice the first, so the determinant is 0 and there is no inverse.
  EXPECT_EQ(invert_fit_matrix({1, 2, 3, 2, 4, 6, 0, 0, 1}).error().message, "Singular matrix");
  photo.color.as_shot[0] = 0.0f;
  EXPECT_EQ(build_fitted_matrix_profile(photo, model::kProPhotoToXyzD50).error().message,
            "Invalid as-shot white balance");

  // A fresh photo is needed here, because the local one now has a zero in its white balance.
  auto base = model::builtin_standard_profile(canon_photo());
  // Factors of 1 must leave the nine values of forward1 unchanged to within 1e-5.
  const model::CameraProfile same = fitted_look_colour_helper(*base, {1, 1, 1});
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(same.forward1[i], base->forward1[i], 1e-5f);
}

}  // namespace
}  // namespace trevanoke::interop
