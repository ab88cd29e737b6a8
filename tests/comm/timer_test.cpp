/*
 * Checks when a Timer expires, with a fake millisecond clock in place of the real one. Each test
 * sets fakeNow before it constructs the timer, because construction already begins a period, and
 * then moves the clock to either side of the limit.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "comm/comm.h"
#include "support/seams.h"

namespace {

class TimerTest : public ::testing::Test {};

TEST_F(TimerTest, StartsWithItsDefaults) {
  fakeNow = 1000;
  Timer timer(FakeClock);
  EXPECT_FLOAT_EQ(timer.seconds.load(), 2.0f);
  EXPECT_EQ(timer.state.load(), 0);
  EXPECT_EQ(timer.retries.load(), 1);
  fakeNow = 2999;
  EXPECT_EQ(timer.IsTimeout(), 0);
  fakeNow = 3000;
  EXPECT_NE(timer.IsTimeout(), 0);
}

TEST_F(TimerTest, ExpiresOnceItsSecondsHavePassedSinceStart) {
  struct Case {
    const char* name;
    uint32_t start;
    float seconds;
    uint32_t elapsed;
    bool expired;
  };
  // In the wrap rows the clock passes zero: 0xFFFFFF00 + 0x200 becomes 0x100, yet 512 ms have
  // passed, more than the 500 allowed. With 0x1F0 it is 496 ms, still too few.
  const Case cases[] = {
      {"just before", 5000, 1.5f, 1499, false},
      {"exactly", 5000, 1.5f, 1500, true},
      {"long after", 5000, 1.5f, 90000, true},
      {"zero period", 5000, 0.0f, 0, true},
      {"across the wrap", 0xFFFFFF00u, 0.5f, 0x200, true},
      {"before the wrap ends", 0xFFFFFF00u, 0.5f, 0x1F0, false},
      {"long period", 0, 14400.0f, 14399999, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeNow = c.start;
    Timer timer(FakeClock);
    timer.seconds = c.seconds;
    timer.Start();
    fakeNow = c.start + c.elapsed;  // wraps like the tick counter
    EXPECT_EQ(timer.IsTimeout() != 0, c.expired);
  }
}

TEST_F(TimerTest, StartBeginsThePeriodAgain) {
  fakeNow = 100;
  Timer timer(FakeClock);
  timer.seconds = 1.0f;
  fakeNow = 1200;
  ASSERT_NE(timer.IsTimeout(), 0);
  // The new period counts from 1200, not from the first start at 100, so it ends at 2200.
  timer.Start();
  EXPECT_EQ(timer.IsTimeout(), 0);
  fakeNow = 2199;
  EXPECT_EQ(timer.IsTimeout(), 0);
  fakeNow = 2200;
  EXPECT_NE(timer.IsTimeout(), 0);
}

}  // namespace
