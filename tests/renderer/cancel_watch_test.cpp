#include "renderer/cancel_watch.h"

#include <gtest/gtest.h>

namespace {

TEST(CancelWatchTest, TheFirstCancelOfTheJobCountsUntilItsRendererIsSettled) {
  CancelWatch watch;
  uint32_t at = 0;
  EXPECT_FALSE(watch.Pending(5, &at));
  watch.Cancelled(5, 1000);
  watch.Cancelled(5, 2000);  // a repeated cancel does not give more time
  ASSERT_TRUE(watch.Pending(5, &at));
  EXPECT_EQ(at, 1000u);
  EXPECT_FALSE(watch.Pending(6, &at));
  watch.Settle(4);  // an earlier job's renderer
  EXPECT_TRUE(watch.Pending(5, &at));
  watch.Settle(5);
  EXPECT_FALSE(watch.Pending(5, &at));
  // The next job's cancel starts afresh.
  watch.Cancelled(6, 3000);
  ASSERT_TRUE(watch.Pending(6, &at));
  EXPECT_EQ(at, 3000u);
}

}  // namespace
