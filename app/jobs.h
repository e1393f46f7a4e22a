// Background jobs and profile training: the two single slots, cancellation, and the progress
// events "job-progress" and "training-progress".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/events.h"

namespace pelquora::app {

struct JobProgress {
  std::string job;
  uint64_t done = 0;
  uint64_t total = 0;
  std::string label;
};

std::string job_progress_json(const JobProgress& p);

// What a running job's handle holds: the application state, its cancel flag and its id. The
// handles below release their own slot on destruction; a moved-from handle holds no state.
class JobHandle {
 public:
  JobHandle(JobHandle&&) noexcept = default;
  JobHandle& operator=(JobHandle&&) = delete;
  JobHandle(const JobHandle&) = delete;

  const std::shared_ptr<AppState>& state() const { return state_; }
  const CancelFlag& cancel() const { return cancel_; }
  uint64_t id() const { return id_; }

 protected:
  JobHandle(std::shared_ptr<AppState> state, CancelFlag cancel, uint64_t id)
      : state_(std::move(state)), cancel_(std::move(cancel)), id_(id) {}
  ~JobHandle() = default;

 private:
  std::shared_ptr<AppState> state_;
  CancelFlag cancel_;
  uint64_t id_;
};

// The handle a job's body holds while it runs. Releasing it (destruction) empties the slot when
// the slot still holds this job.
class BackgroundJob : public JobHandle {
 public:
  BackgroundJob(std::shared_ptr<AppState> state, CancelFlag cancel, uint64_t id)
      : JobHandle(std::move(state), std::move(cancel), id) {}
  BackgroundJob(BackgroundJob&&) noexcept = default;
  ~BackgroundJob();
};

// The same for the profile training slot.
class TrainingJob : public JobHandle {
 public:
  TrainingJob(std::shared_ptr<AppState> state, CancelFlag cancel, uint64_t id)
      : JobHandle(std::move(state), std::move(cancel), id) {}
  TrainingJob(TrainingJob&&) noexcept = default;
  ~TrainingJob();
};

std::expected<BackgroundJob, std::string> begin_background_job(std::shared_ptr<AppState> state,
                                                               std::string_view label);
std::expected<TrainingJob, std::string> begin_training_job(std::shared_ptr<AppState> state,
                                                           std::string_view profile_id);

// Asks the running background job and the running folder scan to stop.
void cancel_background_work(AppState& state);
void cancel_training(AppState& state);
bool is_training_profile(AppState& state, std::string_view profile_id);

std::expected<void, std::string> emit_progress_event(EventSink& events, std::string_view event,
                                                     const JobProgress& progress);
void emit_job_progress(EventSink& events, std::string_view job, uint64_t done, uint64_t total,
                       std::string_view label);
void emit_training_progress(EventSink& events, uint64_t done, uint64_t total,
                            std::string_view label);

}  // namespace pelquora::app
