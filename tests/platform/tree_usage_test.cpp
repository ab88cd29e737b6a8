// What a renderer's tree costs: the stand-in renderer spends known processor
// time in a child that has ended and in one that lives on (in its group, or
// one that left it), and that live child holds a known block of memory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/process.h"
#include "renderer/stand_in_home.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;
constexpr long kEndedBurnMs = 600;
constexpr long kLiveBurnMs = 400;
constexpr long kHeldMib = 64;

bool OnLinux() { return plat::kPathSeparator == '/'; }

// A sanitized build's stand-in maps its shadow memory and its runtime's
// pools beside the held block: hundreds of MiB a process, and its start
// costs more processor time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct TreeCase {
  const char* name;
  const char* childLine;
};

TEST(TreeUsage, CountsTheTimeOfEndedAndLiveProcessesAndTheMemoryHeld) {
  const TreeCase cases[] = {
      {"child in the renderer's group", ""},
      {"child that left the group", "child-detached\n"},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    StandInHome home;
    std::string pidFile = home.dir.File("child.pid");
    plat::ProcessRecord renderer = home.Start(
        "start-child=" + pidFile + "\n" + c.childLine + "child-burn-ms=" +
        std::to_string(kLiveBurnMs) + "\nhold-mib=" + std::to_string(kHeldMib) +
        "\nburn-ms=" + std::to_string(kEndedBurnMs) + "\nhang\n");
    ASSERT_NE(renderer.process, 0u);
    // Its first report follows both burns.
    ASSERT_EQ(home.Receive().tag, "KVRD");
    plat::TreeUsage usage = plat::ProcessTreeUsage(renderer);
    if (!OnLinux() && !usage.known) {
      EndProcess(renderer);
      GTEST_SKIP() << "the system keeps no accounting of the Job Object (Wine)";
    }
    EXPECT_TRUE(usage.known);
    const uint64_t burnt = static_cast<uint64_t>(kEndedBurnMs + kLiveBurnMs);
    // Below: each of the three processes may lose up to two clock ticks (10 ms
    // each) to the system's rounding of its user and system times. Above:
    // what the three processes spend to start and to report in beside the
    // burns, a few ms each natively, more under Wine.
    EXPECT_GE(usage.cpuMs + 60, burnt);
    EXPECT_LE(usage.cpuMs, burnt + (OnLinux() && !kSanitized ? 200 : 1500));
    // The held block counts whole; beside it, what three small programs map
    // of their own and their share of the libraries (a few MiB each).
    EXPECT_GE(usage.memoryBytes, static_cast<uint64_t>(kHeldMib) * kMiB);
    EXPECT_LE(usage.memoryBytes, static_cast<uint64_t>(kHeldMib + (kSanitized ? 1024 : 48)) * kMiB);
    if (OnLinux()) {
      EXPECT_EQ(usage.peakMemoryBytes, 0u);
    } else {
      // The job's own peak is at least what its live processes commit now.
      EXPECT_GE(usage.peakMemoryBytes, usage.memoryBytes);
    }
    std::printf("cpu %llu ms, memory %.1f MiB, peak %.1f MiB\n",
                static_cast<unsigned long long>(usage.cpuMs),
                static_cast<double>(usage.memoryBytes) / kMiB,
                static_cast<double>(usage.peakMemoryBytes) / kMiB);
    EndProcess(renderer);
  }
}

TEST(TreeUsage, IsUnknownWithoutAProcessAndOnceItHasEnded) {
  plat::ProcessRecord none;
  EXPECT_FALSE(plat::ProcessTreeUsage(none).known);
  StandInHome home;
  plat::ProcessRecord renderer = home.Start("exit-at-start\n");
  ASSERT_NE(renderer.process, 0u);
  ASSERT_TRUE(AwaitExit(renderer));
  // Reaped on Linux: its id may be another process's by now.
  EXPECT_FALSE(plat::ProcessTreeUsage(renderer).known);
  plat::CloseProcess(renderer);
}

TEST(TreeUsage, OwnFiguresArePlausible) {
  plat::SelfUsage before = plat::ProcessSelfUsage();
  plat::ProcessRecord self = plat::CurrentProcessRecord();
  // Spends a little time of its own, so that the counter is seen to rise.
  volatile uint64_t churn = 0;
  while (plat::ProcessSelfUsage().cpuMicros < before.cpuMicros + 50000) {
    for (int i = 0; i < 100000; ++i) churn = churn + static_cast<uint64_t>(i);
  }
  plat::SelfUsage after = plat::ProcessSelfUsage();
  EXPECT_GE(after.cpuMicros, before.cpuMicros + 50000);
  // Wine says nothing of the working set or the handles: unknown (-1) there.
  if (OnLinux() || after.residentBytes != -1) {
    EXPECT_GT(after.residentBytes, static_cast<int64_t>(kMiB));
  }
  if (OnLinux() || after.openFds != -1) {
    EXPECT_GT(after.openFds, 2);
  }
  if (OnLinux()) {
    EXPECT_GE(after.maxFds, after.openFds);
  } else {
    EXPECT_EQ(after.maxFds, -1);
  }
  // Started within the last day, and not in the future.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  EXPECT_LE(after.startUnixSeconds, now + 1);
  EXPECT_GT(after.startUnixSeconds, now - 86400);
  plat::TreeUsage own = plat::ProcessTreeUsage(self);
  EXPECT_TRUE(own.known);
  // Wine gives no committed memory; Windows always some.
  if (OnLinux()) {
    EXPECT_GT(own.memoryBytes, 0u);
  }
}

}  // namespace
