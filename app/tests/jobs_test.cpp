/*
 * Checks that one background job at a time holds the slot in AppState, that profile training has a
 * slot of its own, and what progress events look like as JSON. The job tests build a fresh
 * AppState, so ids start at 1. A handle from begin_background_job keeps the slot until it is
 * destroyed; cancelling raises a flag but does not free the slot.
 */
#include "app/jobs.h"

#include <gtest/gtest.h>

#include "app/tests/test_support.h"

namespace pelquora::app {
namespace {

TEST(BackgroundJobs, SecondJobIsRefusedWithItsOwnLabel) {
  auto state = std::make_shared<AppState>();
  auto cull = begin_background_job(state, "AI Culling");
  ASSERT_TRUE(cull);
  EXPECT_EQ(cull->id(), 1u);
  auto exp = begin_background_job(state, "Exporting JPEGs");
  ASSERT_FALSE(exp);
  // The message names the refused job, not "AI Culling", which holds the slot.
  EXPECT_EQ(exp.error(),
            "Another background task is already running. Wait for it to finish or cancel it "
            "before starting Exporting JPEGs.");
}

TEST(BackgroundJobs, CancelledJobHoldsTheSlotUntilItEnds) {
  auto state = std::make_shared<AppState>();
  // The optional lets the test end the job at a chosen point, since destroying the handle frees
  // the slot.
  std::optional<BackgroundJob> job;
  job.emplace(*begin_background_job(state, "AI Culling"));
  CancelFlag flag = job->cancel();
  cancel_background_work(*state);
  EXPECT_TRUE(flag.is_cancelled());
  EXPECT_FALSE(begin_background_job(state, "Exporting JPEGs"));
  job.reset();  // the job noticed the flag and ended
  auto next = begin_background_job(state, "Exporting JPEGs");
  ASSERT_TRUE(next);
  // The refused attempt used up no id: the first job had 1, so this one gets 2.
  EXPECT_EQ(next->id(), 2u);
  EXPECT_FALSE(next->cancel().is_cancelled());  // every job gets a new flag
}

TEST(BackgroundJobs, ReleasingAStaleHandleLeavesTheNewJob) {
  auto state = std::make_shared<AppState>();
  auto first = std::make_unique<BackgroundJob>(*begin_background_job(state, "a"));
  {
    std::lock_guard lock(state->jobs.active_job_mutex);
    // Id 99 differs from the first job's id 1, so releasing the old handle must compare ids before
    // it empties the slot.
    state->jobs.active_job = ActiveJob{99, CancelFlag()};  // the slot now holds another job
  }
  first.reset();
  std::lock_guard lock(state->jobs.active_job_mutex);
  ASSERT_TRUE(state->jobs.active_job);
  EXPECT_EQ(state->jobs.active_job->job_id, 99u);
}

TEST(BackgroundJobs, CancelStopsTheScanTooAndDoesNothingWhenIdle) {
  auto state = std::make_shared<AppState>();
  cancel_background_work(*state);  // nothing runs: no effect, no failure
  EXPECT_FALSE(state->jobs.active_job);
  CancelFlag scan;
  // The copy in the state and the local flag share one cancelled mark, so a cancel through the
  // state shows in `scan`.
  state->jobs.scan_cancel = scan;
  cancel_background_work(*state);
  EXPECT_TRUE(scan.is_cancelled());
}

TEST(TrainingJobs, RunSideBySideWithJobsAndShareTheIdCounter) {
  auto state = std::make_shared<AppState>();
  auto job = begin_background_job(state, "AI Auto-Adjust");
  auto training = begin_training_job(state, "profile-a");
  ASSERT_TRUE(job);
  ASSERT_TRUE(training);
  // The job before it took id 1 from the same counter.
  EXPECT_EQ(training->id(), 2u);
  EXPECT_TRUE(is_training_profile(*state, "profile-a"));
  EXPECT_FALSE(is_training_profile(*state, "profile-A"));
  EXPECT_FALSE(is_training_profile(*state, "profile-b"));
  auto second = begin_training_job(state, "profile-b");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "Profile training is already running in the background. Wait for it to finish or "
            "pause it before starting another training run.");
  cancel_training(*state);
  EXPECT_TRUE(training->cancel().is_cancelled());
  EXPECT_FALSE(job->cancel().is_cancelled());
}

TEST(Progress, PayloadsAndEventNames) {
  testing::RecordingSink sink;
  emit_job_progress(sink, "export", 3, 10, "Exporting a.jpg (3/10)\u2026");
  emit_training_progress(sink, 1, 2, "Training \"x\"");
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].first, "job-progress");
  EXPECT_EQ(
      sink.events[0].second,
      "{\"job\":\"export\",\"done\":3,\"total\":10,\"label\":\"Exporting a.jpg (3/10)\u2026\"}");
  EXPECT_EQ(sink.events[1].first, "training-progress");
  // The quotes inside the label come out escaped, while the ellipsis in the other payload stays a
  // plain character.
  EXPECT_EQ(sink.events[1].second,
            "{\"job\":\"train\",\"done\":1,\"total\":2,\"label\":\"Training \\\"x\\\"\"}");
  auto bad = emit_progress_event(sink, "job progress", JobProgress{});
  // An event name with a space is refused before anything reaches the sink, so the count stays 2.
  EXPECT_FALSE(bad);
  EXPECT_EQ(sink.events.size(), 2u);
}

}  // namespace
}  // namespace pelquora::app
