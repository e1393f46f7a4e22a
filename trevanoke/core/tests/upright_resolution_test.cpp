// Upright through the facade: applying XMP settings with a decoded photo brings the recipe's
// Upright corrections up to date on the decoded Canon EOS 30D raw and reports the result code;
// without a decoded photo, or on a reduced copy, nothing is measured.
#include "trevanoke/core/upright_resolution.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "trevanoke/core/recipe_ops.h"
#include "trevanoke/core/tests/photo_fixture.h"
#include "trevanoke/interop/xmp_sidecar.h"

namespace trevanoke::core {
namespace {

using testing::crs_packet;
using testing::Photo;
using testing::photo_at;

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

const Photo& raw_photo() {
  static const Photo p = photo_at(kRaw, true);
  return p;
}

// A preset (not a photo's own sidecar) may ask for an Upright mode without stored corrections.
XmpRecipe applied_preset(std::string_view attributes, const DecodedPhoto* decoded) {
  auto settings = interop::read_xmp_sidecar("Upright.xmp", crs_packet(attributes), false);
  EXPECT_TRUE(settings) << settings.error().message;
  auto r = apply_xmp_settings(*raw_photo().opened, raw_photo().start, *settings, decoded);
  EXPECT_TRUE(r) << r.error().alternate();
  return r ? std::move(*r) : XmpRecipe{};
}

TEST(FacadeUpright, XmpSettingsWithADecodedPhotoAreBroughtUpToDate) {
  if (!raw_photo().opened) GTEST_SKIP() << "rawtran-doc is not installed";
  const XmpRecipe measured =
      applied_preset(R"(crs:PerspectiveUpright="4")", raw_photo().decoded.get());
  EXPECT_EQ(measured.upright_result, std::optional<std::uint8_t>(255));
  EXPECT_EQ(measured.recipe.upright.mode, model::UprightMode::kVertical);
  EXPECT_EQ(measured.recipe.upright.corrections.size(), 5u);
  EXPECT_TRUE(model::validate_upright(measured.recipe.upright));

  const XmpRecipe unmeasured = applied_preset(R"(crs:PerspectiveUpright="4")", nullptr);
  EXPECT_FALSE(unmeasured.upright_result.has_value());
  EXPECT_TRUE(unmeasured.recipe.upright.corrections.empty());

  // The facade call the export uses: a stored correction is not measured again.
  model::Recipe again = measured.recipe;
  EXPECT_EQ(resolve_upright(again, *raw_photo().decoded), 255);
  EXPECT_EQ(again, measured.recipe);
}

TEST(FacadeUpright, OnlyAFastSmallerDevelopIsAReducedCopy) {
  const auto decoded_of = [](bool fast, std::uint32_t w, std::uint32_t full) {
    auto developed = std::make_shared<decode::DevelopedPhoto>();
    developed->description.image_size = {full, full};
    if (w > 0) developed->image.pixels = decode::PixelStore(base::Image3F::create(w, w).value());
    developed->image.fast = fast;
    DecodedPhoto d;
    d.photo = developed;
    return d;
  };
  EXPECT_TRUE(is_reduced_decode(decoded_of(true, 50, 100)));
  EXPECT_FALSE(is_reduced_decode(decoded_of(false, 50, 100)));
  EXPECT_FALSE(is_reduced_decode(decoded_of(true, 100, 100)));
  EXPECT_FALSE(is_reduced_decode(decoded_of(true, 0, 100)));
  EXPECT_FALSE(is_reduced_decode(DecodedPhoto{}));
  // A decode without a photo changes nothing.
  model::Recipe r;
  r.upright.mode = model::UprightMode::kAuto;
  EXPECT_EQ(resolve_upright(r, DecodedPhoto{}), 255);
  EXPECT_TRUE(r.upright.corrections.empty());
}

}  // namespace
}  // namespace trevanoke::core
