/*
 * Runs the AI cull over a list of photos and turns verdicts into marks. run_cull_job measures the
 * photos in parallel into one record each, groups the records into bursts, optionally lets the
 * local vision model revise some verdicts, then merges the result into the open session by photo
 * id, saves the marks and updates the library. The stages hand on the same records vector, whose
 * positions match the input photos, so it must not be reordered before the review ends. The folder
 * generation taken at the start is compared again before each later stage that relies on the
 * session still showing that folder.
 */
#include "app/cull/cull_job.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "app/cull/vision_verdicts.h"
#include "app/library/collection_status.h"
#include "app/library/photo_cache.h"
#include "app/memory.h"
#include "app/photo_id.h"
#include "app/photo_workers.h"
#include "app/raw_engine/raw_engine.h"
#include "app/vision/local_vlm_state.h"
#include "app/vision/vision_commands.h"
#include "app/vision/vlm_request.h"
#include "trevanoke/base/pool.h"
#include "trevanoke/cull/burst_grouping.h"
#include "trevanoke/cull/image_measures.h"
#include "trevanoke/cull/photo_verdict.h"
#include "trevanoke/faces/face_detector.h"

namespace pelquora::app::cull {

namespace fs = std::filesystem;
namespace tc = trevanoke::cull;

namespace {

// The review keeps at most this many reduced images; later candidates are rendered again.
constexpr std::size_t kReviewCacheLimit = 450;
// Images cached during the analysis are reduced to this edge; those rendered again for the review
// are asked for at kReviewRenderLongEdge and go to the model without passing through
// reduce_for_review.
constexpr uint32_t kReviewLongEdge = 448;
constexpr uint32_t kReviewRenderLongEdge = 480;
// Names of saved files listed in a canceled save's message.
constexpr std::size_t kListedSavedFiles = 12;

// Sent only for photos whose verdict is closed eyes. It asks for one key more than kGeneralPrompt,
// eyeState, to tell a blink from eyes closed on purpose or in laughter.
constexpr std::string_view kClosedEyesPrompt =
    "You are a wedding & portrait photo editor double-checking a photo flagged for closed eyes. "
    "Classify \"eyeState\" as one of: \"accidental_blink\" | \"romantic_closed\" | "
    "\"laughing_squint\" | \"open\". Also classify \"focus\": \"sharp\"|\"soft\"|\"blurry\", "
    "\"expression\": \"great\"|\"natural\"|\"awkward_talk\"|\"blink\"|\"grimace\", "
    "\"lighting\": \"good\"|\"dark_muddy\"|\"blown_out\"|\"harsh_shadow\", \"framing\": "
    "\"good\"|\"cut_off_head\"|\"cluttered_accidental\", \"score\": integer 1 to 10 "
    "(1-3=reject, 4-5=weak, 6-7=usable, 8-9=strong keeper, 10=exceptional), \"reason\": 3-6 "
    "word summary. Reply ONLY with valid one-line JSON containing keys eyeState, focus, "
    "expression, lighting, framing, score, reason.";
constexpr std::string_view kGeneralPrompt =
    "You are a wedding & portrait photo editor culling client photos. Classify each category "
    "honestly (do NOT penalize romantic closed-eye embraces, happy laughing smiles, or soft "
    "background bokeh): \"focus\": \"sharp\" | \"soft\" | \"blurry\"; \"expression\": \"great\" "
    "| \"natural\" | \"awkward_talk\" | \"blink\" | \"grimace\"; \"lighting\": \"good\" | "
    "\"dark_muddy\" | \"blown_out\" | \"harsh_shadow\"; \"framing\": \"good\" | \"cut_off_head\" "
    "| \"cluttered_accidental\"; \"score\": integer 1 to 10 (1-3=reject, 4-5=weak/flawed, "
    "6-7=usable, 8-9=strong keeper, 10=exceptional); \"reason\": 3-6 word summary. Reply ONLY "
    "with valid one-line JSON containing keys focus, expression, lighting, framing, score, "
    "reason.";

using ReviewImage = vision::RgbImage;

// The lower bound keeps the short side of a very long, narrow image from shrinking to almost
// nothing. Callers cap the result at the source's side, so the bound cannot enlarge an image.
uint32_t round_side(double v) {
  return std::max<uint32_t>(vision::kVisionMinSide, static_cast<uint32_t>(std::round(v)));
}

// The image reduced to a long edge of 448 by area averaging: every source pixel adds to exactly
// one target pixel.
ReviewImage reduce_for_review(const AnalysisImage& image) {
  const uint32_t long_side = std::max(image.width, image.height);
  // An image already small enough is passed on at its own size and never enlarged.
  if (long_side <= kReviewLongEdge) return {image.width, image.height, image.bytes};
  // For 1600x1200 the scale is 0.28, which gives 448x336 as long as the minimum side allows it.
  const double scale = double(kReviewLongEdge) / long_side;
  const uint32_t w = std::min(image.width, round_side(image.width * scale));
  const uint32_t h = std::min(image.height, round_side(image.height * scale));
  std::vector<uint32_t> sums(std::size_t{w} * h * 3, 0);
  std::vector<uint32_t> counts(std::size_t{w} * h, 0);
  for (uint32_t y = 0; y < image.height; ++y) {
    // Integer scaling keeps the row in range: with 1200 rows reduced to 336, the last one, 1199,
    // lands in row 335. As the target is never larger than the source, each target pixel receives
    // at least one source pixel.
    const std::size_t ty = std::size_t{y} * h / image.height;
    for (uint32_t x = 0; x < image.width; ++x) {
      const std::size_t t = ty * w + std::size_t{x} * w / image.width;
      const uint8_t* px = &image.bytes[(std::size_t{y} * image.width + x) * 3];
      for (std::size_t c = 0; c < 3; ++c) sums[t * 3 + c] += px[c];
      ++counts[t];
    }
  }
  ReviewImage out{w, h, std::vector<uint8_t>(sums.size())};
  for (std::size_t t = 0; t < counts.size(); ++t) {
    // Adding n / 2 before the division rounds to the nearest value instead of down: a sum of 10
    // over 4 pixels gives 12 / 4 = 3, where plain division would give 2.
    const uint32_t n = std::max<uint32_t>(1, counts[t]);
    for (std::size_t c = 0; c < 3; ++c)
      out.bytes[t * 3 + c] = static_cast<uint8_t>((sums[t * 3 + c] + n / 2) / n);
  }
  return out;
}

// Passes on only the options that the built-in measures read; the marking, saving and engine
// options stay with the job.
tc::CullMeasureOptions measure_options(const CullOptions& o) {
  tc::CullMeasureOptions m;
  m.blur_threshold = o.blur_threshold;
  m.eyes_closed_threshold = o.eyes_closed_threshold;
  m.allow_romantic_closed_eyes = o.allow_romantic_closed_eyes;
  m.duplicate_sensitivity = o.duplicate_sensitivity;
  return m;
}

// Does nothing when the job has no event sink, so callers need not check for one.
void progress(const CullJobInput& in, uint64_t done, uint64_t total, std::string_view label) {
  if (in.events) emit_job_progress(*in.events, kCullJobName, done, total, label);
}

// What the review tells the summary. A failure can stand beside a reviewed count above zero,
// because the verdicts changed before the model stopped answering are kept. The average stays
// empty when no answer could be used.
struct ReviewOutcome {
  uint64_t reviewed = 0;
  uint64_t rescued = 0;
  std::optional<float> average;
  bool any_success = false;
  // Why the review stopped before its end, when a request failed.
  std::optional<std::string> failure;
};

// The local model's second opinion on the keepers and the blinks, changing their verdicts in
// place. A model that cannot answer costs only the review: the built-in verdicts stand and the
// failure is told. Only a cancel fails the run.
std::expected<ReviewOutcome, std::string> review_with_vision(
    const CullJobInput& in, vision::LocalVlmState& vlm, std::vector<AnalysisRecord>& records,
    std::map<std::size_t, ReviewImage>& cache) {
  // A threshold of 0.01 or less switches off its half of the review: the quality threshold for
  // keepers, the eyes threshold for blinks. A blink inside a burst is asked about only if it is
  // the burst's best, so the grouping must have run before this.
  const CullOptions& o = in.options;
  struct Candidate {
    std::size_t index;
    bool closed_eyes;
  };
  // The list is fixed before the first request. A burst alternate promoted during the loop is
  // therefore not added to it.
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const CullResult& r = records[i].result;
    if (r.status == CullStatus::kKeep) {
      if (o.quality_threshold > 0.01f) candidates.push_back({i, false});
    } else if (r.status == CullStatus::kClosedEyes && o.eyes_closed_threshold > 0.01f &&
               (!r.burst_group_id || r.burst_best)) {
      candidates.push_back({i, true});
    }
  }
  ReviewOutcome out;
  if (candidates.empty()) return out;
  const uint64_t m = candidates.size();
  progress(in, 0, m, "Starting local Qwen3-VL Vision model\u2026");
  const auto& cancel = in.job.cancel();
  float score_sum = 0;
  uint64_t attempts = 0;
  bool last_failed = false;
  for (uint64_t k = 1; k <= m; ++k) {
    const Candidate& c = candidates[k - 1];
    if (cancel.is_cancelled()) return std::unexpected(std::string(kCanceled));
    progress(in, k, m,
             c.closed_eyes
                 ? fmt::format("Full Vision AI double-checking closed eyes ({}/{})\u2026", k, m)
                 : fmt::format(
                       "Full Vision AI reviewing blur, expressions, framing & light ({}/{})\u2026",
                       k, m));
    ReviewImage image;
    // Moving the image out and erasing its entry frees the memory photo by photo as the review
    // advances, instead of holding the whole cache to the end.
    if (auto it = cache.find(c.index); it != cache.end()) {
      image = std::move(it->second);
      cache.erase(it);
    } else {
      const PhotoEntry& photo = in.photos[c.index];
      auto rendered =
          in.job.state()->services.engine
              ? in.job.state()->services.engine->render_analysis_image(photo, kReviewRenderLongEdge)
              : std::unexpected(std::string("no photo engine is running"));
      // A photo that cannot be rendered keeps its built-in verdict. Skipping the rest of the loop
      // also leaves attempts and last_failed alone, so a bad file is not taken for a model that
      // does not answer.
      if (!rendered) continue;
      image = {rendered->width, rendered->height, std::move(rendered->bytes)};
    }
    auto answer = vision::run_local_vlm_request(vlm, image,
                                                c.closed_eyes ? kClosedEyesPrompt : kGeneralPrompt,
                                                c.closed_eyes ? 144 : 128, cancel);
    // A request that fails and an answer that cannot be parsed both end up as an error in review,
    // and count alike in the stopping rule below.
    std::expected<vision::VlmCullReview, std::string> review =
        answer ? vision::parse_vlm_cull_review(*answer)
               : std::expected<vision::VlmCullReview, std::string>(std::unexpected(answer.error()));
    if (review) {
      CullResult& result = records[c.index].result;
      // A review of closed eyes may rescue the photo. A review of a keeper may instead return a
      // burst group, and another photo of that group is then promoted in its place.
      if (c.closed_eyes) {
        if (apply_closed_eyes_review(result, *review, o)) ++out.rescued;
      } else if (auto group = apply_vision_review(result, *review, o)) {
        tc::promote_burst_alternate(records, *group);
      }
      score_sum += review->score;
      ++out.reviewed;
      out.any_success = true;
      last_failed = false;
    } else {
      // Checked before the failure is counted, since a canceled request also comes back as an
      // error and would otherwise be reported as the model's failure.
      if (cancel.is_cancelled()) return std::unexpected(std::string(kCanceled));
      // The first request failing means the model cannot answer at all (a server that does not
      // start); two failures in a row, that it stopped answering.
      if (attempts == 0 || last_failed) {
        // Success, failure, success, failure runs on, because each success clears last_failed;
        // success, failure, failure stops here. The remaining candidates keep their built-in
        // verdicts.
        out.failure = review.error();
        break;
      }
      last_failed = true;
    }
    ++attempts;
  }
  // Rounded to one decimal: scores adding up to 22 over 3 photos give 7.33, stored as 7.3. The
  // check also avoids a division by zero.
  if (out.reviewed > 0) {
    out.average = std::round(score_sum / float(out.reviewed) * 10.0f) / 10.0f;
  }
  return out;
}

// Counts the verdicts as they stand at the call, so it has to come after the grouping and the
// review, which may both change them.
CullSummary count_verdicts(const std::vector<AnalysisRecord>& records) {
  CullSummary s;
  for (const AnalysisRecord& r : records) count_cull_status(s, r.result.status);
  return s;
}

// Falls back to the last part of the path when the entry carries no file name.
std::string file_name_of(const PhotoEntry& p) {
  return p.filename.empty() ? path_text(fs::path(p.path).filename()) : p.filename;
}

}  // namespace

