// The neutral analysis preview every auto-adjust prediction and training sample starts from: the
// photo without its edits at most 384 pixels on its long edge, its capture facts from the EXIF and
// its identity text; and the encoder input tensor made from such an image.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "extensions/ai_adjust/photo_features.h"
#include "trevanoke/decode/metadata.h"
#include "trevanoke/faces/face_model.h"

namespace pelquora::app::ai_adjust {

namespace aa = pelquora::ai_adjust;

inline constexpr uint32_t kAnalysisLongEdge = 384;

struct AnalysisPreview {
  // The image with the capture facts the features read.
  aa::NeutralPreview preview;
  std::optional<int64_t> capture_unix;
  std::string make;
  std::string model;
  // "name:size:capture seconds".
  std::string identity;
  // The engine develops the photo with neutral white-balance gains (read from the opened raw
  // photo of an engine render; never for rendered files or embedded previews).
  bool white_balance_fixed = false;
  bool engine_rendered = false;
};

// Unchanged up to 384 on the long edge, else scaled with the triangle filter so that it is
// (each side at least 1).
trevanoke::faces::RgbImage scale_to_analysis_size(trevanoke::faces::RgbImage image);

// 3·S·S floats, red, green and blue planes, each (value / 255 − mean) / std with the ImageNet
// mean and deviation; the image resampled to S × S first unless it is that size.
std::vector<float> encoder_input_tensor(const trevanoke::faces::RgbView& image, uint32_t side);

// The capture facts of step "capture facts": ISO, exposure time, f-number, focal length, flash
// and the capture time; absent where the EXIF does not say.
void read_capture_facts(const trevanoke::decode::ExifRecord* exif,
                        std::optional<std::string_view> capture_text, AnalysisPreview& out);

// The identity text of the photo as its preview gives it ("name:size:capture seconds", the
// capture time read as for the preview's facts), without rendering; none when the file's size
// cannot be read.
std::optional<std::string> neutral_identity(const std::filesystem::path& path);

// The photo's neutral analysis preview through the state's photo engine: a rendered file decoded
// directly at the analysis size, a DNG rendered by the engine with the neutral recipe (the
// photo engine's render_neutral_analysis_image), any other raw file's embedded preview.
// `allow_embedded_fallback` is the auto-adjust's permission to use a DNG's embedded preview when
// the engine cannot render it; training passes false. Errors: "cancelled", "could not stat {}:
// {}", "could not decode {}: {}", "could not open RAW {}: {}" (a raw file without an embedded
// preview that the raw layer does not read), "no embedded preview in {}: {}", the engine
// render's errors,
// "could not decode DNG {} ({}; embedded preview fallback: {})".
std::expected<AnalysisPreview, std::string> render_neutral_preview(
    const AppState& state, const std::filesystem::path& path,
    const trevanoke::base::CancelFlag* cancel, bool allow_embedded_fallback);

}  // namespace pelquora::app::ai_adjust
