// Profile training from photos that already carry a photographer's edits: the records a run
// shares with its reader threads, the mapping of saved edits to the targets a profile learns,
// the readers of edited files, of the open shoot and of Lightroom catalog entries, the one
// training-run procedure (load, probe, read on reader threads, gather, fit and save) and the
// folder, file-list and current-shoot runs.
//
// A batch of finished samples that cannot be appended to the bank while reading is kept: its
// samples go on to the final fit, which merges them into the bank with the rest, and the run
// reports the failed append in its progress. No finished sample is dropped silently. A bank at
// its cap takes no batch while reading: the final fit makes room for the new samples by leaving
// out the bank's oldest, and says how many.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/ai_adjust/neural_sessions.h"
#include "app/ai_adjust/neutral_preview.h"
#include "app/app_state.h"
#include "app/dispatcher.h"
#include "app/events.h"
#include "app/jobs.h"
#include "extensions/ai_adjust/profile_store.h"
#include "extensions/ai_adjust/training_sample.h"

namespace pelquora::app::ai_adjust {

namespace aa = pelquora::ai_adjust;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kTrainingCanceled = "Profile training canceled.";
inline constexpr std::size_t kCheckpointBatch = 200;
inline constexpr auto kProgressInterval = std::chrono::milliseconds(120);

// ---- Records ----

struct SampleTargets {
  aa::HslValues hsl{};
  aa::SliderValues targets{};
  bool has_raw_wb = false;
};

struct SavedSample {
  aa::SliderValues targets{};
  aa::HslValues hsl{};
  bool has_raw_wb = false;
};
using SavedSampleMap = std::unordered_map<std::string, SavedSample>;

struct PendingSample {
  std::string key;
  std::vector<float> features;
  aa::SliderValues targets{};
  aa::HslValues hsl{};
  bool has_raw_wb = false;
};

struct TrainingCheckpoint {
  std::mutex mutex;
  std::vector<aa::TrainingSample> batch;
  uint64_t added = 0;
  uint64_t updated = 0;
  uint64_t saved = 0;
  // Batches whose append failed: their samples go to the final fit instead.
  std::vector<aa::TrainingSample> unsaved;
  std::optional<std::string> append_failure;
  // Serialises appends to the bank file; taken before `mutex`, never inside it.
  std::mutex bank_write;
  // The bank has no room for a batch: the rest go to the final fit too. Under `bank_write`.
  bool bank_full = false;
};

struct ReadProgressGate {
  std::mutex mutex;
  std::shared_ptr<EventSink> events;
  Clock::time_point last_emit;
};

struct PhotoSlot {
  std::optional<trevanoke::faces::RgbImage> image;
  PendingSample sample;
};

struct GatheredSamples {
  std::vector<trevanoke::faces::RgbImage> images;
  std::vector<PendingSample> pending;
  std::vector<aa::TrainingSample> buffered;
  uint64_t checkpoint_added = 0;
  uint64_t checkpoint_updated = 0;
  uint64_t saved = 0;
  uint64_t reused = 0;
  uint64_t smart_previews_used = 0;
  uint64_t skipped = 0;
  uint64_t photo_total = 0;
  bool canceled = false;
};

// ---- The shared steps ----

// The 13 targets (the reading ranges), the 24 HSL values and whether the white balance is the
// raw file's own.
SampleTargets targets_from_edits(const EditSliders& edits, bool is_raw, bool raw_wb_set);
// Whether saved edits count for training.
bool edits_count(const EditSliders& edits, bool is_raw, bool raw_wb_set);
bool is_unchanged_saved_sample(const SavedSampleMap& saved, const std::string& key,
                               const SampleTargets& t);
// Evenly spread from the first item to the last; all when the limit is absent, 0 or not below
// the count.
std::vector<std::size_t> max_sample_indices(std::size_t count, std::optional<uint64_t> limit);
template <class T>
std::vector<T> limit_to_max_samples(std::vector<T> items, std::optional<uint64_t> limit) {
  const auto kept = max_sample_indices(items.size(), limit);
  if (kept.size() == items.size()) return items;
  std::vector<T> out;
  out.reserve(kept.size());
  for (std::size_t i : kept) out.push_back(std::move(items[i]));
  return out;
}
std::size_t training_worker_count(std::size_t photos, unsigned processors);
std::string training_progress_label(std::string_view label, uint64_t done, uint64_t total,
                                    uint64_t read, uint64_t saved, uint64_t smart_previews,
                                    Clock::time_point start, Clock::time_point now);

// ---- The run ----

// What a run's reader gets for one photo: the photo's index and the run's shared parts.
struct ReadRun;
using PhotoReader = std::function<std::optional<PhotoSlot>(ReadRun& run, std::size_t index)>;

struct ReadRun {
  const AppState* state = nullptr;
  const aa::ProfileStore* store = nullptr;
  const aa::PelquoraProfile* profile = nullptr;
  const SavedSampleMap* saved = nullptr;
  trevanoke::base::CancelFlag cancel;
  std::size_t total = 0;
  bool vision = false;
  // Whether finished samples go to the checkpoint (file and catalog runs without an encoder).
  bool use_checkpoint = false;
  uint64_t reading_unix = 0;
  std::string label;
  Clock::time_point start;
  std::atomic<std::size_t> next{0};
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> read{0};
  std::atomic<uint64_t> reused{0};
  std::atomic<uint64_t> smart_previews{0};
  TrainingCheckpoint checkpoint;
  ReadProgressGate gate;
};

// Finishes a read sample: to the checkpoint (nothing returned) or as the photo's slot.
std::optional<PhotoSlot> finish_sample(ReadRun& run, const AnalysisPreview& preview,
                                       const EditSliders& edits, bool is_raw, bool raw_wb_set,
                                       const std::string& identity);

// Reads every photo on the reader threads and gathers the results in photo order.
GatheredSamples run_reading_phase(ReadRun& run, const PhotoReader& reader);

std::expected<aa::PelquoraProfile, std::string> load_trainable_profile(
    const aa::ProfileStore& store, std::string_view id);
// Whether the profile's encoder (or "encoder.onnx") is found among the store's model folders,
// matches its recorded digest, and the runtime can embed with it; false without sessions.
bool vision_encoder_available(const aa::ProfileStore& store, const aa::PelquoraProfile& profile,
                              OnnxSessionCache* sessions);
SavedSampleMap load_saved_sample_targets(const aa::ProfileStore& store,
                                         const aa::PelquoraProfile& profile);
std::expected<TrainingResult, std::string> fit_and_save_training_run(
    const aa::ProfileStore& store, aa::PelquoraProfile profile, GatheredSamples gathered,
    const trevanoke::base::CancelFlag& cancel, OnnxSessionCache* sessions,
    const std::shared_ptr<EventSink>& events);

// ---- The sources ----

struct TrainingInput {
  std::shared_ptr<AppState> state;
  std::string profile_id;
  std::optional<uint64_t> max_samples;
  trevanoke::base::CancelFlag cancel;
  std::shared_ptr<EventSink> events;
  // The loaded auto-adjust models; none means no vision embedding.
  std::shared_ptr<OnnxSessionCache> sessions;
};

// What every run loads before it looks at its photos: the store, the profile to train, the
// encoder probe and (for the file and catalog runs) the samples already saved.
struct TrainingStart {
  aa::ProfileStore store;
  aa::PelquoraProfile profile;
  bool vision = false;
  SavedSampleMap saved;
};
std::expected<TrainingStart, std::string> start_training(const TrainingInput& in, bool read_saved);
// The run's shared parts over `total` photos; `saved` and the checkpoint are used when
// `use_checkpoint` (the file and catalog runs).
void prepare_read_run(ReadRun& run, const TrainingInput& in, const TrainingStart& start,
                      std::size_t total, std::string_view label, bool use_checkpoint);
// After reading: "Profile training canceled." when canceled with nothing gathered, the source's
// `nothing_found` when nothing was gathered or reused, else the fit and save.
std::expected<TrainingResult, std::string> finish_training_run(TrainingStart start,
                                                               GatheredSamples gathered,
                                                               const TrainingInput& in,
                                                               std::string_view nothing_found);

// The supported photos of the folder and of subfolders down to six levels (dot folders
// passed over), in listing order.
void collect_training_photos(const std::filesystem::path& folder,
                             std::vector<std::filesystem::path>& out, int depth);
std::expected<TrainingResult, std::string> run_folder_training_job(
    const TrainingInput& in, const std::filesystem::path& folder);
std::expected<TrainingResult, std::string> train_profile_from_paths(
    const TrainingInput& in, std::vector<std::filesystem::path> paths);
std::expected<TrainingResult, std::string> run_profile_training_task(const TrainingInput& in);

void register_training_commands(Dispatcher& dispatcher, std::shared_ptr<LoadedModels> models);

}  // namespace pelquora::app::ai_adjust
