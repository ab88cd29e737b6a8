// A stand-in for the farm's manager: sends one packet to a server, prints the
// packets that reach a port, or runs a whole job on a server (registration,
// machine description, job delivery, frames, end of job). Operators use it to
// try a render node by hand; the tests use it as the server's peer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "link/packet.h"
#include "platform/net.h"
#include "platform/platform.h"

namespace {

int Usage() {
  std::printf(
      "Usage: kelvo-manager free-port\n"
      "       kelvo-manager send <host> <port> <TAG> [value]\n"
      "       kelvo-manager listen <port> <seconds>\n"
      "       kelvo-manager job <server host> <server port> <manager port> <job file> <frames>\n");
  return 2;
}

int FreePort() {
  uint16_t port = plat::FreeServerPort();
  if (port == 0) return 1;
  std::printf("%u\n", port);
  return 0;
}

int Send(const char* host, int port, const char* tag, int32_t value) {
  uint32_t networkOrder = 0;
  if (std::strlen(tag) != 4 || !plat::ResolveHostName(host, &networkOrder)) return Usage();
  uint32_t address = plat::NetworkToHost32(networkOrder);
  int32_t socket = plat::UdpOpen(0);
  if (socket == plat::kNoSocket) return 1;
  Packet packet;
  BuildPacket(packet, tag, nullptr, 0, value);
  int sent = plat::DatagramSend(socket, packet.bytes, kPacketSize, address,
                                static_cast<uint16_t>(port));
  plat::SocketClose(socket);
  if (sent != kPacketSize) return 1;
  std::printf("Sent %s %d\n", tag, value);
  return 0;
}

int Listen(int port, int seconds) {
  int32_t socket = plat::UdpOpen(static_cast<uint16_t>(port));
  if (socket == plat::kNoSocket) return 1;
  uint32_t deadline = plat::TickCount() + static_cast<uint32_t>(seconds) * 1000u;
  for (;;) {
    int left = static_cast<int>(deadline - plat::TickCount());
    if (left <= 0) break;
    if (plat::WaitReadable(socket, nullptr, left) != plat::kWaitReady) continue;
    Packet packet;
    uint32_t from = 0;
    uint16_t fromPort = 0;
    int n = plat::DatagramReceive(socket, packet.bytes, kPacketSize, &from, &fromPort);
    if (n != kPacketSize) continue;
    char dotted[16];
    plat::DottedAddress(from, dotted);
    bool damaged = PacketChecksum(packet) != StoredChecksum(packet);
    std::printf("%.4s %d from %s:%u%s\n", reinterpret_cast<char*>(packet.bytes),
                PacketValue(packet), dotted, fromPort, damaged ? " (bad checksum)" : "");
    std::fflush(stdout);
  }
  plat::SocketClose(socket);
  return 0;
}

}  // namespace

// The manager's side of one job, step by step, with a line per exchange.
class JobRun {
 public:
  JobRun(const char* host, uint16_t serverPort, uint16_t managerPort)
      : serverPort_(serverPort), managerPort_(managerPort) {
    uint32_t networkOrder = 0;
    resolved_ = plat::ResolveHostName(host, &networkOrder) == 1;
    server_ = plat::NetworkToHost32(networkOrder);
  }
  ~JobRun() {
    if (udp_ != plat::kNoSocket) plat::SocketClose(udp_);
  }

  int Run(const char* jobFile, int frames) {
    udp_ = resolved_ ? plat::UdpOpen(managerPort_) : plat::kNoSocket;
    if (udp_ == plat::kNoSocket) {
      Fail(resolved_ ? "the manager port cannot be bound" : "the server's name does not resolve");
      return 1;
    }
    bool done = Expect("REGS", 0, 30) && DescribeAndConfirm() && DeliverJob(jobFile) &&
                Expect("AACK", kAckReady, 60);
    for (int frame = 0; done && frame < frames; ++frame) done = RenderFrame(frame);
    if (done) {
      Send("ENDJ", 0);
      done = Expect("AACK", kAckEndJob, 20) && Expect("AACK", kAckIdle, 30);
    }
    if (done) std::printf("job done\n");
    return done ? 0 : 1;
  }

 private:
  bool Fail(const char* what) {
    std::printf("failed: %s\n", what);
    return false;
  }

  void Send(const char* tag, int32_t value) {
    Packet packet;
    BuildPacket(packet, tag, nullptr, 0, value);
    plat::DatagramSend(udp_, packet.bytes, kPacketSize, server_, serverPort_);
    std::printf("-> %s %d\n", tag, value);
  }

  // Waits for a packet with this tag (and value, for AACK), answering the
  // server's probes on the way. The packet is left in last_.
  bool Expect(const char* tag, int32_t value, int seconds) {
    bool found = WaitFor(seconds, [&] {
      bool sameTag = std::memcmp(last_.bytes, tag, 4) == 0;
      return sameTag && (std::strcmp(tag, "AACK") != 0 || PacketValue(last_) == value);
    });
    if (!found) std::printf("failed: no %s %d within %d seconds\n", tag, value, seconds);
    return found;
  }

