/*
 * Trains an editing profile from photos that already carry edits, taken from a folder, a list of
 * files or the current shoot. Each source goes the same way: the profile is loaded and the encoder
 * probed, worker threads turn photos into samples, and the gathered samples are fitted and saved.
 * Workers share one ReadRun with its counters, checkpoint and progress gate. Without vision, a
 * file run appends samples to the bank while reading; otherwise they stay in memory until the fit.
 * The ReadRun points into the TrainingStart, which may be moved from only after reading ends.
 */
#include "app/ai_adjust/training.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "app/ai_adjust/ai_sliders.h"
#include "app/ai_adjust/profile_commands.h"
#include "app/command_table.h"
#include "app/metadata/photo_metadata.h"
#include "app/raw_engine/raw_engine.h"
#include "extensions/ai_adjust/photo_identity.h"
#include "extensions/ai_adjust/prediction_cascade.h"
#include "extensions/ai_adjust/sample_bank.h"
#include "extensions/ai_adjust/training_pipeline.h"
#include "trevanoke/base/text.h"

namespace pelquora::app::ai_adjust {

namespace fs = std::filesystem;

namespace {

// 1,000,000 / 5500 K, the mired value of the neutral white balance.
constexpr float kNeutralMired = 181.81818f;

std::string message(std::string_view text) {
  return std::string(text);
}

}  // namespace

// Puts a photo's sliders on the scale the fit learns from. The tone sliders fill the first slots,
// slot 11 holds the white balance in mired and slot 12 the tint, each clamped to its range.
SampleTargets targets_from_edits(const EditSliders& e, bool is_raw, bool raw_wb_set) {
  SampleTargets t;
  for (std::size_t i = 0; i < kAiToneSliderCount; ++i) {
    const auto& range = pelquora::ai_adjust::kSliderTargets[i];
    t.targets[i] = std::min(std::max(e.*kAiToneSliderFields[i], range.min), range.max);
  }
  if (!is_raw) {
    // Outside raw files the temperature is a relative slider, not kelvin: +50 gives 181.8 − 60 =
    // 121.8 mired and −100 gives 301.8.
    t.targets[11] = std::clamp(kNeutralMired - 1.2f * e.temperature, 66.7f, 454.5f);
    t.targets[12] = std::clamp(e.tint, -80.0f, 80.0f);
  } else if (raw_wb_set && e.temperature >= 1500.0f && e.temperature <= 55000.0f) {
    // Here the temperature is in kelvin, so 5000 gives 200 mired. The gate above is wider than
    // this clamp: 1600 passes it and is treated as 2000, which gives 500. The gate also keeps a
    // zero temperature out of the division.
    t.targets[11] = 1'000'000.0f / std::clamp(e.temperature, 2000.0f, 50000.0f);
    t.targets[12] = std::clamp(e.tint, -80.0f, 80.0f);
    t.has_raw_wb = true;
  } else {
    // A raw file without a usable white balance of its own gets neutral values, and the flag is
    // not raised, so they can be told from a real choice.
    t.targets[11] = kNeutralMired;
    t.targets[12] = 0;
  }
  // Bounded by both sizes, so surplus entries in the edits are ignored and absent ones leave the
  // target as it was initialised.
  for (std::size_t i = 0; i < t.hsl.size() && i < e.hsl.size(); ++i) {
    t.hsl[i] = std::clamp(e.hsl[i], -100.0f, 100.0f);
  }
  return t;
}

bool edits_count(const EditSliders& edits, bool is_raw, bool raw_wb_set) {
  // A custom white balance alone is enough to make a photo worth learning from, even with the
  // sliders untouched.
  return metadata::edits_have_settings(edits, is_raw) || raw_wb_set;
}

// Decides whether a photo can skip rendering. An unknown key, a different white-balance flag or
// one value off by more than 0.001 means it must be read again.
bool is_unchanged_saved_sample(const SavedSampleMap& saved, const std::string& key,
                               const SampleTargets& t) {
  auto it = saved.find(key);
  if (it == saved.end()) return false;
  const SavedSample& s = it->second;
  if (s.has_raw_wb != t.has_raw_wb) return false;
  for (std::size_t i = 0; i < t.targets.size(); ++i) {
    // Written as a negated comparison so that NaN on either side counts as changed.
    if (!(std::fabs(s.targets[i] - t.targets[i]) <= 0.001f)) return false;
  }
  for (std::size_t i = 0; i < t.hsl.size(); ++i) {
    if (!(std::fabs(s.hsl[i] - t.hsl[i]) <= 0.001f)) return false;
  }
  return true;
}

// Picks indices spread evenly over the range, with the first and last included once the limit is
// at least 2. For n = 10 and a limit of 3 the exact positions 0, 4.5 and 9 become 0, 5 and 9. As
// the limit is below n here, no index repeats.
std::vector<std::size_t> max_sample_indices(std::size_t n, std::optional<uint64_t> limit) {
  std::vector<std::size_t> out;
  // No limit, a limit of zero and a limit that covers everything all mean every photo.
  if (!limit || *limit == 0 || *limit >= n) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = i;
    return out;
  }
  const uint64_t m = *limit;
  // The formula below divides by m − 1, so a single sample needs its own answer.
  if (m == 1) return {0};
  for (uint64_t k = 0; k < m; ++k) {
    out.push_back(static_cast<std::size_t>(((m - 1) / 2 + k * (n - 1)) / (m - 1)));
  }
  return out;
}

