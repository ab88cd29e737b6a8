/*
 * Gives a test a temporary home with a renderer program in it and a loopback datagram socket that
 * plays the server. The constructor opens the socket and publishes its port in the environment, so
 * a StandInHome must exist before a renderer is started. Receive notes the port a packet came from
 * and Send addresses that port, so a test has to receive something before it can send.
 */
#include "renderer/stand_in_home.h"

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/net.h"
#include "platform/platform.h"
#include "support/program.h"

namespace {
constexpr uint32_t kLoopback = 0x7F000001;
// Long enough for a process start under Wine on a loaded machine.
constexpr int kPatienceMs = 20000;
}  // namespace

StandInHome::StandInHome() : scoped(dir.path() + "Network" + plat::kPathSeparator) {
  std::snprintf(scoped.layout.homeDir, kPathMax, "%s", dir.path().c_str());
  plat::MakeDirectory(scoped.layout.networkDir);
  std::filesystem::copy_file(BuiltProgram("kelvo"), dir.File("kelvo.exe"));
  plat::NetStartup();
  socket = plat::UdpOpen(0);
  // Port 0 lets the system choose, so the real number has to be read back before it can be
  // published.
  port = plat::LocalPort(socket);
  plat::SetEnvironmentValue("KELVO_SERVER_PORT", std::to_string(port).c_str());
}

StandInHome::~StandInHome() {
  plat::SetEnvironmentValue("KELVO_SERVER_PORT", nullptr);
  plat::SocketClose(socket);
  plat::NetCleanup();
}

std::string StandInHome::Job(const std::string& relativePath, const std::string& script) {
  std::filesystem::path path = std::filesystem::path(dir.path()) / relativePath;
  std::filesystem::create_directories(path.parent_path());
  WriteFile(path.string(), script);
  return path.string();
}

std::string StandInHome::CommandLine(const std::string& jobPath) const {
  return "\"" + dir.File("kelvo.exe") + "\" -server \"" + jobPath + "\"";
}

plat::ProcessRecord StandInHome::Start(const std::string& script) {
  // Counting up first gives job1.scn, job2.scn and so on, so a later start does not overwrite the
  // script of an earlier one.
  std::string job = Job("job" + std::to_string(++jobs_) + ".scn", script);
  plat::ProcessRecord record;
  plat::StartProcess(CommandLine(job).c_str(), dir.path().c_str(), record);
  return record;
}

Received StandInHome::Receive() {
  Received received{"", {}, 0};
  uint32_t start = plat::TickCount();
  for (;;) {
    // One deadline covers the whole call: if datagrams of a wrong size used up 5000 ms, 15000 ms
    // are left for the next wait. The unsigned difference stays right when the tick count wraps.
    int left = kPatienceMs - static_cast<int>(plat::TickCount() - start);
    if (left <= 0 || plat::WaitReadable(socket, nullptr, left) != plat::kWaitReady) {
      return received;
    }
    uint32_t from = 0;
    int n = plat::DatagramReceive(socket, received.packet.bytes, kPacketSize, &from,
                                  &received.fromPort);
    // A datagram of another size, or a failed receive, is passed over without changing
    // rendererPort.
    if (n != kPacketSize) continue;
    rendererPort = received.fromPort;
    received.tag.assign(reinterpret_cast<const char*>(received.packet.bytes), 4);
    return received;
  }
}

bool StandInHome::Send(const char* tag, const void* payload, uint16_t length) {
  Packet packet;
  BuildPacket(packet, tag, payload, length, 0);
  return plat::DatagramSend(socket, packet.bytes, kPacketSize, kLoopback, rendererPort) ==
         kPacketSize;
}

void EndProcess(plat::ProcessRecord& record) {
  if (plat::ProcessStillActive(record)) plat::KillProcess(record);
  plat::CloseProcess(record);
}

bool AwaitExit(plat::ProcessRecord& record) {
  uint32_t start = plat::TickCount();
  while (plat::ProcessStillActive(record)) {
    if (plat::TickCount() - start > static_cast<uint32_t>(kPatienceMs)) return false;
    plat::SleepMs(10);
  }
  return true;
}

uint32_t WrittenProcessId(const std::string& pidFile) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream file(pidFile);
    unsigned id = 0;
    // The file may not exist yet or still be empty, so every pass opens it afresh; 2000 passes of
    // 10 ms make about 20 seconds.
    if (file >> id && id != 0) return id;
    plat::SleepMs(10);
  }
  return 0;
}
