/*
 * Keeps at most one background job and one training run going, each in its own mutex-guarded slot
 * of the application state, and sends their progress as JSON events. A begin function fills an
 * empty slot and returns a handle; destroying the handle empties the slot again. Cancelling only
 * signals the flag, so a slot stays taken until the job's body lets go of its handle.
 */
#include "app/jobs.h"

#include "trevanoke/base/json.h"

namespace pelquora::app {

namespace json = trevanoke::base::json;

namespace {
// A bare string literal passed to put would choose this overload, because pointer to bool is a
// standard conversion and ranks above the one to string_view. Wrap text in std::string_view, as
// job_progress_json does.
inline void put(json::Writer& w, std::string_view k, bool b) {
  w.field_bool(k, b);
}
inline void put(json::Writer& w, std::string_view k, float f) {
  w.field_f32(k, f);
}
inline void put(json::Writer& w, std::string_view k, std::string_view s) {
  w.field_string(k, s);
}
}  // namespace

std::string job_progress_json(const JobProgress& p) {
  json::Writer w;
  w.begin_object();
  put(w, "job", std::string_view(p.job));
  w.field_u64("done", p.done);
  w.field_u64("total", p.total);
  put(w, "label", std::string_view(p.label));
  w.end_object();
  return w.take();
}

// The shared pointer to the state lives in the base class and is destroyed after this body, so the
// mutex outlives the lock taken here.
BackgroundJob::~BackgroundJob() {
  AppState* s = state().get();
  if (s == nullptr) return;  // moved from
  std::lock_guard lock(s->jobs.active_job_mutex);
  // The id comparison keeps a handle from clearing a slot that holds some other job.
  if (s->jobs.active_job && s->jobs.active_job->job_id == id()) s->jobs.active_job.reset();
}

TrainingJob::~TrainingJob() {
  AppState* s = state().get();
  if (s == nullptr) return;  // moved from
  std::lock_guard lock(s->jobs.training_job_mutex);
  if (s->jobs.training_job && s->jobs.training_job->job_id == id()) s->jobs.training_job.reset();
}

// Testing and filling the slot happen under one lock, so two callers can't both find it empty. The
// label is used only in the refusal text.
std::expected<BackgroundJob, std::string> begin_background_job(std::shared_ptr<AppState> state,
                                                               std::string_view label) {
  std::lock_guard lock(state->jobs.active_job_mutex);
  if (state->jobs.active_job) {
    return std::unexpected(
        "Another background task is already running. Wait for it to finish or cancel it before "
        "starting " +
        std::string(label) + ".");
  }
  uint64_t id = state->jobs.next_job_id.fetch_add(1);
  CancelFlag flag;
  state->jobs.active_job = ActiveJob{id, flag};
  // Moving the state here doesn't endanger the held mutex: the returned handle already owns the
  // state when the lock is released.
  return BackgroundJob(std::move(state), flag, id);
}

std::expected<TrainingJob, std::string> begin_training_job(std::shared_ptr<AppState> state,
                                                           std::string_view profile_id) {
  std::lock_guard lock(state->jobs.training_job_mutex);
  if (state->jobs.training_job) {
    return std::unexpected(std::string(
        "Profile training is already running in the background. Wait for it to finish or pause "
        "it before starting another training run."));
  }
  // Both kinds of job draw ids from the same counter, but their slots are separate, so training
  // can run beside a background job.
  uint64_t id = state->jobs.next_job_id.fetch_add(1);
  CancelFlag flag;
  state->jobs.training_job = ActiveTraining{std::string(profile_id), id, flag};
  return TrainingJob(std::move(state), flag, id);
}

// The two locks are taken one after the other, never together. A training run is not touched.
void cancel_background_work(AppState& state) {
  {
    std::lock_guard lock(state.jobs.active_job_mutex);
    if (state.jobs.active_job) state.jobs.active_job->cancel.cancel();
  }
  std::lock_guard lock(state.jobs.scan_cancel_mutex);
  if (state.jobs.scan_cancel) state.jobs.scan_cancel->cancel();
}

void cancel_training(AppState& state) {
  std::lock_guard lock(state.jobs.training_job_mutex);
  if (state.jobs.training_job) state.jobs.training_job->cancel.cancel();
}

bool is_training_profile(AppState& state, std::string_view profile_id) {
  std::lock_guard lock(state.jobs.training_job_mutex);
  return state.jobs.training_job && state.jobs.training_job->profile_id == profile_id;
}

// A refused name returns an error before anything is sent.
std::expected<void, std::string> emit_progress_event(EventSink& events, std::string_view event,
                                                     const JobProgress& progress) {
  if (!is_valid_event_name(event))
    return std::unexpected("invalid event name " + std::string(event));
  events.emit(event, job_progress_json(progress));
  return {};
}

void emit_job_progress(EventSink& events, std::string_view job, uint64_t done, uint64_t total,
                       std::string_view label) {
  (void)emit_progress_event(events, "job-progress",
                            JobProgress{std::string(job), done, total, std::string(label)});
}

void emit_training_progress(EventSink& events, uint64_t done, uint64_t total,
                            std::string_view label) {
  (void)emit_progress_event(events, "training-progress",
                            JobProgress{"train", done, total, std::string(label)});
}

// Accepts 1 to 128 ASCII letters, digits and the four signs below: "job-progress" passes, while
// "job progress" fails on its space.
bool is_valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace pelquora::app