// Half the processors, between 2 and 8, but no more workers than photos: 12 processors give 6 and
// 32 give 8. An unknown processor count arrives as 0 and gives 2. Zero photos still give one
// worker.
std::size_t training_worker_count(std::size_t photos, unsigned p) {
  const std::size_t w = p < 4 ? 2 : std::min<std::size_t>(p / 2, 8);
  return std::min(w, std::max<std::size_t>(photos, 1));
}

std::string training_progress_label(std::string_view label, uint64_t done, uint64_t total,
                                    uint64_t read, uint64_t saved, uint64_t smart_previews,
                                    Clock::time_point start, Clock::time_point now) {
  // The speed comes from photos actually read, while the remaining count comes from all finished
  // ones. With 40 of 100 done, 20 of them read in 10 seconds, the rate is 2.0 photos/s and the 60
  // left show as "~30s left".
  std::string out = saved == 0 ? fmt::format("{} ({}/{})", label, done, total)
                               : fmt::format("{} ({}/{}, {} saved)", label, done, total, saved);
  if (read >= 2) {
    const double elapsed = std::chrono::duration<double>(now - start).count();
    const double rate = elapsed > 0 ? static_cast<double>(read) / elapsed : 0.0;
    // Too short a time or too low a rate would give a wild estimate, so both parts are left out.
    if (elapsed >= 0.4 && rate >= 0.1) {
      out += fmt::format(" \u00b7 {:.1f} photos/s", rate);
      if (done < total) {
        // At least one second, so an unfinished run does not show "~0s left".
        const uint64_t s = std::max<uint64_t>(
            1, static_cast<uint64_t>(std::llround(static_cast<double>(total - done) / rate)));
        if (s < 60) {
          out += fmt::format(" \u00b7 ~{}s left", s);
        } else if (s < 3600) {
          out += s % 60 == 0 ? fmt::format(" \u00b7 ~{}m left", s / 60)
                             : fmt::format(" \u00b7 ~{}m {}s left", s / 60, s % 60);
        } else {
          // Seconds are dropped from an hour on: 3725 seconds show as "~1h 2m left".
          out += fmt::format(" \u00b7 ~{}h {}m left", s / 3600, (s / 60) % 60);
        }
      }
    }
  }
  if (smart_previews > 0) out += " \u00b7 Smart Previews";
  return out;
}

// ---- Profile, probe and saved samples ----

std::expected<aa::PelquoraProfile, std::string> load_trainable_profile(
    const aa::ProfileStore& store, std::string_view id) {
  if (aa::is_builtin_profile(store, id)) {
    return std::unexpected(message(
        "Starter profiles are read-only. Create a personal profile first to train on your edits."));
  }
  auto profile = aa::load_profile(store, id);
  if (!profile) return std::unexpected(fmt::format("Profile `{}` was not found.", id));
  if (profile->stage3) {
    return std::unexpected(fmt::format(
        "\"{}\" is a Stage 3 neural ONNX profile. Create a new personal profile to train locally.",
        profile->name));
  }
  return std::move(*profile);
}

