/*
 * Feeds a LoadingWatch chosen tick values, so neither a process nor a real clock is needed. One
 * test walks a single launched job through a table of checks, the other covers settling a job and
 * launching the next.
 */
#include "renderer/loading_watch.h"

#include <gtest/gtest.h>

namespace {

using Verdict = LoadingWatch::Verdict;

constexpr uint32_t kTimeout = 300;  // seconds

TEST(LoadingWatchTest, VerdictsFollowTheLaunchTheExitAndTheTimeout) {
  struct Step {
    const char* what;
    uint32_t job;
    bool alive;
    uint32_t now;
    Verdict verdict;
  };
  // Launched as job 5 just before the tick counter wraps.
  const uint32_t launch = 0xFFFFFF00u;
  // The order matters: the grace runs from the check that first finds job 5 dead, at launch +
  // 2000, not from the launch. The launch is 256 ticks short of the wrap, so launch + 1000 is tick
  // 744. Overdue begins at 301000 ms, as 300999 still waits.
  const Step steps[] = {
      {"another job", 4, false, launch + 5000, Verdict::kWait},
      {"loading", 5, true, launch + 1000, Verdict::kWait},
      {"at the timeout, across the wrap", 5, true, launch + kTimeout * 1000 + 999, Verdict::kWait},
      {"past the timeout", 5, true, launch + kTimeout * 1000 + 1000, Verdict::kOverdue},
      {"exit seen: its report may still come", 5, false, launch + 2000, Verdict::kWait},
      {"within the grace", 5, false, launch + 2000 + LoadingWatch::kReportGraceMs - 1,
       Verdict::kWait},
      {"no report after the grace", 5, false, launch + 2000 + LoadingWatch::kReportGraceMs,
       Verdict::kDied},
  };
  LoadingWatch watch;
  EXPECT_EQ(watch.Check(5, false, launch, kTimeout), Verdict::kWait) << "nothing launched";
  watch.Launched(5, launch);
  for (const Step& s : steps) {
    EXPECT_EQ(watch.Check(s.job, s.alive, s.now, kTimeout), s.verdict) << s.what;
  }
}

TEST(LoadingWatchTest, SettledOrReplacedRendererIsNoLongerWatched) {
  LoadingWatch watch;
  watch.Launched(5, 0);
  watch.Settle(4);  // an earlier job's
  EXPECT_EQ(watch.Check(5, true, 301000, kTimeout), Verdict::kOverdue);
  watch.Settle(5);
  EXPECT_EQ(watch.Check(5, true, 301000, kTimeout), Verdict::kWait);
  // A new launch starts afresh, its exit unseen.
  watch.Launched(6, 10000);
  EXPECT_EQ(watch.Check(6, false, 20000, kTimeout), Verdict::kWait);
  // Job 6 has been loading for 390 seconds by now, but the question is about job 5, which is no
  // longer watched.
  EXPECT_EQ(watch.Check(5, true, 400000, kTimeout), Verdict::kWait);
}

}  // namespace