  template <typename Accept>
  bool WaitFor(int seconds, Accept accept) {
    uint32_t deadline = plat::TickCount() + static_cast<uint32_t>(seconds) * 1000u;
    for (;;) {
      int left = static_cast<int>(deadline - plat::TickCount());
      if (left <= 0) return false;
      if (plat::WaitReadable(udp_, nullptr, left) != plat::kWaitReady) continue;
      uint32_t from = 0;
      uint16_t port = 0;
      if (plat::DatagramReceive(udp_, last_.bytes, kPacketSize, &from, &port) != kPacketSize) {
        continue;
      }
      std::printf("<- %.4s %d\n", reinterpret_cast<char*>(last_.bytes), PacketValue(last_));
      std::fflush(stdout);
      if (std::memcmp(last_.bytes, "PING", 4) == 0) Send("AACK", kAckPing);
      if (accept()) return true;
    }
  }

  int32_t Connect() {
    int32_t socket = plat::TcpConnect(server_, serverPort_);
    if (socket == plat::kNoSocket) std::printf("failed: no connection to the server\n");
    return socket;
  }

  bool SendAll(int32_t socket, const void* data, int length) {
    const uint8_t* at = static_cast<const uint8_t*>(data);
    while (length > 0) {
      int n = plat::SocketSend(socket, at, length);
      if (n <= 0) return false;
      at += n;
      length -= n;
    }
    return true;
  }

  bool DescribeAndConfirm() {
    int32_t socket = Connect();
    if (socket == plat::kNoSocket) return false;
    uint8_t block[736];
    int got = 0;
    bool sent = SendAll(socket, "GSCB", 4);
    while (sent && got < static_cast<int>(sizeof block)) {
      int n = plat::SocketReceive(socket, block + got, static_cast<int>(sizeof block) - got);
      if (n <= 0) break;
      got += n;
    }
    std::printf("-> GSCB, <- %d bytes of machine description (user \"%.259s\")\n", got,
                got == 736 ? reinterpret_cast<char*>(block + 216) : "");
    bool confirmed = got == 736 && SendAll(socket, "EXIT", 4);
    if (confirmed) std::printf("-> EXIT\n");
    plat::SocketClose(socket);
    if (!confirmed) std::printf("failed: no machine description\n");
    return confirmed;
  }

  bool DeliverJob(const char* jobFile) {
    std::FILE* file = std::fopen(jobFile, "rb");
    if (file == nullptr) return Fail("the job file cannot be read");
    std::string data;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) data.append(chunk, n);
    std::fclose(file);
    const char* name = jobFile;
    for (const char* at = jobFile; *at != 0; ++at) {
      if (*at == '/' || *at == '\\' || *at == ':') name = at + 1;
    }
    uint8_t header[444] = {};
    std::memcpy(header, "NJOB", 4);
    for (int i = 0; i < 4; ++i) WriteU32(header + 12 + 4 * i, static_cast<uint32_t>(i + 1));
    WriteU32(header + 32, static_cast<uint32_t>(data.size()));
    std::snprintf(reinterpret_cast<char*>(header + 36), 344, "%s", name);
    int32_t socket = Connect();
    if (socket == plat::kNoSocket) return false;
    bool sent = SendAll(socket, header, sizeof header);
    // The server takes the header from one receive of its own.
    plat::SleepMs(200);
    sent = sent && SendAll(socket, data.data(), static_cast<int>(data.size()));
    plat::SleepMs(200);
    plat::SocketClose(socket);
    std::printf("-> NJOB %s (%u bytes)\n", name, static_cast<unsigned>(data.size()));
    return sent;
  }

  bool RenderFrame(int frame) {
    Send("NEWF", frame);
    if (!Expect("AACK", kAckFrame, 20)) return false;
    auto isResult = [this] {
      return std::memcmp(last_.bytes, "FRCM", 4) == 0 || std::memcmp(last_.bytes, "FRER", 4) == 0;
    };
    if (!WaitFor(120, isResult)) return Fail("no frame result");
    std::printf("   frame %d: %.4s \"%.59s\"\n", frame, reinterpret_cast<char*>(last_.bytes),
                reinterpret_cast<const char*>(PacketPayload(last_) + 8));
    Send("AACK", kAckResult);
    return std::memcmp(last_.bytes, "FRCM", 4) == 0;
  }

  uint32_t server_ = 0;
  bool resolved_ = false;
  uint16_t serverPort_;
  uint16_t managerPort_;
  int32_t udp_ = plat::kNoSocket;
  Packet last_ = {};
};

int main(int argc, char** argv) {
  if (!plat::NetStartup()) return 1;
  int result = -1;
  if (argc == 2 && std::strcmp(argv[1], "free-port") == 0) {
    result = FreePort();
  } else if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "send") == 0) {
    result = Send(argv[2], std::atoi(argv[3]), argv[4], argc == 6 ? std::atoi(argv[5]) : 0);
  } else if (argc == 4 && std::strcmp(argv[1], "listen") == 0) {
    result = Listen(std::atoi(argv[2]), std::atoi(argv[3]));
  } else if (argc == 7 && std::strcmp(argv[1], "job") == 0) {
    JobRun run(argv[2], static_cast<uint16_t>(std::atoi(argv[3])),
               static_cast<uint16_t>(std::atoi(argv[4])));
    result = run.Run(argv[5], std::atoi(argv[6]));
  } else {
    result = Usage();
  }
  plat::NetCleanup();
  return result;
}