bool vision_encoder_available(const aa::ProfileStore& store, const aa::PelquoraProfile& profile,
                              OnnxSessionCache* sessions) {
  // Without a session cache there is nothing to run the encoder with. Otherwise the encoder is
  // probed with an empty image list, and only the kind of outcome matters.
  if (!sessions) return false;
  const EmbeddingOutcome probe =
      compute_vision_embedding(store, *sessions, {}, encoder_request_of(profile), "Auto", nullptr);
  return std::holds_alternative<EncoderEmbeddings>(probe);
}

SavedSampleMap load_saved_sample_targets(const aa::ProfileStore& store,
                                         const aa::PelquoraProfile& profile) {
  SavedSampleMap map;
  auto bank = aa::load_profile_bank(store, profile);
  // A bank that cannot be loaded gives an empty map, which means no photo is reused and all are
  // read.
  if (!bank) return map;
  // If a key occurs twice, the later sample wins.
  for (const aa::TrainingSample& s : *bank) map[s.key] = {s.targets, s.hsl, s.has_raw_wb};
  return map;
}

// ---- Reading ----

namespace {

// Appends full batches to the bank; a batch that cannot be appended stays with the run.
void checkpoint_sample(ReadRun& run, aa::TrainingSample sample) {
  TrainingCheckpoint& cp = run.checkpoint;
  std::vector<aa::TrainingSample> batch;
  {
    std::lock_guard lock(cp.mutex);
    cp.batch.push_back(std::move(sample));
    if (cp.batch.size() < kCheckpointBatch) return;
    // Taking the full batch out under the lock lets other workers go on adding samples while this
    // one writes to the bank.
    batch.swap(cp.batch);
  }
  // One writer at a time. This lock is taken with the checkpoint mutex released, and the mutex is
  // then taken inside it; the reverse order could deadlock.
  std::lock_guard bank_lock(cp.bank_write);
  if (cp.bank_full || !aa::bank_has_room(*run.store, *run.profile, batch)) {
    // Once set, this stays set, so later batches go straight to the unsaved samples without asking
    // the bank again.
    cp.bank_full = true;
    std::lock_guard lock(cp.mutex);
    std::move(batch.begin(), batch.end(), std::back_inserter(cp.unsaved));
    return;
  }
  auto appended = aa::append_samples_to_bank(*run.store, *run.profile, batch);
  std::lock_guard lock(cp.mutex);
  if (appended) {
    cp.added += appended->added;
    cp.updated += appended->updated;
    cp.saved += batch.size();
  } else {
    // Only the first failure is kept for the message after reading. The samples themselves wait
    // for the final fit.
    if (!cp.append_failure) cp.append_failure = appended.error();
    std::move(batch.begin(), batch.end(), std::back_inserter(cp.unsaved));
  }
}

void report_progress(ReadRun& run, uint64_t done) {
  ReadProgressGate& gate = run.gate;
  // A worker that finds the gate busy drops its report instead of waiting, so progress output does
  // not slow the reading.
  std::unique_lock lock(gate.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const auto now = Clock::now();
  // Reports are spaced by the interval, except the one for the last photo, which is let through at
  // once.
  if (done != run.total && (now < gate.last_emit || now - gate.last_emit < kProgressInterval)) {
    return;
  }
  // The "saved" figure in the label counts photos reused from the bank, not samples written during
  // this run.
  const uint64_t saved = run.use_checkpoint || run.saved ? run.reused.load() : 0;
  const std::string label =
      training_progress_label(run.label, done, run.total, run.read.load(), saved,
                              run.smart_previews.load(), run.start, now);
  if (gate.events) emit_training_progress(*gate.events, done, run.total, label);
  gate.last_emit = now;
}

}  // namespace

// Makes the sample of one photo and sends it one of two ways: into the checkpoint, which returns
// nothing, or back to the caller as a slot. An empty result here is therefore not a failure.
std::optional<PhotoSlot> finish_sample(ReadRun& run, const AnalysisPreview& preview,
                                       const EditSliders& edits, bool is_raw, bool raw_wb_set,
                                       const std::string& identity) {
  const SampleTargets t = targets_from_edits(edits, is_raw, raw_wb_set);
  // A preview developed with fixed neutral gains does not count as having its own raw white
  // balance. The target values are kept; just the flag is cleared.
  const bool has_raw_wb = t.has_raw_wb && !preview.white_balance_fixed;
  const std::string key = aa::sample_key(identity);
  const aa::FeatureVector features = aa::extract_features(preview.preview);
  // Counts only photos that were rendered, since the speed shown to the user is based on it.
  run.read.fetch_add(1);
  if (run.use_checkpoint && !run.vision) {
    aa::TrainingSample s;
    s.key = key;
    s.features.assign(features.begin(), features.end());
    s.targets = t.targets;
    s.hsl = t.hsl;
    s.has_raw_wb = has_raw_wb;
    s.trained_unix = run.reading_unix;
    checkpoint_sample(run, std::move(s));
    return std::nullopt;
  }
  PhotoSlot slot;
  slot.sample = {key, std::vector<float>(features.begin(), features.end()), t.targets, t.hsl,
                 has_raw_wb};
  // The encoder runs after reading, so its pixels must be kept until then. Without vision the
  // features suffice and the image is let go.
  if (run.vision) {
    slot.image = trevanoke::faces::RgbImage{preview.preview.width, preview.preview.height,
                                            preview.preview.image};
  }
  return slot;
}

GatheredSamples run_reading_phase(ReadRun& run, const PhotoReader& reader) {
  // One interval in the past, so the first finished photo is reported at once.
  run.gate.last_emit = Clock::now() - kProgressInterval;
  run.start = Clock::now();
  run.reading_unix = aa::unix_time_now();
  const std::size_t workers = training_worker_count(run.total, std::thread::hardware_concurrency());
  // Each worker fills its own list, which needs no lock. The vector is sized before the threads
  // start, so their references into it stay valid.
  std::vector<std::vector<std::pair<std::size_t, PhotoSlot>>> results(workers);
  {
    // The threads join at the end of this block, so the code after it reads the results with no
    // worker still running.
    std::vector<std::jthread> threads;
    for (std::size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&run, &reader, &out = results[w]] {
        while (!run.cancel.is_cancelled()) {
          // Hands each index to exactly one worker. Cancelling is noticed between photos here, and
          // by the reader if it passes the flag on.
          const std::size_t i = run.next.fetch_add(1);
          if (i >= run.total) break;
          try {
            if (auto slot = reader(run, i)) out.emplace_back(i, std::move(*slot));
          } catch (const std::exception&) {
            // One photo's failure gives nothing for it; the run goes on.
          }
          // Failed and skipped photos count as done too, or the progress would not reach the
          // total.
          report_progress(run, run.done.fetch_add(1) + 1);
        }
      });
    }
  }
  GatheredSamples g;
  g.canceled = run.cancel.is_cancelled();
  // Puts the slots back in photo order, so the order of the samples does not depend on which
  // thread finished first.
  std::vector<std::optional<PhotoSlot>> slots(run.total);
  for (auto& list : results) {
    for (auto& [i, slot] : list) slots[i] = std::move(slot);
  }
  for (auto& slot : slots) {
    if (!slot) continue;
    // Images and samples are pushed together, since the fit later matches embedding i to pending
    // sample i.
    if (slot->image) g.images.push_back(std::move(*slot->image));
    g.pending.push_back(std::move(slot->sample));
  }
  {
    std::lock_guard lock(run.checkpoint.mutex);
    // What the bank did not take, followed by the last batch that never filled up.
    g.buffered = std::move(run.checkpoint.unsaved);
    std::move(run.checkpoint.batch.begin(), run.checkpoint.batch.end(),
              std::back_inserter(g.buffered));
    g.checkpoint_added = run.checkpoint.added;
    g.checkpoint_updated = run.checkpoint.updated;
    g.saved = run.checkpoint.saved;
    if (run.checkpoint.append_failure && run.gate.events) {
      emit_training_progress(
          *run.gate.events, run.done.load(), run.total,
          fmt::format("Could not add samples to the bank while reading ({}); {} samples are kept "
                      "for the final fit",
                      *run.checkpoint.append_failure, g.buffered.size()));
    }
  }
  g.reused = run.reused.load();
  g.smart_previews_used = run.smart_previews.load();
  g.photo_total = run.total;
  const uint64_t gathered = g.saved + g.pending.size() + g.buffered.size();
  // Whatever was neither gathered nor reused: of 100 photos with 65 gathered and 20 reused, 15 are
  // skipped. After a cancel this includes photos not reached. The comparison keeps the unsigned
  // subtraction from wrapping.
  g.skipped = run.total > gathered + g.reused ? run.total - gathered - g.reused : 0;
  return g;
}

