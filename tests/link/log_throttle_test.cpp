/*
 * Feeds a LogThrottle with made-up times and checks which reports pass and when the count of
 * held-back ones is written. Admit and Flush take the time as an argument, so nothing here waits.
 * One test walks a single throttle through a table of steps, the other checks the form a count
 * takes in the log file when the throttle is for warnings.
 */
#include "link/log_throttle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/scoped_paths.h"
#include "support/temp_dir.h"

namespace {

enum Op { kAdmit, kFlush, kFinal };

struct Step {
  Op op;
  uint32_t at;  // ms of the timer clock
  bool admitted;  // for kAdmit
  std::string line;  // the trace line written, if any
};

const char* OpName(Op op) { return op == kAdmit ? "admit" : op == kFlush ? "flush" : "final"; }

TEST(LogThrottleTest, LetsOneReportAnIntervalThroughAndReportsTheCountOnce) {
  const std::string none;
  // One sequence on one throttle: each row depends on those before it. The seconds are rounded up:
  // 6500 to 9000 is 2500 ms and reads 3 s, 9000 to 9200 reads 1 s. Across the wrap, 4294967000 to
  // 800 is 296 + 800 = 1096 ms, which reads 2 s, while at 600 only 896 ms have passed and nothing
  // is due.
  const Step steps[] = {
      {kAdmit, 5000, true, none},
      {kAdmit, 5010, false, none},
      {kAdmit, 5999, false, none},
      {kFlush, 5999, false, none},  // not due yet
      {kFlush, 6000, false, "SRV: Thing: ... and 2 more in the last 1 s\n"},
      {kFlush, 6500, false, none},  // counted once
      {kAdmit, 6500, true, none},   // the interval counts from the last report let through
      {kAdmit, 6600, false, none},
      {kAdmit, 9000, true, "SRV: Thing: ... and 1 more in the last 3 s\n"},
      {kAdmit, 9100, false, none},
      {kFinal, 9200, false, "SRV: Thing: ... and 1 more in the last 1 s\n"},
      {kFinal, 9300, false, none},
      // The tick counter wraps.
      {kAdmit, 4294967000u, true, none},
      {kAdmit, 200, false, none},
      {kFlush, 600, false, none},
      {kAdmit, 800, true, "SRV: Thing: ... and 1 more in the last 2 s\n"},
  };
  LogCapture capture;
  debugLevel = 1;
  LogThrottle throttle("Thing", LogThrottle::kTraceLines);
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << OpName(step.op) << " at " << step.at);
    // The capture keeps growing, so only lines added after this point belong to the step.
    size_t before = capture.DebugLines().size();
    if (step.op == kAdmit) {
      EXPECT_EQ(throttle.Admit(step.at), step.admitted);
    } else {
      // A final flush writes a pending count even before the interval is over, as at 9200.
      throttle.Flush(step.at, step.op == kFinal);
    }
    std::vector<std::string> lines = capture.DebugLines();
    std::vector<std::string> expected;
    if (!step.line.empty()) expected.push_back(step.line);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
              expected);
  }
}

TEST(LogThrottleTest, CountOfWarningsIsAnEntryWithItsOwnTimeStamp) {
  TempDir dir;
  ScopedPaths paths(dir.path());
  LogCapture capture;
  debugLevel = 2;
  LogThrottle throttle("Connection attempt from unknown manager", LogThrottle::kWarnings);
  ASSERT_TRUE(throttle.Admit(1000));
  ASSERT_FALSE(throttle.Admit(1001));
  // Exactly 1000 ms after the admitted report, the earliest moment the count is due.
  throttle.Flush(2000);
  std::string text = ReadFile(dir.File("Server.log"));
  // Drops carriage returns so that one expected text fits either style of line ending.
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  EXPECT_EQ(text,
            "1997/03/05 09:07:03 Connection attempt from unknown manager: ... and 1 more in the "
            "last 1 s\n");
  EXPECT_EQ(capture.DebugLines().front(), "SRV: KelvoServer warning:\n");
}

}  // namespace
