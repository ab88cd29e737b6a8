// The datagram thread checksums and decodes every packet it receives, and
// builds every packet it sends; these are its per-packet costs.
#include <benchmark/benchmark.h>

#include "comm/packet.h"

namespace {

void BM_BuildPacket(benchmark::State& state) {
  Packet packet;
  FrameResult result = MakeFrameResult(7, 1, "abc");
  for (auto _ : state) {
    BuildPacket(packet, "FRCM", result.bytes, kFrameResultSize, 0);
    benchmark::DoNotOptimize(packet.bytes);
  }
}
BENCHMARK(BM_BuildPacket);

void BM_DecodePacket(benchmark::State& state) {
  Packet packet;
  // KVER is the last row of the table: the longest search.
  BuildPacket(packet, "KVER", nullptr, 0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(DecodePacketCode(packet));
}
BENCHMARK(BM_DecodePacket);

void BM_DecodeDamagedPacket(benchmark::State& state) {
  Packet packet;
  BuildPacket(packet, "PING", nullptr, 0, 0);
  packet.bytes[100] = 1;
  for (auto _ : state) benchmark::DoNotOptimize(DecodePacketCode(packet));
}
BENCHMARK(BM_DecodeDamagedPacket);

}  // namespace

BENCHMARK_MAIN();