std::expected<TrainingResult, std::string> fit_and_save_training_run(
    const aa::ProfileStore& store, aa::PelquoraProfile profile, GatheredSamples g,
    const trevanoke::base::CancelFlag& cancel, OnnxSessionCache* sessions,
    const std::shared_ptr<EventSink>& events) {
  const uint64_t now_unix = aa::unix_time_now();
  std::optional<EncoderEmbeddings> embedded;
  // A cancelled run still saves what it gathered, but does not spend time on embeddings.
  if (!g.canceled && !g.images.empty() && sessions) {
    EmbeddingOutcome outcome = compute_vision_embedding(
        store, *sessions, g.images, encoder_request_of(profile), "Auto", &cancel);
    // A cancel during the embedding step ends the run before anything is fitted. Any other outcome
    // without embeddings lets the fit go on with the features alone.
    if (std::holds_alternative<EmbeddingCancelled>(outcome)) {
      return std::unexpected(message(kTrainingCanceled));
    }
    if (auto* e = std::get_if<EncoderEmbeddings>(&outcome)) embedded = std::move(*e);
  }
  std::vector<aa::TrainingSample> samples = std::move(g.buffered);
  for (std::size_t i = 0; i < g.pending.size(); ++i) {
    PendingSample& p = g.pending[i];
    aa::TrainingSample s;
    // A missing or empty embedding leaves its sample with only the photographic features.
    if (embedded && i < embedded->embeddings.size() && !embedded->embeddings[i].empty()) {
      s.vision_embedding = std::move(embedded->embeddings[i]);
      s.vision_encoder_sha256 = embedded->encoder.sha256;
    }
    s.key = std::move(p.key);
    s.features = std::move(p.features);
    s.targets = p.targets;
    s.hsl = p.hsl;
    s.has_raw_wb = p.has_raw_wb;
    s.trained_unix = now_unix;
    samples.push_back(std::move(s));
  }
  if (events) {
    emit_training_progress(*events, g.photo_total, g.photo_total,
                           g.canceled ? "Saving progress & fitting profile\u2026"
                                      : "Fitting your AI editing profile\u2026");
  }
  std::optional<aa::EncoderInfo> encoder;
  // Only the embeddings were moved from above, so the encoder's description is still intact here.
  if (embedded) encoder = embedded->encoder;
  auto trained = aa::train_and_save_profile(store, std::move(profile), std::move(samples), encoder);
  if (!trained) return std::unexpected(trained.error());
  if (trained->left_out > 0 && events) {
    emit_training_progress(
        *events, g.photo_total, g.photo_total,
        trained->left_out == 1
            ? std::string("The sample bank is full: its oldest sample was left out")
            : fmt::format("The sample bank is full: the {} oldest samples were left out",
                          trained->left_out));
  }
  TrainingResult r;
  r.profile_id = trained->profile.id;
  r.profile_name = trained->profile.name;
  // Samples written to the bank during reading and those added by the final fit are counted apart,
  // so the result needs both.
  r.added = g.checkpoint_added + trained->added;
  r.updated = g.checkpoint_updated + trained->updated;
  r.total_samples = trained->profile.sample_count;
  r.skipped = g.skipped;
  r.stage_label = stage_label(trained->profile.stage);
  r.canceled_early = g.canceled;
  r.reused_saved = g.reused;
  r.smart_previews_used = g.smart_previews_used;
  return r;
}

