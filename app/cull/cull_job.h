// The AI cull of a shoot: each chosen photo's analysis image scored by the built-in engine (faces,
// sharpness, eyes, hashes), bursts grouped, the local vision model's review when asked, the
// verdicts counted, merged into the session and, when asked, written as picks, rejects or stars
// through the metadata writers the manual marks use; then stored in the library.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/events.h"
#include "app/jobs.h"
#include "app/metadata/photo_metadata.h"
#include "app/payloads.h"
#include "trevanoke/cull/cull_types.h"

namespace pelquora::app::cull {

// The job's working record of one analysed photo, in the order of the input photos.
using AnalysisRecord = trevanoke::cull::CullItem;

inline constexpr std::string_view kCullJobName = "cull";
inline constexpr std::string_view kCullJobLabel = "AI Culling";
inline constexpr std::string_view kBasicEngineName = "Fast Built-in AI";
inline constexpr std::string_view kVisionEngineName = "Full Local Vision AI (Qwen3-VL)";
inline constexpr std::string_view kVisionNotDownloaded =
    "Full Local Vision AI model is not downloaded yet. Click \"Download Full AI Model\" in the top "
    "bar or AI Cull panel, or switch to Fast Built-in mode.";
inline constexpr std::string_view kCanceled = "AI Culling canceled.";
inline constexpr std::string_view kFolderChangedDuringRun =
    "Shoot folder changed while AI Culling was running.";
inline constexpr std::string_view kFolderChangedAfterRun =
    "AI Culling aborted because the active shoot folder changed.";

// What run_ai_cull hands to the job; the job owns it, and dropping it frees the job slot.
struct CullJobInput {
  std::shared_ptr<EventSink> events;
  std::vector<PhotoEntry> photos;
  std::vector<std::filesystem::path> resource_dirs;
  BackgroundJob job;
  uint64_t generation = 0;
  CullOptions options;
  std::optional<DngMode> dng_mode;
  // The order the manual marks' writes keep; the cull's writes share it.
  std::shared_ptr<metadata::MetadataWriteOrder> order;
};

std::expected<CullRunReply, std::string> run_cull_job(CullJobInput input);

// `selectionStars` held to 1..5.
int32_t cull_star_count(int32_t selection_stars);

// Turns a verdict into a pick, a reject or a rating on the photo. False for `review`, which
// changes nothing; every other status also clears `xmpSynced`.
bool apply_cull_mark(PhotoEntry& photo, CullStatus status, CullMarkMode mode, int32_t stars,
                     bool romantic_keeps);
// The same as the change a write makes again over marks another program wrote to the files.
std::shared_ptr<const metadata::PhotoChange> cull_mark_change(CullStatus status, CullMarkMode mode,
                                                              int32_t stars, bool romantic_keeps);

}  // namespace pelquora::app::cull
