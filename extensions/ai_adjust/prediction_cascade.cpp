/*
 * Picks the strongest model in a profile that can answer and returns its sliders with the stage
 * and the meaning of its white balance. Control falls from the end-to-end network to the encoder
 * with its ridge model, then to the plain ridge model and finally to fixed rules that need no
 * training. Failures of neural runs are carried along as a note, while cancellation ends the whole
 * prediction.
 */
#include "extensions/ai_adjust/prediction_cascade.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "extensions/ai_adjust/training_pipeline.h"
#include "trevanoke/base/text.h"

namespace pelquora::ai_adjust {

namespace {

namespace fs = std::filesystem;

bool cancelled(const trevanoke::base::CancelFlag* cancel) {
  return cancel != nullptr && cancel->is_cancelled();
}

// Temperature and tint count as absolute values when the model was trained on raw white balance;
// otherwise they are marked as not predicted.
WhiteBalanceMode mode_of(bool trained_raw_wb) {
  return trained_raw_wb ? WhiteBalanceMode::kAbsolute : WhiteBalanceMode::kNotPredicted;
}

}  // namespace

std::optional<fs::path> resolve_model_file(std::string_view file_name,
                                           std::span<const fs::path> folders) {
  const std::string_view name = trevanoke::base::trim(file_name);
  if (name.empty()) return std::nullopt;
  const fs::path relative{std::string(name)};
  // The name must stay below the folder it is joined to: joining a rooted path could replace the
  // folder, and ".." could climb out of it. A trailing slash yields an empty component and is
  // refused too.
  if (relative.has_root_path()) return std::nullopt;
  for (const fs::path& part : relative) {
    if (part == "." || part == ".." || part.empty()) return std::nullopt;
  }
  for (const fs::path& folder : folders) {
    const fs::path candidate = folder / relative;
    // The error code form does not throw, so a missing folder just moves the search on.
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

SliderValues starter_prediction(std::span<const float> f) {
  SliderValues out{};
  // The rules read slots up to 69. A shorter vector gets zeros and the neutral temperature.
  if (f.size() < 70) {
    out[11] = kNeutralTemperatureMired;
    return out;
  }
  // Starts from the median lightness. With more than 3% skin, the skin mean takes 65% of the
  // weight and the target rises, so faces steer the exposure.
  float m = f[8], target = 0.48f;
  if (f[61] > 0.03f) {
    m = 0.35f * f[8] + 0.65f * f[62];
    target = 0.57f;
  }
  // A measured lightness of 0.24 against a target of 0.48 is one doubling and gives 0.55. The
  // floor of 0.08 keeps the logarithm finite for black images.
  float exposure = std::clamp(0.55f * std::log2(target / std::max(m, 0.08f)), -1.25f, 1.35f);
  // A centre darker than its surroundings raises exposure: -0.3 adds 0.2 * 1.4 = 0.28. Near-white
  // pixels lower it next: a share of 0.1 takes off 0.3.
  if (f[67] < -0.1f) exposure += std::min(0.45f, std::max(0.0f, (-0.1f - f[67]) * 1.4f));
  if (f[15] > 0.04f) exposure -= std::min(0.45f, 3.0f * f[15]);
  out[0] = exposure;
  out[1] = 8.0f;
  // A 95th percentile of 0.9 with no bright neutral pixels gives h = 21.6, so slider 2 becomes
  // -33.6.
  const float h = 180.0f * std::max(0.0f, f[12] - 0.78f) + 120.0f * f[69];
  out[2] = -std::min(75.0f, 12.0f + std::min(65.0f, std::max(0.0f, h)));
  const float s = 180.0f * std::max(0.0f, 0.18f - f[4]) + 140.0f * f[14];
  out[3] = 14.0f + std::min(50.0f, std::max(0.0f, s));
  out[4] = f[12] < 0.88f ? std::clamp((0.88f - f[12]) * 90.0f, 4.0f, 24.0f) : -6.0f;
  out[5] = f[4] > 0.08f ? -std::clamp((f[4] - 0.08f) * 100.0f, 4.0f, 22.0f) : -4.0f;
  out[6] = 4.0f;
  out[7] = 3.0f;
  out[8] = f[4] > 0.14f && f[12] - f[4] < 0.65f ? 6.0f : 0.0f;
  out[9] = f[30] < 0.3f ? 10.0f : 4.0f;
  out[10] = 0.0f;
  // Slot 20 is the mean b, positive for yellowish images; 0.1 shifts the temperature by 11 from
  // neutral.
  out[11] = kNeutralTemperatureMired + std::clamp(110.0f * f[20], -35.0f, 35.0f);
  out[12] = std::clamp(-70.0f * f[18], -18.0f, 18.0f);
  for (std::size_t k = 0; k < kSliderCount; ++k) out[k] = clamp_slider(k, out[k]);
  return out;
}

std::expected<SliderPrediction, PredictionCancelled> predict_sliders(
    const NeuralStages& neural, const PelquoraProfile& profile, const NeutralPreview& preview,
    std::span<const float> features, std::span<const fs::path> model_dirs,
    const trevanoke::base::CancelFlag* cancel) {
  if (cancelled(cancel)) return std::unexpected(PredictionCancelled{});
  SliderPrediction out;

  if (profile.stage3) {
    const Stage3Model& model = *profile.stage3;
    std::expected<SliderValues, std::string> values =
        neural.predict_stage3
            ? neural.predict_stage3(model, model_dirs, preview, features)
            : std::unexpected(std::string("ONNX Runtime is not available in this build"));
    if (values) {
      out.sliders = *values;
      if (model.personal_residual) {
        const SliderValues residual = predict_residual(*model.personal_residual, features);
        for (std::size_t k = 0; k < kSliderCount; ++k) {
          // Clamped again because the sum can leave the slider's range even when both parts are
          // within it.
          out.sliders[k] = clamp_slider(k, out.sliders[k] + residual[k]);
        }
      }
      out.white_balance = mode_of(model.trained_raw_wb);
      out.stage = PredictionStage::kStage3;
      return out;
    }
    // Checked after the failure, so a run stopped by cancellation is reported as cancelled and not
    // as a fallback.
    if (cancelled(cancel)) return std::unexpected(PredictionCancelled{});
    out.note = fmt::format("Stage 3 ONNX unavailable ({}); using fallback", values.error());
  }

  if (profile.stage2) {
    const Stage2Model& model = *profile.stage2;
    std::expected<std::vector<float>, std::string> embedding;
    // The file is looked up before the runtime is tested, so a missing encoder is the reason given
    // even when both are absent.
    if (auto encoder = resolve_model_file(model.encoder_model, model_dirs); !encoder) {
      embedding =
          std::unexpected(fmt::format("vision encoder `{}` not found", model.encoder_model));
    } else if (!neural.embed) {
      embedding = std::unexpected(std::string("ONNX Runtime is not available in this build"));
    } else {
      embedding = neural.embed(*encoder, model, preview);
    }
    if (embedding) {
      out.sliders = predict_ridge(model.ridge,
                                  combined_stage2_input(*embedding, features, model.vision_weight));
      out.white_balance = mode_of(model.ridge.trained_raw_wb);
      out.stage = PredictionStage::kStage2;
      return out;
    }
    if (cancelled(cancel)) return std::unexpected(PredictionCancelled{});
    // An earlier Stage 3 note is kept, since it names the first failure.
    if (!out.note) {
      out.note =
          fmt::format("Stage 2 vision encoder unavailable ({}); using Stage 1", embedding.error());
    }
  }

  if (cancelled(cancel)) return std::unexpected(PredictionCancelled{});
  if (profile.stage1) {
    out.sliders = predict_ridge(*profile.stage1, features);
    out.white_balance = mode_of(profile.stage1->trained_raw_wb);
    out.stage = PredictionStage::kStage1;
    return out;
  }
  out.sliders = starter_prediction(features);
  // The starter temperature and tint are corrections to the camera's white balance, not absolute
  // values.
  out.white_balance = WhiteBalanceMode::kRelativeToAsShot;
  out.stage = PredictionStage::kStarter;
  return out;
}

}  // namespace pelquora::ai_adjust