std::expected<TrainingStart, std::string> start_training(const TrainingInput& in, bool read_saved) {
  TrainingStart start;
  start.store = open_profile_store(*in.state);
  auto profile = load_trainable_profile(start.store, in.profile_id);
  if (!profile) return std::unexpected(profile.error());
  start.profile = std::move(*profile);
  // Probed before reading because the answer decides whether images are kept and whether samples
  // may go to the bank early.
  start.vision = vision_encoder_available(start.store, start.profile, in.sessions.get());
  if (read_saved) start.saved = load_saved_sample_targets(start.store, start.profile);
  return start;
}

void prepare_read_run(ReadRun& run, const TrainingInput& in, const TrainingStart& start,
                      std::size_t total, std::string_view label, bool use_checkpoint) {
  run.state = in.state.get();
  // These pointers refer to the caller's TrainingStart, which must stay in place until reading
  // ends.
  run.store = &start.store;
  run.profile = &start.profile;
  // Null for a run without checkpoints, which turns reuse of saved samples off.
  run.saved = use_checkpoint ? &start.saved : nullptr;
  run.cancel = in.cancel;
  run.total = total;
  run.vision = start.vision;
  run.use_checkpoint = use_checkpoint;
  run.label = std::string(label);
  run.gate.events = in.events;
  if (use_checkpoint) run.checkpoint.batch.reserve(kCheckpointBatch);
}

