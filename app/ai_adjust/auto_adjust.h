// The AI auto-adjust: the batch run that predicts each selected photo's sliders with an editing
// profile (parallel analysis previews, predictions, smoothing across bursts, the mapping onto the
// photo's sliders, the vision assist and the optional crop), and the job of run_ai_auto_adjust
// that applies the new sliders to the open shoot, saves them to the photos' metadata and records
// the run. Also the AI crop job of run_ai_crop.
//
// Predictions run on the batch's calling thread, one photo after another; only the analysis is
// parallel. The neural stages share one session cache, so calling them from several threads
// would only queue on its lock, while the ridge stages are cheap beside the analysis.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/ai_adjust/neural_sessions.h"
#include "app/app_state.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "app/events.h"
#include "app/jobs.h"
#include "app/metadata/photo_metadata.h"
#include "app/vision/vlm_answers.h"
#include "extensions/ai_adjust/prediction_cascade.h"
#include "trevanoke/faces/face_detector.h"

namespace pelquora::app::ai_adjust {

namespace aa = pelquora::ai_adjust;

inline constexpr std::string_view kAdjustJobName = "adjust";
inline constexpr std::string_view kAdjustJobLabel = "AI Auto-Adjust";
inline constexpr std::string_view kAdjustCanceled = "AI Auto-Adjust canceled.";
inline constexpr std::string_view kCropJobName = "crop";
inline constexpr std::string_view kCropJobLabel = "AI Cropping";
inline constexpr uint32_t kCropLongEdge = 1024;

inline constexpr std::string_view kLightingPrompt =
    "You are a colorist assisting a photographer's trained AI editing profile. Inspect exposure, "
    "white balance cast, face brightness, shadows, and highlights in this photo. Recommend subtle "
    "corrective nudges ONLY if clearly needed (use 0 if balanced). Reply ONLY with valid JSON on "
    "one line: {\"scene\":\"daylight|golden_hour|shade|backlit|indoor_tungsten|mixed|overcast|"
    "flash|night\",\"exposure\":-0.55 to 0.65,\"warmth\":-1.0 to 1.0,\"tint\":-1.0 to 1.0,"
    "\"shadows\":-15 to 22,\"highlights\":-22 to 10,\"note\":\"short 3-6 word lighting note\"}";
inline constexpr uint32_t kLightingTokenLimit = 112;

// The kelvin value of a mired value: clamped to 20..500, inverted, clamped to 2000..50000 and
// rounded to a multiple of 10.
float kelvin_of_mired(float mired);

// The 13 predicted values (smoothed) on a copy of the photo's sliders, with the profile's HSL
// baseline; crop, straighten and the as-shot values are kept.
EditSliders map_targets_to_sliders(const aa::SliderValues& targets, aa::WhiteBalanceMode mode,
                                   const EditSliders& current, bool is_raw,
                                   std::span<const float> baseline_hsl);

// ---- Vision assist ----

// A face as fractions of the image.
struct FaceBox {
  float x = 0, y = 0, w = 0, h = 0;
};
std::vector<FaceBox> face_boxes_of(std::span<const trevanoke::faces::Face> faces, uint32_t width,
                                   uint32_t height);

// Nudges exposure, highlights, shadows, temperature and tint from the scene, the faces and skin,
// clipping and the local model's advice. Images under 16 pixels on a side are left alone.
void refine_lighting_and_skin(const trevanoke::faces::RgbView& image,
                              std::span<const FaceBox> faces, EditSliders& sliders, bool is_raw,
                              bool white_balance_fixed,
                              const std::optional<vision::VlmLightingAdvice>& advice);

// Whether the local model is still asked, after one more answer (good or not).
struct VlmAssistState {
  bool in_use = false;
  bool answered = false;
  uint32_t failures = 0;
  void record(bool success);
};

// ---- The batch ----

struct AdjustBatchOutput {
  std::vector<std::pair<std::string, EditSliders>> edits;
  AdjustRunSummary summary;
};

struct AdjustBatchInput {
  std::vector<PhotoEntry> photos;
  std::optional<std::string> profile_id;
  bool vision_assist = true;
  CropMode crop_mode = CropMode::kOff;
  trevanoke::base::CancelFlag cancel;
  std::shared_ptr<EventSink> events;
  // The neural stages' sessions; none leaves the cascade to Stage 1 and the starter rules.
  std::shared_ptr<OnnxSessionCache> sessions;
};

std::expected<AdjustBatchOutput, std::string> run_auto_adjust_batch(AppState& state,
                                                                    const AdjustBatchInput& in);

// `order` is the metadata writers' shared write order.
void register_auto_adjust_commands(Dispatcher& dispatcher,
                                   std::shared_ptr<metadata::MetadataWriteOrder> order,
                                   std::shared_ptr<LoadedModels> models);

}  // namespace pelquora::app::ai_adjust
