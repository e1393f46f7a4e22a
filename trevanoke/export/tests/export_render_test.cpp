// The export GPU state and the eligibility and size rules of export renders: the mode, the
// CPU-only state counting every export under reason 0, the panic guard, the scope errors' verdict
// and the recipe rules. (Exports on the device are export_gpu_test.cpp's.)
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "trevanoke/export/export_render.h"
#include "trevanoke/model/camera_profile.h"

namespace trevanoke::exports {
namespace {

// A value that trims to 0 turns the GPU off, whatever the configuration. A CPU-only configuration
// gives way only to the exact value 1 with a true third argument: "01" with it, and "1" without
// it, both stay off with the configured text. With no such configuration, an unrelated value or
// none leaves the GPU enabled with an empty text.
TEST(ExportGpuMode, EnvironmentValueAndConfiguration) {
  struct Case {
    bool cpu_only;
    std::optional<std::string_view> value;
    bool one;
    bool enabled;
    std::string_view text;
  };
  for (const Case& c :
       {Case{true, " 0 ", false, false, "Disabled by TREVANOKE_EXPORT_GPU=0"},
        Case{false, "0", false, false, "Disabled by TREVANOKE_EXPORT_GPU=0"},
        Case{true, "1", true, true, ""},
        Case{true, "1", false, false, "Configured for CPU-only export"},
        Case{true, "01", true, false, "Configured for CPU-only export"},
        Case{false, "anything", false, true, ""}, Case{false, std::nullopt, false, true, ""}}) {
    const ExportGpuMode m = export_gpu_mode(c.cpu_only, c.value, c.one);
    EXPECT_EQ(m.enabled, c.enabled) << c.value.value_or("none");
    EXPECT_EQ(m.text, c.text);
  }
}

TEST(ExportGpuState, CountsAndReasons) {
  auto gpu = ExportGpu::cpu_only();
  ExportGpuStatus s = gpu->status();
  EXPECT_TRUE(s.configured_off);
  EXPECT_FALSE(s.untried);
  EXPECT_EQ(s.reason_text, "Configured for CPU-only export");
  // The slot is reached through a callback. It is disabled from the start here, matching a status
  // that is configured off and not untried.
  gpu->with_device_slot(
      [](ExportDeviceSlot& slot) { EXPECT_EQ(slot.state, DeviceSlotState::kDisabled); });
  // Counts are kept per reason: the second 2 raises the existing entry instead of adding another,
  // so 2, 4, 2 becomes {2, 2}, {4, 1}. The vector comparison also fixes the order of the entries.
  gpu->with_status([](ExportGpuStatus& st) {
    count_export_fallback(st, 2);
    count_export_fallback(st, 4);
    count_export_fallback(st, 2);
  });
  EXPECT_EQ(gpu->status().fallback_counts,
            (std::vector<std::pair<uint8_t, uint64_t>>{{2, 2}, {4, 1}}));

  engine::ExportDeviceFaults faults;
  EXPECT_FALSE(export_gpu_error(faults));
  faults.errored = 1;
  EXPECT_EQ(export_gpu_error(faults)->reason, 5);
  EXPECT_EQ(export_gpu_error(faults)->text, "Uncaptured GPU export error");
  // The earlier errored flag is still set, so both faults are present and the reason must move
  // from 5 to 6.
  faults.lost = 1;
  EXPECT_EQ(export_gpu_error(faults)->reason, 6);  // the loss wins
}

// The guard acts in its destructor, so each block ends its life before the status is read.
// Disarmed, it leaves the state untried; still armed, it disables the slot and records reason 5
// with the panic text.
TEST(ExportGpuState, ThePanicGuardTurnsGpuExportOff) {
  ExportGpu gpu(ExportGpuMode{true, {}});
  {
    // The lock is declared before the guard and therefore destroyed after it, so the guard's
    // destructor changes the slot with the mutex still held.
    std::lock_guard lock(gpu.slot_mutex());
    ExportPanicGuard disarmed(gpu.slot(), gpu);
    disarmed.disarm();
  }
  EXPECT_TRUE(gpu.status().untried);
  {
    std::lock_guard lock(gpu.slot_mutex());
    ExportPanicGuard armed(gpu.slot(), gpu);
  }
  const ExportGpuStatus s = gpu.status();
  EXPECT_FALSE(s.untried || s.device_active);
  EXPECT_EQ(s.reason, 5);
  EXPECT_EQ(s.reason_text, kGpuExportPanicked);
  gpu.with_device_slot(
      [](ExportDeviceSlot& slot) { EXPECT_EQ(slot.state, DeviceSlotState::kDisabled); });
}

TEST(ExportGpuPass, ScopeErrorsPutOutOfMemoryFirstThenValidation) {
  const base::Error oom(base::ErrorKind::kTooLarge, "Out of Memory");
  const base::Error internal(base::ErrorKind::kOther, "internal");
  const base::Error validation(base::ErrorKind::kInvalid, "validation");
  EXPECT_FALSE(classify_scope_errors(std::nullopt, std::nullopt, std::nullopt));
  // The arguments are the out-of-memory, internal and validation errors, in that order. Memory
  // exhaustion decides the kind even with a validation error beside it.
  auto f = classify_scope_errors(oom, std::nullopt, validation);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, ExportGpuFailure::Kind::kOutOfMemory);
  EXPECT_EQ(f->text, "Out of Memory");
  // Validation is the last argument but outranks internal: with both given, its text is the one
  // reported. The internal text appears only when it stands alone.
  f = classify_scope_errors(std::nullopt, internal, validation);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, ExportGpuFailure::Kind::kDeviceFailed);
  EXPECT_EQ(f->reason, 5);
  EXPECT_EQ(f->text, "validation");
  EXPECT_EQ(classify_scope_errors(std::nullopt, internal, std::nullopt)->text, "internal");
}

