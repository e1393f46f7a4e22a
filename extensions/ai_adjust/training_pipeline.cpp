/*
 * Turns a stored bank and newly edited samples into a fitted profile, and can save both together.
 * New samples replace stored ones with the same key, the oldest go if the bank would exceed its
 * cap, and what remains is weighted by recency and fitted. A second model that adds image
 * embeddings is fitted only when enough samples have usable ones. The same merged list and weights
 * feed the models, the colour baseline, the sample count and the embedded samples, so these agree
 * with each other. Saving comes last, after every step that can refuse the training.
 */
#include "extensions/ai_adjust/training_pipeline.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace pelquora::ai_adjust {

namespace {

// Lets digests match whether their hex letters are upper or lower case, without depending on the
// locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The features are passed apart from the samples because Stage 2 fits on joined vectors instead of
// the samples' own. Features, samples and weights are matched by index and must be equally long
// and in the same order.
std::expected<RidgeModel, std::string> fit_on(std::span<const std::vector<float>> features,
                                              std::span<const TrainingSample* const> samples,
                                              std::span<const float> weights) {
  std::vector<SliderValues> targets;
  std::vector<uint8_t> raw_wb;
  targets.reserve(samples.size());
  raw_wb.reserve(samples.size());
  for (const TrainingSample* s : samples) {
    targets.push_back(s->targets);
    raw_wb.push_back(s->has_raw_wb ? 1 : 0);
  }
  return fit_ridge_model(RidgeTrainingSet{features, targets, raw_wb, weights});
}

}  // namespace

uint64_t unix_time_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0, the value that `recency_weights` treats as no stamp.
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

std::vector<float> recency_weights(std::span<const TrainingSample> samples) {
  std::vector<double> w(samples.size(), 1.0);
  uint64_t lo = UINT64_MAX;
  uint64_t hi = 0;
  std::size_t stamped = 0;
  for (const TrainingSample& s : samples) {
    // Unstamped samples must not lower `lo`, or the span would reach back to 1970 and nearly all
    // stamped samples would get the weight of the newest.
    if (s.trained_unix == 0) continue;
    ++stamped;
    lo = std::min(lo, s.trained_unix);
    hi = std::max(hi, s.trained_unix);
  }
  // At least two stamps a minute or more apart are needed; otherwise all samples keep the same
  // weight, so the few seconds between samples of one session do not rank them.
  if (stamped >= 2 && hi - lo >= 60) {
    const double span = static_cast<double>(hi - lo);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const uint64_t t = samples[i].trained_unix;
      // Raw weights rise from 0.65 for the oldest stamp through 1.0 halfway to 1.35 for the
      // newest. Samples without a stamp count as the oldest.
      w[i] = t == 0 ? 0.65 : 0.65 + 0.7 * std::min(1.0, static_cast<double>(t - lo) / span);
    }
  }
  double sum = 0.0;
  for (double v : w) sum += v;
  // Dividing by the mean makes the weights average 1, so their overall size does not depend on how
  // the stamps are spread. An empty input returns an empty list.
  const double mean = samples.empty() ? 1.0 : std::max(sum / static_cast<double>(w.size()), 1e-6);
  std::vector<float> out(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) out[i] = static_cast<float>(w[i] / mean);
  return out;
}

HslValues hsl_baseline(std::span<const TrainingSample> samples, std::span<const float> weights) {
  HslValues out{};
  if (samples.empty()) return out;
  // Missing weights count as 1 and surplus ones are ignored, so both lists have the same length
  // from here on.
  std::vector<float> padded(samples.size(), 1.0f);
  std::copy_n(weights.begin(), std::min(weights.size(), padded.size()), padded.begin());
  const std::vector<float> norm = normalize_sample_weights(padded);
  std::vector<float> column(samples.size());
  for (std::size_t j = 0; j < kHslSliderCount; ++j) {
    for (std::size_t i = 0; i < samples.size(); ++i) column[i] = samples[i].hsl[j];
    out[j] = std::clamp(weighted_median(column, norm), -100.0f, 100.0f);
  }
  return out;
}