// A negative count becomes 1 here. apply_cull_flags refuses one beforehand, while run_cull_job
// passes its option straight in.
int32_t cull_star_count(int32_t selection_stars) {
  return std::clamp(selection_stars, 1, 5);
}

// Returns false and leaves the entry untouched for a photo left to review, which callers take as
// "no write". Flag mode sets 1 or -1 and leaves the rating alone. Star mode sets the rating, 0 for
// a photo not kept, and touches the flag only to lift a reject from a keeper, so that the stars
// and the flag do not contradict each other.
bool apply_cull_mark(PhotoEntry& p, CullStatus status, CullMarkMode mode, int32_t stars,
                     bool romantic_keeps) {
  if (status == CullStatus::kReview) return false;
  const bool keeper =
      status == CullStatus::kKeep || (status == CullStatus::kRomanticClosedEyes && romantic_keeps);
  if (mode == CullMarkMode::kFlag) {
    p.flag = keeper ? 1 : -1;
  } else if (keeper) {
    p.rating = stars;
    if (p.flag == -1) p.flag = 0;
  } else {
    p.rating = 0;
  }
  // The mark so far exists only in memory; the entry counts as unsynchronised until a save has
  // been recorded.
  p.xmp_synced = false;
  return true;
}

// Packs the same mark as a change that can be applied to another entry later, so the session and
// the write follow one rule. The arguments are captured by value, since the change can outlive the
// call that made it.
std::shared_ptr<const metadata::PhotoChange> cull_mark_change(CullStatus status, CullMarkMode mode,
                                                              int32_t stars, bool romantic_keeps) {
  return std::make_shared<const metadata::PhotoChange>(
      [=](PhotoEntry& p) { apply_cull_mark(p, status, mode, stars, romantic_keeps); });
}

