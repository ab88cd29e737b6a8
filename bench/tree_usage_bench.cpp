// What sampling a renderer's tree costs: one ProcessTreeUsage call, and the
// processor time of a thread that, like the supervisor's watchdog, wakes
// every half second beside a running renderer, sampling or not.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "env/paths.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace {

constexpr unsigned kWatchdogPassMs = 500;
constexpr int kPasses = 20;

// The stand-in renderer with a helper holding memory, as a job would run.
class Renderer {
 public:
  Renderer() {
    dir_ = std::filesystem::temp_directory_path() / ("kelvo-bench-" + std::to_string(
                                                         plat::CurrentProcessRecord().processId));
    std::filesystem::create_directories(dir_);
    std::string pidFile = (dir_ / "child.pid").string();
    std::string job = (dir_ / "job.scn").string();
    std::ofstream(job) << "start-child=" << pidFile << "\nhold-mib=16\nthreads=8\nhang\n";
    char self[kPathMax];
    plat::ModuleFileName(self, sizeof self);
    char home[kPathMax];
    HomeDirectoryOf(self, home);
    // Its reports go to a port where no one listens.
    plat::SetEnvironmentValue("KELVO_SERVER_PORT", "9");
    std::string line = "\"" + std::string(home) + "kelvo\" -server \"" + job + "\"";
    plat::StartProcess(line.c_str(), dir_.string().c_str(), record_);
    for (int poll = 0; poll < 500 && !std::filesystem::exists(pidFile); ++poll) plat::SleepMs(10);
    plat::SleepMs(100);
  }
  ~Renderer() {
    if (plat::ProcessStillActive(record_)) plat::KillProcess(record_);
    plat::CloseProcess(record_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const plat::ProcessRecord& record() const { return record_; }

 private:
  std::filesystem::path dir_;
  plat::ProcessRecord record_;
};

void BM_ProcessTreeUsage(benchmark::State& state) {
  Renderer renderer;
  if (!plat::ProcessTreeUsage(renderer.record()).known) {
    state.SkipWithError("the renderer's tree could not be read");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(plat::ProcessTreeUsage(renderer.record()));
}
BENCHMARK(BM_ProcessTreeUsage)->Unit(benchmark::kMicrosecond);

// Arg 1 samples once a pass, 0 only wakes; cpu_ms_per_s is this process's
// processor time over the run, per second of it.
void BM_WatchdogPasses(benchmark::State& state) {
  Renderer renderer;
  const bool sampling = state.range(0) != 0;
  for (auto _ : state) {
    uint64_t before = plat::ProcessSelfUsage().cpuMicros;
    uint32_t start = plat::TickCount();
    for (int pass = 0; pass < kPasses; ++pass) {
      plat::SleepMs(kWatchdogPassMs);
      if (sampling) benchmark::DoNotOptimize(plat::ProcessTreeUsage(renderer.record()));
    }
    double seconds = (plat::TickCount() - start) / 1000.0;
    double cpuMs = (plat::ProcessSelfUsage().cpuMicros - before) / 1000.0;
    state.counters["cpu_ms_per_s"] = cpuMs / seconds;
    state.counters["cpu_ms"] = cpuMs;
  }
}
BENCHMARK(BM_WatchdogPasses)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