TEST(GpuExportEligible, RecipeRules) {
  model::Recipe r;
  EXPECT_EQ(gpu_export_eligible(r), "Recipe is not supported by GPU develop");  // no profile
  auto profile = std::make_shared<model::CameraProfile>();
  r.profile = profile;
  EXPECT_EQ(gpu_export_eligible(r), std::nullopt);
  r.hdr.enabled = true;
  EXPECT_EQ(gpu_export_eligible(r), "Recipe is not supported by GPU develop");
  r.hdr.enabled = false;

  model::MaskGroup range;
  range.components.push_back(model::MaskComponent{});
  range.components.back().shape = model::MaskShape::ColorRange{};
  range.adjust.exposure = 1;
  model::MaskGroup dehaze;
  dehaze.components.push_back(model::MaskComponent{});
  dehaze.adjust.dehaze = 0.5f;
  // The copy keeps the component and clears dehaze, leaving texture as its single adjustment. That
  // makes it a group that is active yet accepted.
  model::MaskGroup texture = dehaze;
  texture.adjust.dehaze = 0;
  texture.adjust.texture = 0.3f;

  r.masks = {texture};
  EXPECT_EQ(gpu_export_eligible(r), std::nullopt);
  // Both groups would be refused on their own. Together they give the local detail text, not the
  // range text.
  r.masks = {dehaze, range};
  EXPECT_EQ(gpu_export_eligible(r), "Local detail masks fall back to CPU");
  r.masks = {range};
  EXPECT_EQ(gpu_export_eligible(r), "Range masks fall back to CPU");
  // The same range group stops mattering once it is hidden, and again below once its amount is 0:
  // inactive groups are skipped before their shape is judged.
  r.masks[0].hidden = true;
  EXPECT_EQ(gpu_export_eligible(r), std::nullopt);
  r.masks[0].hidden = false;
  r.masks[0].amount = 0;
  EXPECT_EQ(gpu_export_eligible(r), std::nullopt);
  // Sixteen active groups are the most allowed; the seventeenth is refused, although each is
  // acceptable by itself.
  r.masks.assign(16, texture);
  EXPECT_EQ(gpu_export_eligible(r), std::nullopt);
  r.masks.push_back(texture);
  EXPECT_EQ(gpu_export_eligible(r), "Too many active masks for GPU develop");
}

// A mask group is active for the export as for every render: a tint's hue without strength
// changes no pixel, so such a group neither counts nor sends the export to the CPU.
TEST(GpuExportEligible, ATintCountsByItsStrengthAsInEveryRender) {
  model::Recipe r;
  r.profile = std::make_shared<model::CameraProfile>();
  model::MaskGroup texture;
  texture.components.push_back(model::MaskComponent{});
  texture.adjust.texture = 0.3f;
  model::MaskGroup hue_only = texture;
  hue_only.adjust.texture = 0;
  // The second number is the strength. At 0 the hue of 0.25 has no effect, while 0.5 in the next
  // group makes it active.
  hue_only.adjust.color = {0.25f, 0.0f};
  model::MaskGroup tinted = hue_only;
  tinted.adjust.color = {0.25f, 0.5f};
  model::MaskGroup nan_strength = hue_only;
  // NaN compares unequal to 0, so a strength test written as "not zero" counts it as active, while
  // "greater than zero" would not. The expected result is the active one.
  nan_strength.adjust.color = {0.0f, std::numeric_limits<float>::quiet_NaN()};
  struct Case {
    const char* name;
    std::vector<model::MaskGroup> masks;
    std::optional<std::string_view> want;
  };
  std::vector<model::MaskGroup> sixteen_and_a_hue(16, texture);
  sixteen_and_a_hue.push_back(hue_only);
  const Case cases[] = {
      {"a hue alone", {hue_only}, std::nullopt},
      {"a hue alone beside 16 active groups", sixteen_and_a_hue, std::nullopt},
      {"a tint with strength", {tinted}, "Local detail masks fall back to CPU"},
      {"a NaN strength", {nan_strength}, "Local detail masks fall back to CPU"},
  };
  for (const Case& c : cases) {
    r.masks = c.masks;
    EXPECT_EQ(gpu_export_eligible(r), c.want) << c.name;
  }
}

TEST(FitLongEdge, NeverEnlargesAndKeepsEachSideAtLeastOne) {
  using P = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ(fit_long_edge(6000, 4000, 2048), (P{2048, 1365}));
  EXPECT_EQ(fit_long_edge(6000, 4000, 2000), (P{2000, 1333}));
  EXPECT_EQ(fit_long_edge(6000, 4000, 6000), (P{6000, 4000}));
  EXPECT_EQ(fit_long_edge(6000, 4000, 0), (P{6000, 4000}));
  EXPECT_EQ(fit_long_edge(4000, 1, 1000), (P{1000, 1}));
  EXPECT_EQ(fit_long_edge(3, 2, 2), (P{2, 1}));
  EXPECT_EQ(fit_long_edge(1, 30000, 100), (P{1, 100}));
}

}  // namespace
}  // namespace trevanoke::exports