// Verdicts reach the session only after analysis, grouping and review are complete, so a cancel or
// an error before the merge leaves the session's photos as they were. Marks are put into the
// session before they are saved, and a later error return does not take them back here.
std::expected<CullRunReply, std::string> run_cull_job(CullJobInput in) {
  AppState& state = *in.job.state();
  const CullOptions& o = in.options;
  const bool vision_engine = o.engine_mode == CullEngineMode::kLocalVisionModel;
  std::shared_ptr<vision::LocalVlmState> vlm;
  if (vision_engine) {
    // A missing model ends the run before any photo is analysed; a model that fails later only
    // shortens the review.
    vlm = vision::local_vlm_state(state.services);
    if (!vlm || !vision::local_vlm_is_installed(*vlm)) {
      return std::unexpected(std::string(kVisionNotDownloaded));
    }
  }
  const std::string engine_name(vision_engine ? kVisionEngineName : kBasicEngineName);
  const auto& cancel = in.job.cancel();
  // The job's waits for memory (the review's renders) end with it.
  const ImageWorkCancel stop(cancel);
  CullRunReply reply;

  // ---- Analysis ----
  // Several photos at once on a few threads of the job's own: each makes one photo's analysis
  // image and runs its measures on it as soon as it is there, so that only a few images are alive
  // at a time. Not on tasks of the data-parallel pool: a render waits there for its room in the
  // memory budget, and the work holding that room may need the pool's workers to end. The
  // records keep the order of the input photos.
  std::vector<AnalysisRecord> records(in.photos.size());
  // Ordered by photo position, so that the last entry is always the one furthest from the start
  // and can be dropped when the cache is full.
  std::map<std::size_t, ReviewImage> review_cache;
  bool detector_active = false;
  std::optional<std::string> detector_note;
  if (!in.photos.empty()) {
    // A detector that does not load does not stop the run: the measures then work with an empty
    // list of faces, and the note goes into the summary.
    auto load = trevanoke::faces::load_face_detector_with_note(in.resource_dirs);
    detector_active = load.detector.has_value();
    if (!detector_active) detector_note = load.note;
    const tc::CullMeasureOptions measures = measure_options(o);
    const uint64_t n = in.photos.size();
    std::mutex review_mutex;
    PhotoWorkAccumulators acc;
    PhotoWorkerOptions workers;
    // As many as the pool's runs would take (a run held to one thread analyses one at a time).
    workers.processors = static_cast<unsigned>(trevanoke::base::default_thread_count());
    // The analysis keeps the turn it had on the pool, beside the page's pictures.
    workers.background = false;
    // Progress counts the photos analysed so far, one event at a time.
    workers.progress = [&](uint64_t done, uint64_t total) {
      progress(in, done, total, fmt::format("Checking sharpness & eyes ({}/{})\u2026", done, n));
    };
    auto analysed = run_parallel_photo_workers(
        in.photos.size(), cancel,
        [&](std::size_t i) {
          // Each worker writes only to the record at its own position, in a vector sized
          // beforehand, so the records need no lock. The review cache is shared and does need one.
          const PhotoEntry& photo = in.photos[i];
          AnalysisRecord& record = records[i];
          record.id = photo.id;
          record.captured_unix = photo.capture.captured_unix;
          auto image = state.services.engine ? state.services.engine->render_analysis_image(
                                                   photo, raw_engine::kCullAnalysisLongEdge)
                                             : std::unexpected(std::string("no photo engine"));
          // An unreadable photo still gets a record with its id and a reason, so the merge can
          // show why it has no verdict. Its review status keeps it away from both the vision model
          // and the marks.
          if (!image || !image->view().valid()) {
            record.result.status = CullStatus::kReview;
            record.result.reason = fmt::format("Could not read preview ({})",
                                               image ? std::string("empty image") : image.error());
          } else {
            const auto view = image->view();
            std::vector<trevanoke::faces::Face> faces;
            if (load.detector) faces = trevanoke::faces::detect_faces(*load.detector, view);
            record.hashes = tc::PhotoHashes{tc::difference_hash(view), tc::center_hash(view),
                                            tc::face_region_hash(view, faces)};
            record.result = tc::analyze_photo(view, faces, measures);
            // Only these two statuses can become review candidates. The reduction runs outside the
            // lock, so workers wait for each other only during the insertion.
            if (vision_engine && (record.result.status == CullStatus::kKeep ||
                                  record.result.status == CullStatus::kClosedEyes)) {
              // The lowest positions are kept, as a run in order keeps the first ones.
              ReviewImage reduced = reduce_for_review(*image);
              std::lock_guard lock(review_mutex);
              // With 450 images held, adding position 700 when the highest is 620 drops 700 again;
              // adding position 100 drops 620.
              review_cache.emplace(i, std::move(reduced));
              if (review_cache.size() > kReviewCacheLimit)
                review_cache.erase(std::prev(review_cache.end()));
            }
          }
        },
        acc, workers);
    // An error from the workers and a cancel noted in the accumulators are separate outcomes, and
    // both must be checked before the records are used, as some may not be filled in.
    if (!analysed) return std::unexpected(analysed.error());
    if (acc.canceled.load()) return std::unexpected(std::string(kCanceled));
  }
  // Must come before the review, which reads each record's burst group and best mark. A single
  // photo has nothing to be grouped with.
  if (o.group_duplicates && records.size() >= 2) {
    tc::group_bursts(records, o.duplicate_sensitivity);
  }
  ReviewOutcome review;
  if (vision_engine && !records.empty()) {
    auto reviewed = review_with_vision(in, *vlm, records, review_cache);
    if (!reviewed) return std::unexpected(reviewed.error());
    review = std::move(*reviewed);
  }
  // Releases what the review did not take, such as images of photos whose verdict changed in the
  // grouping or those left after an early stop.
  review_cache.clear();

  // ---- Summary ----
  CullSummary& summary = reply.summary;
  summary = count_verdicts(records);
  summary.face_detector_active = detector_active;
  summary.face_detector_note = std::move(detector_note);
  summary.local_vlm_active = review.any_success;
  summary.engine_used = engine_name;
  summary.vlm_reviewed = review.reviewed;
  summary.vlm_rescued_eyes = review.rescued;
  summary.vlm_avg_score = review.average;
  if (review.failure) {
    summary.vlm_error = *review.failure;
    reply.notes.push_back(fmt::format(
        "The vision review stopped early; the built-in verdicts were kept: {}", *review.failure));
  }

  // ---- Merge into the session ----
  if (state.library.folder_generation.load() != in.generation) {
    return std::unexpected(std::string(kFolderChangedDuringRun));
  }
  // The pointers lead into records, which must not be resized or destroyed while this map is in
  // use. Matching goes by id because the run may have covered only part of the session's photos,
  // and positions would then differ.
  std::unordered_map<std::string, const CullResult*> verdicts;
  for (const AnalysisRecord& r : records) verdicts.emplace(r.id, &r.result);
  const int32_t stars = cull_star_count(o.selection_stars);
  std::vector<metadata::PendingWrite> batch;
  {
    auto session = state.library.edit_session();
    // Asked again with the session in hand, because the folder may have changed between the first
    // check and this point.
    if (state.library.folder_generation.load() != in.generation) {
      return std::unexpected(std::string(kFolderChangedDuringRun));
    }
    for (PhotoEntry& p : session->photos) {
      auto it = verdicts.find(p.id);
      if (it == verdicts.end()) continue;
      // A photo given no mark (one left to review, as one that could not be read) gets no
      // write: its files stay as they are.
      if (o.auto_apply_flags && apply_cull_mark(p, it->second->status, o.mark_mode, stars,
                                                o.allow_romantic_closed_eyes)) {
        // The sequence number is taken while the session is being edited, so the order of the
        // writes follows the order in which the marks were made.
        batch.push_back({p, in.order->next_sequence(),
                         cull_mark_change(it->second->status, o.mark_mode, stars,
                                          o.allow_romantic_closed_eyes)});
      }
      // The verdict is stored even when no mark was applied, which lets apply_cull_flags turn it
      // into a mark later.
      p.cull = *it->second;
    }
  }

  // ---- Saving marks ----
  if (o.auto_apply_flags && !batch.empty()) {
    metadata::SaveOptions save;
    save.dng_sidecar = in.dng_mode && *in.dng_mode == DngMode::kSidecar;
    save.cancel = cancel;
    std::shared_ptr<EventSink> events = in.events;
    // Holds its own reference to the event sink, so the callback does not depend on the job input.
    const auto saving = [events](uint64_t done, uint64_t total) {
      if (!events) return;
      emit_job_progress(*events, kCullJobName, done, total,
                        fmt::format("Saving AI cull flags to metadata ({}/{})\u2026", done, total));
    };
    save.progress = [saving](uint64_t done, uint64_t total, bool) { saving(done, total); };
    // The save is a step of its own: its bar starts empty under its own label, rather than at
    // the first photos it reports after the analysis's full bar.
    saving(0, batch.size());
    auto saved = metadata::save_photo_metadata(state, metadata::metadata_engine_of(state),
                                               *in.order, batch, save);
    if (!saved) return std::unexpected("AI Cull failed: " + saved.error());
    (void)metadata::mark_saved(state, metadata::metadata_engine_of(state), in.generation, *saved,
                               save.dng_sidecar);
    // Handled after mark_saved, so that files written before the cancel are already recorded as
    // saved when the run returns its error.
    if (saved->stopped) {
      std::string message =
          fmt::format("AI Culling canceled while saving metadata ({} of {} files saved).",
                      saved->files_written.size(), batch.size());
      std::vector<std::string> names;
      // Names follow the order of the batch, not the order in which the files were written.
      for (const metadata::PendingWrite& w : batch) {
        if (saved->files_written.contains(w.photo.id)) names.push_back(file_name_of(w.photo));
      }
      if (!names.empty()) {
        message += " Saved: ";
        // With 15 files saved, the message lists 12 names and ends with "and 3 more".
        for (std::size_t i = 0; i < names.size() && i < kListedSavedFiles; ++i) {
          message += (i ? ", " : "") + names[i];
        }
        if (names.size() > kListedSavedFiles) {
          message += fmt::format(" and {} more", names.size() - kListedSavedFiles);
        }
        message += ".";
      }
      return std::unexpected(std::move(message));
    }
    reply.saved_metadata = saved->files_written.size();
    reply.save_failed = saved->failed;
    // Photos that could not be written do not fail the run; the reply carries their number and the
    // first reason.
    if (saved->failed > 0) {
      reply.notes.push_back(fmt::format("Could not write the marks of {} of {} photos: {}",
                                        saved->failed, batch.size(),
                                        saved->first_failure.value_or("unknown failure")));
    }
  }

  // ---- Library and reply ----
  std::optional<std::string> collection_id;
  std::optional<std::string> folder;
  {
    // Reads the session again after the save, so the reply shows the marks as they now stand, for
    // all its photos and not just those analysed. Copying the ids here lets the library work below
    // run without the lock.
    std::lock_guard lock(state.library.session_mutex);
    if (state.library.folder_generation.load() != in.generation) {
      return std::unexpected(std::string(kFolderChangedAfterRun));
    }
    reply.photos = state.library.session.photos;
    collection_id = state.library.session.collection_id;
    folder = state.library.session.folder;
  }
  const std::shared_ptr<library::Library> lib = state.services.library;
  if (collection_id) {
    // Library trouble becomes a note rather than an error, since the verdicts are already in the
    // session.
    if (!lib) {
      reply.notes.push_back("Could not store the cull results: the library is not open");
    } else if (auto stored =
                   library::save_cull_results(*lib, *collection_id, reply.photos, summary);
               !stored) {
      reply.notes.push_back("Could not store the cull results in the library: " + stored.error());
    }
    // The results belong to the collection read above and are stored in any case, but the cover is
    // refreshed only while the same folder is open.
    if (state.library.folder_generation.load() == in.generation) {
      library::refresh_collection_cover(state, *collection_id, reply.photos, true);
    }
  }
  if (folder && lib) {
    if (summary.analyzed > 0) {
      // Photos with romantic closed eyes that were kept count as keepers here: 40 kept and 3
      // romantic are recorded as 43. A run that analysed nothing adds no entry and only reads the
      // existing history.
      reply.folder_run_history = library::record_cull_run(
          *lib, *folder, engine_name, summary.analyzed, summary.keep + summary.romantic_kept);
      if (!reply.folder_run_history) {
        reply.notes.push_back("Could not record the cull run in the library");
      }
    } else {
      reply.folder_run_history = library::read_folder_run_history(*lib, *folder);
    }
  }
  // The library work above ran without the session lock, so the folder may have changed meanwhile,
  // and the photos in the reply would then belong to a folder no longer open.
  if (state.library.folder_generation.load() != in.generation) {
    return std::unexpected(std::string(kFolderChangedAfterRun));
  }
  return reply;
}

}  // namespace pelquora::app::cull