std::expected<TrainingResult, std::string> finish_training_run(TrainingStart start,
                                                               GatheredSamples g,
                                                               const TrainingInput& in,
                                                               std::string_view nothing_found) {
  const uint64_t gathered = g.saved + g.pending.size() + g.buffered.size();
  if (g.canceled && gathered == 0) return std::unexpected(message(kTrainingCanceled));
  // Reused photos alone are enough to go on: 50 unchanged photos give no new sample, yet the
  // profile is still fitted.
  if (!g.canceled && gathered == 0 && g.reused == 0) return std::unexpected(message(nothing_found));
  return fit_and_save_training_run(start.store, std::move(start.profile), std::move(g), in.cancel,
                                   in.sessions.get(), in.events);
}

// ---- Folder and files ----

namespace {

constexpr std::string_view kNoSavedEdits =
    "No photos with saved edits (.xmp sidecar or embedded DNG settings) were found. In Lightroom, "
    "select your finished photos and press Cmd+S (or export a catalog via File \u2192 Export as "
    "Catalog\u2026).";

bool is_regular_file_followed(const fs::path& p) {
  std::error_code ec;
  // The error code form answers false for a missing or unreadable path instead of throwing.
  return fs::is_regular_file(p, ec);
}

XmpPhotoState read_xmp(const AppState& state, const fs::path& p, bool is_raw) {
  return metadata::read_xmp_photo_state(metadata::metadata_engine_of(state), p, is_raw, 5500.0f,
                                        0.0f,
                                        metadata::reading_dng_mode(state.data_dir, p, is_raw));
}

std::optional<PhotoSlot> read_edited_photo(ReadRun& run, const std::vector<fs::path>& paths,
                                           std::size_t i) {
  const fs::path& p = paths[i];
  // A first judgement from the path alone; the rendered preview may correct it below.
  bool is_raw = raw_engine::is_raw_photo_path(p);
  XmpPhotoState x = read_xmp(*run.state, p, is_raw);
  if (!edits_count(x.edits, is_raw, x.custom_white_balance)) return std::nullopt;
  // Reuse is limited to runs without vision, as those need the pixels again. The identity is found
  // without rendering, so an unchanged photo costs little more than reading its settings.
  if (!run.vision && run.saved && !run.saved->empty()) {
    const SampleTargets t = targets_from_edits(x.edits, is_raw, x.custom_white_balance);
    if (auto identity = neutral_identity(p)) {
      if (is_unchanged_saved_sample(*run.saved, aa::sample_key(*identity), t)) {
        run.reused.fetch_add(1);
        return std::nullopt;
      }
    }
  }
  auto preview = render_neutral_preview(*run.state, p, &run.cancel, false);
  if (!preview) return std::nullopt;
  // The meaning of the temperature depends on whether the photo is raw, so a corrected judgement
  // requires reading the edits again and testing them again.
  if (preview->preview.is_raw != is_raw) {
    is_raw = preview->preview.is_raw;
    x = read_xmp(*run.state, p, is_raw);
    if (!edits_count(x.edits, is_raw, x.custom_white_balance)) return std::nullopt;
  }
  return finish_sample(run, *preview, x.edits, is_raw, x.custom_white_balance, preview->identity);
}

}  // namespace