// The embedding comes first and is scaled, the features follow unchanged: {0.1, 1.0} with a weight
// of 1.5 gives 0.15 and 1.5 ahead of the features. Input for a prediction must be built with the
// same order and weight as in the fit.
std::vector<float> combined_stage2_input(std::span<const float> embedding,
                                         std::span<const float> features, float vision_weight) {
  std::vector<float> out;
  out.reserve(embedding.size() + features.size());
  for (float v : embedding) out.push_back(v * vision_weight);
  out.insert(out.end(), features.begin(), features.end());
  return out;
}

std::expected<TrainOutcome, std::string> train_from_samples(
    PelquoraProfile profile, std::vector<TrainingSample> bank,
    std::vector<TrainingSample> new_samples, const std::optional<EncoderInfo>& encoder,
    std::uint64_t max_bank_bytes) {
  // The check looks at the bank before merging, so new samples cannot hide a loss. Profiles with a
  // Stage 3 model are exempt.
  if (!profile.stage3 && profile.sample_count > 0 && bank.size() < profile.sample_count) {
    return std::unexpected(fmt::format(
        "\"{}\" was trained on {} photos, but only {} training samples are stored locally. "
        "Import its companion .pqbank file or rebuild via Step 1: Initial Training so earlier "
        "photos are not lost.",
        profile.name, profile.sample_count, bank.size()));
  }

  // The later copy of a key wins, at the earlier copy's position.
  std::vector<TrainingSample> fresh;
  {
    std::unordered_map<std::string, std::size_t> seen;
    for (TrainingSample& s : new_samples) {
      if (auto it = seen.find(s.key); it != seen.end()) {
        fresh[it->second] = std::move(s);
      } else {
        // The key is copied into the map before the sample is moved on the next line; the other
        // way round it would be read from an emptied sample.
        seen.emplace(s.key, fresh.size());
        fresh.push_back(std::move(s));
      }
    }
  }
  TrainOutcome outcome;
  std::unordered_set<std::string> bank_keys;
  bank_keys.reserve(bank.size());
  // Keys are collected here because the bank's samples are moved away below. The added and updated
  // counts are also taken before the cap is applied, so they may include samples that are then
  // left out.
  for (const TrainingSample& s : bank) bank_keys.insert(s.key);
  std::unordered_set<std::string> fresh_keys;
  fresh_keys.reserve(fresh.size());
  for (const TrainingSample& s : fresh) {
    fresh_keys.insert(s.key);
    if (bank_keys.contains(s.key)) {
      ++outcome.updated;
    } else {
      ++outcome.added;
    }
  }
  std::vector<TrainingSample>& merged = outcome.samples;
  merged.reserve(bank.size() + fresh.size());
  for (TrainingSample& s : bank) {
    // A stored sample with a newer edit is dropped here, and its replacement joins the end with
    // the new ones. The end of the list thus holds the latest work, which is the part embedded in
    // the profile.
    if (!fresh_keys.contains(s.key)) merged.push_back(std::move(s));
  }
  for (TrainingSample& s : fresh) merged.push_back(std::move(s));
  // A bank at its cap makes room for the new samples: the profile learns from what it keeps.
  outcome.left_out = leave_out_oldest_samples(merged, max_bank_bytes);
  if (merged.empty()) return std::unexpected("No valid edited samples were found to train on.");
  const std::size_t m = merged.size();

  const std::vector<float> weights = recency_weights(merged);
  std::vector<const TrainingSample*> all(m);
  std::vector<std::vector<float>> features(m);
  for (std::size_t i = 0; i < m; ++i) {
    // These pointers stay valid because `merged` is not resized after this point.
    all[i] = &merged[i];
    features[i] = merged[i].features;
  }
  auto stage1 = fit_on(features, all, weights);
  if (!stage1) return std::unexpected(stage1.error());
  // The copied features are no longer needed and are given up before Stage 2 builds its own,
  // longer copies.
  features.clear();
  features.shrink_to_fit();

  std::optional<Stage2Model> stage2;
  if (encoder) {
    std::vector<const TrainingSample*> usable;
    std::vector<float> usable_weights;
    for (std::size_t i = 0; i < m; ++i) {
      const TrainingSample& s = merged[i];
      if (s.vision_embedding.empty()) continue;
      // An embedding is rejected only when both digests are known and differ, because vectors from
      // different encoders cannot be compared.
      if (!s.vision_encoder_sha256.empty() && !encoder->sha256.empty() &&
          !ascii_iequal(s.vision_encoder_sha256, encoder->sha256)) {
        continue;
      }
      usable.push_back(&s);
      usable_weights.push_back(weights[i]);
    }
    const std::size_t dim = usable.empty() ? 0 : usable.front()->vision_embedding.size();
    const bool same_dim = std::ranges::all_of(
        usable, [dim](const TrainingSample* s) { return s->vision_embedding.size() == dim; });
    // At least four samples and four fifths of the total must be usable: with 5 samples 4 are
    // enough, with 10 it takes 8. A single embedding of another length rules out Stage 2, and
    // training goes on with Stage 1 alone.
    if (usable.size() > 3 && 5 * usable.size() >= 4 * m && same_dim) {
      std::vector<std::vector<float>> inputs;
      inputs.reserve(usable.size());
      for (const TrainingSample* s : usable) {
        inputs.push_back(
            combined_stage2_input(s->vision_embedding, s->features, kStage2VisionWeight));
      }
      auto ridge = fit_on(inputs, usable, usable_weights);
      // Once Stage 2 is attempted, its failure ends the whole training, even though Stage 1 has
      // already been fitted.
      if (!ridge) return std::unexpected(ridge.error());
      stage2 = Stage2Model{encoder->file_name,  encoder->sha256,  encoder->input_size, dim,
                           kStage2VisionWeight, std::move(*ridge)};
    }
  }

  profile.stage1 = std::move(*stage1);
  // This also clears a Stage 2 model from an earlier training when none was fitted now, so no
  // model based on older samples stays beside the new Stage 1.
  profile.stage2 = std::move(stage2);
  profile.stage = profile.stage3   ? ProfileStage::kStage3
                  : profile.stage2 ? ProfileStage::kStage2
                                   : ProfileStage::kStage1;
  profile.baseline_hsl = hsl_baseline(merged, weights);
  // Once samples were left out, the profile is trained on those kept, and its next training
  // finds them all in the bank.
  profile.sample_count = outcome.left_out > 0 ? m : std::max<uint64_t>(profile.sample_count, m);
  const std::size_t keep = std::min(m, kEmbeddedSampleLimit);
  // The samples are copied, not moved, because the caller still needs the full list to write the
  // bank.
  profile.samples.assign(merged.end() - static_cast<std::ptrdiff_t>(keep), merged.end());
  profile.updated_unix = unix_time_now();
  if (profile.created_unix == 0) profile.created_unix = profile.updated_unix;
  outcome.profile = std::move(profile);
  return outcome;
}

// Loads, trains and saves in that order, and returns the first error. A bank that cannot be loaded
// or a failed fit therefore ends the run before `save_profile_and_bank` touches the stored files.
std::expected<TrainingOutcome, std::string> train_and_save_profile(
    const ProfileStore& store, PelquoraProfile profile, std::vector<TrainingSample> new_samples,
    const std::optional<EncoderInfo>& encoder) {
  auto bank = load_profile_bank(store, profile);
  if (!bank) return std::unexpected(bank.error());
  auto trained = train_from_samples(std::move(profile), std::move(*bank), std::move(new_samples),
                                    encoder, store.bank_max_bytes);
  if (!trained) return std::unexpected(trained.error());
  auto saved = save_profile_and_bank(store, trained->profile, trained->samples);
  if (!saved) return std::unexpected(saved.error());
  return TrainingOutcome{std::move(trained->profile), trained->added, trained->updated,
                         trained->left_out};
}

}  // namespace pelquora::ai_adjust
