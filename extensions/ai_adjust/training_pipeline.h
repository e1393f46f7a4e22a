// Training an editing profile: the new samples merged into the bank by key, the guard against a
// bank that lost samples the profile was trained on, the Stage 1 and (with a vision encoder)
// Stage 2 fits weighted by recency, the HSL baseline, and the store entry that saves the trained
// profile with its bank.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "extensions/ai_adjust/profile_document.h"
#include "extensions/ai_adjust/profile_store.h"

namespace pelquora::ai_adjust {

// The vision encoder that made the samples' embeddings.
struct EncoderInfo {
  std::string file_name;
  std::string sha256;
  uint32_t input_size = 224;
};

struct TrainOutcome {
  PelquoraProfile profile;
  std::vector<TrainingSample> samples;
  uint64_t added = 0;
  uint64_t updated = 0;
  // The oldest samples left out to keep the bank within its cap.
  uint64_t left_out = 0;
};

struct TrainingOutcome {
  PelquoraProfile profile;
  uint64_t added = 0;
  uint64_t updated = 0;
  uint64_t left_out = 0;
};

inline constexpr float kStage2VisionWeight = 1.5f;

// Merges, guards and fits; touches no file. A merged bank above `max_bank_bytes` leaves out its
// oldest samples (leave_out_oldest_samples) before the fit, and the profile then counts the
// samples kept as those it was trained on.
std::expected<TrainOutcome, std::string> train_from_samples(
    PelquoraProfile profile, std::vector<TrainingSample> bank,
    std::vector<TrainingSample> new_samples, const std::optional<EncoderInfo>& encoder,
    std::uint64_t max_bank_bytes = kBankMaxBytes);

// Loads the bank, trains and saves the profile and the merged bank, kept within the store's
// cap. Nothing is written when loading or training fails.
std::expected<TrainingOutcome, std::string> train_and_save_profile(
    const ProfileStore& store, PelquoraProfile profile, std::vector<TrainingSample> new_samples,
    const std::optional<EncoderInfo>& encoder);

// 0.65 for the oldest stamped sample up to 1.35 for the newest, normalised to mean 1; all 1
// when fewer than two are stamped or they span under a minute.
std::vector<float> recency_weights(std::span<const TrainingSample> samples);
HslValues hsl_baseline(std::span<const TrainingSample> samples, std::span<const float> weights);

// The embedding scaled by the vision weight, followed by the features.
std::vector<float> combined_stage2_input(std::span<const float> embedding,
                                         std::span<const float> features, float vision_weight);

// Whole seconds since the Unix epoch, 0 before it.
uint64_t unix_time_now();

}  // namespace pelquora::ai_adjust