void collect_training_photos(const fs::path& folder, std::vector<fs::path>& out, int depth) {
  // The chosen folder has depth 0, so six levels of subfolders are searched. This also ends a loop
  // made by folder links, which are followed.
  if (depth > 6) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    std::error_code e;
    const fs::path& p = entry.path();
    if (fs::is_directory(p, e)) {
      const std::string name = p.filename().string();
      // Skips hidden folders. A name that is not valid UTF-8 is not tested for the dot and is
      // searched.
      if (trevanoke::base::is_valid_utf8(name) && name.starts_with('.')) continue;
      collect_training_photos(p, out, depth + 1);
    } else if (fs::is_regular_file(p, e) && raw_engine::is_supported_photo_path(p)) {
      out.push_back(p);
    }
  }
}

std::expected<TrainingResult, std::string> run_folder_training_job(const TrainingInput& in,
                                                                   const fs::path& folder) {
  if (in.events) {
    emit_training_progress(*in.events, 0, 1, "Scanning folder for edited RAW/DNG photos\u2026");
  }
  std::vector<fs::path> paths;
  collect_training_photos(folder, paths, 0);
  if (paths.empty()) {
    return std::unexpected(
        message("No supported RAW, DNG, or JPEG photos were found in that folder."));
  }
  return train_profile_from_paths(in, std::move(paths));
}

std::expected<TrainingResult, std::string> train_profile_from_paths(const TrainingInput& in,
                                                                    std::vector<fs::path> paths) {
  // Comes before the paths are checked, so a profile that cannot be trained is reported ahead of
  // an unusable selection.
  auto start = start_training(in, true);
  if (!start) return std::unexpected(start.error());
  std::erase_if(paths, [](const fs::path& p) {
    return !is_regular_file_followed(p) || !raw_engine::is_supported_photo_path(p);
  });
  if (paths.empty()) {
    return std::unexpected(message("No supported RAW, DNG, or JPEG photos were selected."));
  }
  // Sorted before the limit is applied, so the same files give the same evenly spread choice
  // whatever order they arrived in.
  std::stable_sort(paths.begin(), paths.end());
  paths = limit_to_max_samples(std::move(paths), in.max_samples);
  ReadRun run;
  prepare_read_run(run, in, *start, paths.size(), "Reading edited photos", true);
  GatheredSamples g = run_reading_phase(
      run, [&paths](ReadRun& r, std::size_t i) { return read_edited_photo(r, paths, i); });
  return finish_training_run(std::move(*start), std::move(g), in, kNoSavedEdits);
}

// ---- The current shoot ----

std::expected<TrainingResult, std::string> run_profile_training_task(const TrainingInput& in) {
  AppState& state = *in.state;
  auto start = start_training(in, false);
  if (!start) return std::unexpected(start.error());
  std::vector<PhotoEntry> photos;
  {
    // The edited entries are copied under the lock, so the long reading below does not hold it and
    // later changes to the session do not affect the run.
    std::lock_guard lock(state.library.session_mutex);
    for (const PhotoEntry& p : state.library.session.photos) {
      if (p.edited) photos.push_back(p);
    }
  }
  if (photos.empty()) {
    return std::unexpected(message(
        "No edited photos in the current shoot yet. Open a shoot, adjust a few photos in the "
        "Edit tab, then click Train from Current Shoot."));
  }
  ReadRun run;
  // Without checkpoints, all samples of this run stay in memory until the final fit.
  prepare_read_run(run, in, *start, photos.size(), "Learning from your edits", false);
  GatheredSamples g = run_reading_phase(run, [&photos](ReadRun& r, std::size_t i) {
    const PhotoEntry& photo = photos[i];
    auto preview = render_neutral_preview(*r.state, photo.path, &r.cancel, false);
    // The type is spelled out because both returns of the lambda must have the same type.
    if (!preview) return std::optional<PhotoSlot>();
    // The white balance counts as set once it is more than 1 away from the as-shot value: 5200.5
    // against 5200 does not count, 5300 does.
    const bool raw_wb_set =
        photo.is_raw && std::fabs(photo.edits.temperature - photo.edits.as_shot_temperature) > 1.0f;
    return finish_sample(r, *preview, photo.edits, preview->preview.is_raw, raw_wb_set,
                         preview->identity);
  });
  // Every edited photo is read again, so nothing is reused: an empty gathering is a failure.
  return finish_training_run(std::move(*start), std::move(g), in,
                             "Could not decode any edited photos from the current shoot.");
}

}  // namespace pelquora::app::ai_adjust
