// Waits for what another thread does: polls every millisecond, and fails the
// test when it does not hold within 20 s.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

inline void Until(const std::function<bool()>& done) {
  for (int i = 0; i < 20000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(done());
}

// The datagram thread's start delay of a test: none.
inline int NoStartDelay() { return 0; }
