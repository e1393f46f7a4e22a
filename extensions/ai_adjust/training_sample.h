// One edited photo turned into model inputs and the photographer's slider values: the record an
// editing profile learns from, kept in the profile document and in its sample bank.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "extensions/ai_adjust/slider_targets.h"
#include "trevanoke/base/json_fields.h"

namespace pelquora::ai_adjust {

inline constexpr std::size_t kHslSliderCount = 24;
using HslValues = std::array<float, kHslSliderCount>;

struct TrainingSample {
  // The photo's training-sample key: 32 lower-case hexadecimal digits.
  std::string key;
  std::vector<float> features;
  std::vector<float> vision_embedding;
  std::string vision_encoder_sha256;
  // The Stage 3 network's own prediction for the photo.
  std::optional<SliderValues> stage3_base;
  std::string stage3_model_sha256;
  SliderValues targets{};
  HslValues hsl{};
  bool has_raw_wb = false;
  uint64_t trained_unix = 0;

  static constexpr trevanoke::base::json::RecordShape json_shape{
      "TrainingSample", trevanoke::base::json::UnknownKeys::kIgnore,
      trevanoke::base::json::Presence::kRequired, false};
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    using trevanoke::base::json::field;
    v(field("key", self.key));
    v(field("features", self.features));
    v(field("vision_embedding", self.vision_embedding).defaulted().omit_default());
    v(field("vision_encoder_sha256", self.vision_encoder_sha256).defaulted().omit_default());
    v(field("stage3_base", self.stage3_base).defaulted().omit_default());
    v(field("stage3_model_sha256", self.stage3_model_sha256).defaulted().omit_default());
    v(field("targets", self.targets));
    v(field("hsl", self.hsl).defaulted());
    v(field("has_raw_wb", self.has_raw_wb));
    v(field("trained_unix", self.trained_unix).defaulted());
  }
  friend bool operator==(const TrainingSample&, const TrainingSample&) = default;
};

}  // namespace pelquora::ai_adjust
