// What judging one renderer datagram's source costs the datagram thread: the
// renderer's own socket, a flood from another user's, and a program of the
// server's own user outside the tree, with many processes of that user
// running and many idle sockets held by the server.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/platform.h"
#include "platform/port_owner.h"
#include "platform/process.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr int kBystanders = 200;

// A stand-in holding a UDP socket at a free port, started as the server
// starts a renderer (a tree with its mark); prefix runs it as another user.
struct Holder {
  plat::ProcessRecord record;
  uint16_t port = 0;
};

Holder Hold(const std::string& dir, const std::string& name, const std::string& prefix) {
  Holder holder;
  holder.port = plat::FreeServerPort();
  std::string pidFile = dir + "/" + name + ".pid";
  std::string line = prefix + "\"" KELVO_STAND_IN "\" -hold-udp " +
                     std::to_string(holder.port) + " v4 \"" + pidFile + "\"";
  if (!plat::StartProcess(line.c_str(), nullptr, holder.record)) return Holder{};
  for (int poll = 0; poll < 500; ++poll) {
    unsigned id = 0;
    std::ifstream file(pidFile);
    if (file >> id && id != 0) return holder;
    plat::SleepMs(10);
  }
  return Holder{};
}

struct Machine {
  Machine() {
    plat::NetStartup();
    dir = (std::filesystem::temp_directory_path() / "kelvo-port-owner-bench").string();
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    for (int i = 0; i < kBystanders; ++i) {
      plat::ProcessRecord sleeper;
      if (plat::StartProcess("sleep 600", nullptr, sleeper)) sleepers.push_back(sleeper);
    }
    renderer = Hold(dir, "renderer", "");
    stranger = Hold(dir, "stranger", "");
    intruder = Hold(dir, "intruder", "setpriv --reuid=65534 --regid=65534 --clear-groups ");
  }
  ~Machine() {
    for (plat::ProcessRecord* record : {&renderer.record, &stranger.record, &intruder.record}) {
      if (record->process != 0) plat::KillProcess(*record);
      plat::CloseProcess(*record);
    }
    for (plat::ProcessRecord& sleeper : sleepers) {
      plat::KillProcess(sleeper);
      plat::CloseProcess(sleeper);
    }
    std::error_code error;
    std::filesystem::remove_all(dir, error);
  }
  // Idle sockets of the server's, count of them.
  void HoldSockets(size_t count) {
    while (sockets.size() < count) sockets.push_back(plat::UdpOpen(0));
    while (sockets.size() > count) {
      plat::SocketClose(sockets.back());
      sockets.pop_back();
    }
  }
  std::string dir;
  std::vector<plat::ProcessRecord> sleepers;
  Holder renderer, stranger, intruder;
  std::vector<int32_t> sockets;
};

Machine& TheMachine() {
  static Machine machine;
  return machine;
}

void LookUp(benchmark::State& state, Holder Machine::*holder, plat::PortOwner expected) {
  Machine& machine = TheMachine();
  machine.HoldSockets(static_cast<size_t>(state.range(0)));
  const Holder& sender = machine.*holder;
  if (sender.port == 0) {
    state.SkipWithError("the holder did not start (setpriv and root needed)");
    return;
  }
  for (auto _ : state) {
    plat::PortOwner owner = plat::UdpPortOwner(kLoopback, sender.port, machine.renderer.record);
    if (owner != expected) {
      state.SkipWithError("unexpected verdict");
      break;
    }
  }
}

void BM_PortOwnerRenderersSocket(benchmark::State& state) {
  LookUp(state, &Machine::renderer, plat::PortOwner::kTree);
}
void BM_PortOwnerAnotherUsersSocket(benchmark::State& state) {
  LookUp(state, &Machine::intruder, plat::PortOwner::kOther);
}
void BM_PortOwnerSameUsersOtherProgram(benchmark::State& state) {
  LookUp(state, &Machine::stranger, plat::PortOwner::kOther);
}
BENCHMARK(BM_PortOwnerRenderersSocket)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PortOwnerAnotherUsersSocket)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PortOwnerSameUsersOtherProgram)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_UdpSocketAt(benchmark::State& state) {
  Machine& machine = TheMachine();
  machine.HoldSockets(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(plat::UdpSocketAt(kLoopback, machine.renderer.port));
  }
}
BENCHMARK(BM_UdpSocketAt)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
