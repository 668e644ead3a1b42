#include "jobs/admission.hpp"

#include <gtest/gtest.h>

#include "jobs/cartoon_jobs.hpp"

namespace lumidrel::jobs {
namespace {

TEST(Admission, DrainRefusesNewRequestsAndTheCountNeverGoesBelowZero) {
  ProcessingAdmission a;
  EXPECT_TRUE(a.enter_processing_request());
  a.set_draining(true);
  EXPECT_FALSE(a.enter_processing_request());
  EXPECT_EQ(a.active_processing_requests(), 1);
  a.leave_processing_request();
  a.leave_processing_request();
  EXPECT_EQ(a.active_processing_requests(), 0);
}

TEST(Admission, ActiveCountTakesEveryUnfinishedRecord) {
  ProcessingAdmission a;
  ProcessStates states;
  BatchItems results;
  CartoonJobs jobs;
  auto count = [&] { return a.with_lock([&] { return a.active_processing_count_locked(states, results, jobs); }); };
  EXPECT_EQ(count(), 0);

  // Records whose state says they are at work, and those that are finished
  // (in any case), one of each per map.
  struct Case {
    std::optional<std::string> state;
    bool active;
  };
  const Case stages[] = {{"processing", true}, {"Canceling", true}, {std::nullopt, false}, {"", false},
                         {"DONE", false},      {"idle", false},     {"cancelled", false},  {"completed", false}};
  int expected = 0;
  int i = 0;
  for (const auto& c : stages) {
    const std::string key = "k" + std::to_string(i++);
    ProcessState s;
    s.stage = c.state;
    states.set(key, s);
    expected += c.active;
  }
  EXPECT_EQ(count(), expected);

  // A batch item without a status waits in the queue.
  results.set("a.png", BatchItem{});
  BatchItem done;
  done.status = "done";
  results.set("b.png", done);
  EXPECT_EQ(count(), expected + 1);

  // A local single job counts until it has completed.
  start_cartoon_job(jobs, "j1", 4);
  EXPECT_EQ(count(), expected + 2);
  complete_cartoon_job(jobs, "j1", "/uploads/processed_j1.png", "卡通/插画放大");
  EXPECT_EQ(count(), expected + 1);

  // And the requests counted in.
  a.enter_processing_request();
  EXPECT_EQ(count(), expected + 2);
}

TEST(Admission, TheLockIsReentrantForTheDrain) {
  ProcessingAdmission a;
  ProcessStates states;
  BatchItems results;
  CartoonJobs jobs;
  // What an update restart does in one step: set the flag and read the count.
  const int active = a.with_lock([&] {
    a.set_draining(true);
    return a.active_processing_count_locked(states, results, jobs);
  });
  EXPECT_EQ(active, 0);
  EXPECT_TRUE(a.draining());
}

}  // namespace
}  // namespace lumidrel::jobs
