// Every trace line and event is formatted with its arguments' control
// characters made printable; most lines carry none, and those should cost
// one formatting, not two.
#include <benchmark/benchmark.h>

#include "env/log.h"

namespace {

void Discard(const char*) {}
void NoTime(plat::LocalTime& out) { out = plat::LocalTime{}; }

class Quiet {
 public:
  Quiet() {
    SetLogSinks(LogSinks{Discard, Discard, NoTime});
    debugLevel = 1;
    consoleMode = 0;
  }
  ~Quiet() { SetLogSinks(DefaultLogSinks()); }
};

void BM_TraceLinePlainArguments(benchmark::State& state) {
  Quiet quiet;
  for (auto _ : state) LogDebug("Packet %s from %s:%d\n", "PING", "manager.farm", 3298);
}
BENCHMARK(BM_TraceLinePlainArguments);

void BM_TraceLineArgumentWithALineBreak(benchmark::State& state) {
  Quiet quiet;
  for (auto _ : state) LogDebug("Packet %s from %s:%d\n", "PING", "manager\n.farm", 3298);
}
BENCHMARK(BM_TraceLineArgumentWithALineBreak);

}  // namespace
