// The prediction of one photo's sliders from the active profile: the end-to-end network
// (Stage 3, with its personal residual), the vision embedding with its ridge model (Stage 2),
// the photographic ridge model (Stage 1), and the built-in starter rules when none answers. A
// neural stage that fails leaves a note and the next stage answers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "extensions/ai_adjust/photo_features.h"
#include "extensions/ai_adjust/profile_document.h"
#include "trevanoke/base/cancel.h"

namespace pelquora::ai_adjust {

enum class PredictionStage : uint8_t { kStarter = 0, kStage1 = 1, kStage2 = 2, kStage3 = 3 };

// How the temperature and tint values are meant.
enum class WhiteBalanceMode : uint8_t { kAbsolute = 0, kRelativeToAsShot = 1, kNotPredicted = 2 };

struct SliderPrediction {
  std::optional<std::string> note;
  SliderValues sliders{};
  WhiteBalanceMode white_balance = WhiteBalanceMode::kRelativeToAsShot;
  PredictionStage stage = PredictionStage::kStarter;
  friend bool operator==(const SliderPrediction&, const SliderPrediction&) = default;
};

struct PredictionCancelled {};

// The neural runs the cascade asks for: the Stage 3 network's 13 values and the vision
// encoder's embedding, each an error text on failure. The session code provides them; an
// empty function is a runtime that is not available.
struct NeuralStages {
  std::function<std::expected<SliderValues, std::string>(
      const Stage3Model&, std::span<const std::filesystem::path>, const NeutralPreview&,
      std::span<const float>)>
      predict_stage3;
  std::function<std::expected<std::vector<float>, std::string>(
      const std::filesystem::path&, const Stage2Model&, const NeutralPreview&)>
      embed;
};

// The file name trimmed and looked up in the folders in order (a regular file, not a folder);
// nothing for an empty or absolute name or one with a root, "." or ".." component.
std::optional<std::filesystem::path> resolve_model_file(
    std::string_view file_name, std::span<const std::filesystem::path> folders);

std::expected<SliderPrediction, PredictionCancelled> predict_sliders(
    const NeuralStages& neural, const PelquoraProfile& profile, const NeutralPreview& preview,
    std::span<const float> features, std::span<const std::filesystem::path> model_dirs,
    const trevanoke::base::CancelFlag* cancel);

// The built-in rules over the photographic features, within the slider limits.
SliderValues starter_prediction(std::span<const float> features);

}  // namespace pelquora::ai_adjust
