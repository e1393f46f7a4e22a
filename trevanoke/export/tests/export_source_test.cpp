// The source of an export render: a photo developed in full is used as it is, one developed for
// preview is developed again in full from the real raw, and AI Denoise runs only when the edit
// asks for it and a denoiser is given, with the source identified.
#include <gtest/gtest.h>

#include "trevanoke/decode/develop.h"
#include "trevanoke/export/export_source.h"

namespace trevanoke::exports {
namespace {

constexpr const char* kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";

class FailingDenoiser final : public Denoiser {
 public:
  mutable int calls = 0;
  base::Result<SharedDevelopment> denoise(const std::filesystem::path&,
                                          const std::optional<decode::FileFingerprint>&,
                                          const SharedDevelopment&,
                                          const base::CancelFlag*) const override {
    ++calls;
    return base::fail(base::ErrorKind::kUnsupported, "The edit has AI Denoise off");
  }
};

TEST(ExportSource, APreviewDevelopmentIsDevelopedAgainInFull) {
  if (!std::filesystem::exists(kRaw)) GTEST_SKIP() << "rawtran-doc is not installed";
  const decode::PhotoOpenServices services;
  auto opened = decode::open_raw_photo_with_lens(kRaw, services);
  ASSERT_TRUE(opened);
  auto quick = decode::develop_raw_photo(std::move(*opened), false, nullptr);
  ASSERT_TRUE(quick);
  ASSERT_TRUE(quick->image.fast);
  const SharedDevelopment preview =
      std::make_shared<const decode::DevelopedPhoto>(std::move(*quick));
  auto full = reload_full_source_for_export(preview, kRaw, services, nullptr, nullptr);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_FALSE((*full)->image.fast);
  EXPECT_GT((*full)->image.width, preview->image.width);
  // A full development is the very same photo, the file untouched.
  auto same = reload_full_source_for_export(*full, "/nonexistent.cr2", services, nullptr, nullptr);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), full->get());
  EXPECT_FALSE(
      reload_full_source_for_export(preview, "/nonexistent.cr2", services, nullptr, nullptr));
}

TEST(ExportSource, AiDenoiseRunsOnlyWhenAskedAndIdentified) {
  FailingDenoiser denoiser;
  model::Recipe recipe;
  const decode::FileFingerprint fingerprint{};
  auto off = ai_denoise_for_export(recipe, kRaw, fingerprint, &denoiser, nullptr, nullptr);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->has_value());
  recipe.ai_denoise.enabled = true;
  recipe.ai_denoise.amount = 0;
  EXPECT_FALSE(
      ai_denoise_for_export(recipe, kRaw, fingerprint, &denoiser, nullptr, nullptr)->has_value());
  EXPECT_EQ(denoiser.calls, 0);
  recipe.ai_denoise.amount = 50;
  auto unidentified =
      ai_denoise_for_export(recipe, kRaw, std::nullopt, &denoiser, nullptr, nullptr);
  ASSERT_FALSE(unidentified);
  EXPECT_EQ(unidentified.error().message, kUnidentifiedSource);
  auto failed = ai_denoise_for_export(recipe, kRaw, fingerprint, &denoiser, nullptr, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "The edit has AI Denoise off");
  EXPECT_EQ(denoiser.calls, 1);
}

}  // namespace
}  // namespace trevanoke::exports
