// The export option checks in their order, and the AI Denoise gate.
#include <gtest/gtest.h>

#include "trevanoke/core/export_checks.h"

namespace trevanoke::core {
namespace {

TEST(ExportChecks, OptionsAreCheckedInOrder) {
  struct Case {
    ExportOptions options;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {{.quality = 0}, "Quality must be 1–100"},
      {{.quality = 101}, "Quality must be 1–100"},
      {{.quality = 1}, std::nullopt},
      {{.quality = 100}, std::nullopt},
      {{.file_size_limit = 0u}, "A file size limit must be 1–1000000 K"},
      {{.file_size_limit = 1'000'000u}, std::nullopt},
      {{.long_edge = 0u, .resolution = 0},
       "A long edge must be above 0 pixels; None exports the full size"},
      {{.resolution = 10000}, std::nullopt},
      {{.resolution = 10001}, "The resolution must be 1–10000 pixels per inch"},
  };
  for (const Case& c : cases) {
    auto r = validate_export_options(c.options);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), *c.error);
      EXPECT_EQ(r.error().kind, ErrorKind::of(ErrorKind::kInvalid));
    } else {
      EXPECT_TRUE(r) << r.error().display();
    }
  }
}

TEST(ExportChecks, AiDenoiseGate) {
  model::Recipe r = model::default_recipe();
  r.ai_denoise.enabled = true;
  r.ai_denoise.amount = 0.0f;
  auto off = check_ai_denoise(r);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off->note, kAiDenoiseOff);
  r.ai_denoise.amount = 0.5f;
  auto on = check_ai_denoise(r);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().kind, ErrorKind::of(ErrorKind::kUnsupported));
  EXPECT_EQ(on.error().display(), kNoAiDenoise);
  EXPECT_EQ(export_not_available().kind, ErrorKind::of(ErrorKind::kUnsupported));
}

}  // namespace
}  // namespace trevanoke::core
