// The benchmark's peers and floors on 127.0.0.1: a manager that times PING,
// job delivery and frame relay; a renderer that answers at once; and the bare
// programs that set the floor of each figure (a UDP echo, a socket-to-file
// copy, a relay that only forwards, a process that only says hello). Started
// as "kelvo.exe -server <job>" it is the renderer; it never reads the job, so
// that a large job costs the renderer nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comm/packet.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "server/metrics_endpoint.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kLoopback = 0x7F000001;

double Seconds(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

int32_t Udp(uint16_t port) {
  int32_t fd = plat::UdpOpen(port);
  if (fd == plat::kNoSocket) {
    std::fprintf(stderr, "bench peer: UDP port %u cannot be bound\n", port);
    std::exit(1);
  }
  return fd;
}

void SendTag(int32_t fd, const char* tag, int32_t value, uint16_t port,
             const void* payload = nullptr, uint16_t length = 0) {
  Packet packet;
  BuildPacket(packet, tag, payload, length, value);
  plat::DatagramSend(fd, packet.bytes, kPacketSize, kLoopback, port);
}

// One datagram within the time (-1: no limit), with its sender's port; false
// only when none came. A datagram of another size comes back cleared, so that
// it matches no tag.
bool Receive(int32_t fd, Packet& packet, int timeoutMs, uint16_t* fromPort = nullptr) {
  if (plat::WaitReadable(fd, nullptr, timeoutMs) != plat::kWaitReady) return false;
  uint32_t from = 0;
  uint16_t port = 0;
  if (plat::DatagramReceive(fd, packet.bytes, kPacketSize, &from, &port) != kPacketSize) {
    std::memset(packet.bytes, 0, kPacketSize);
  }
  if (fromPort != nullptr) *fromPort = port;
  return true;
}

bool IsTag(const Packet& packet, const char* tag) { return std::memcmp(packet.bytes, tag, 4) == 0; }

bool IsAck(const Packet& packet, int32_t code) {
  return IsTag(packet, "AACK") && PacketValue(packet) == code;
}

// Waits for a packet that the caller accepts, dropping the others (REGS and
// keep-alive traffic of a server).
template <typename Accept>
bool Await(int32_t fd, Packet& packet, double timeoutSeconds, Accept accept) {
  Clock::time_point start = Clock::now();
  for (;;) {
    double left = timeoutSeconds - Seconds(start);
    if (left <= 0) return false;
    if (Receive(fd, packet, static_cast<int>(left * 1000) + 1) && accept(packet)) return true;
  }
}

// The floors that serve others end after a minute without a packet, so that
// none outlives a benchmark that was killed.
constexpr int kIdleEndMs = 60000;

int Echo(uint16_t port) {
  int32_t fd = Udp(port);
  Packet packet;
  uint16_t from = 0;
  while (Receive(fd, packet, kIdleEndMs, &from)) {
    plat::DatagramSend(fd, packet.bytes, kPacketSize, kLoopback, from);
  }
  return 0;
}

// Percentiles p50 and p99 of round trips, in microseconds.
struct Trips {
  std::vector<double> micros;
  double At(size_t percent) {
    std::sort(micros.begin(), micros.end());
    return micros.empty() ? 0 : micros[micros.size() * percent / 100];
  }
};

// One PING to the target, timed until the answer from that port: AckPing
// from a server, the PING itself from the echo.
bool Trip(int32_t fd, uint16_t target, bool echo, double timeoutSeconds, Trips& trips) {
  Clock::time_point start = Clock::now();
  SendTag(fd, "PING", 0, target);
  for (;;) {
    double left = timeoutSeconds - Seconds(start);
    Packet packet;
    uint16_t from = 0;
    if (left <= 0) return false;
    if (!Receive(fd, packet, static_cast<int>(left * 1000) + 1, &from) || from != target) continue;
    if (echo ? IsTag(packet, "PING") : IsAck(packet, kAckPing)) break;
  }
  trips.micros.push_back(Seconds(start) * 1e6);
  return true;
}

// Round trips to a server and to the bare echo, taken in turn so that both
// meet the same load of the machine; prints p50 and p99 of the server, then
// of the echo, then the number lost. A gap between the pairs spreads them
// over a longer time, for a load that comes and goes beside them.
int Ping(uint16_t server, uint16_t echo, uint16_t bindPort, int count, int gapMs) {
  int32_t fd = Udp(bindPort);
  Trips warmUp, ofServer, ofEcho;
  bool up = false;
  for (int tries = 0; tries < 100 && !up; ++tries) up = Trip(fd, server, false, 0.2, warmUp);
  if (!up || !Trip(fd, echo, true, 1.0, warmUp)) return 1;
  int lost = 0;
  for (int i = 0; i < count; ++i) {
    lost += Trip(fd, server, false, 1.0, ofServer) ? 0 : 1;
    lost += Trip(fd, echo, true, 1.0, ofEcho) ? 0 : 1;
    if (gapMs > 0) plat::SleepMs(static_cast<unsigned>(gapMs));
  }
  std::printf("%.1f %.1f %.1f %.1f %d\n", ofServer.At(50), ofServer.At(99), ofEcho.At(50),
              ofEcho.At(99), lost);
  return 0;
}

// Waits until a server answers PING (it waits a start delay first).
int Probe(uint16_t server, uint16_t bindPort) {
  int32_t fd = Udp(bindPort);
  Trips trips;
  for (int tries = 0; tries < 100; ++tries) {
    if (Trip(fd, server, false, 0.2, trips)) return 0;
  }
  return 1;
}

bool SendAll(int32_t fd, const char* data, size_t length) {
  while (length > 0) {
    int n = plat::SocketSend(fd, data, static_cast<int>(std::min<size_t>(length, 1 << 20)));
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The file in the chunks that the manager stand-in sends.
bool SendFile(int32_t fd, const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  static char chunk[65536];
  size_t n;
  bool sent = true;
  while (sent && (n = std::fread(chunk, 1, sizeof chunk, file)) > 0) sent = SendAll(fd, chunk, n);
  std::fclose(file);
  return sent;
}

// What the server does with job data, and nothing more: receives of at most
// 32000 bytes from the socket into a file.
void Sink(int32_t listener, const char* path, bool* stored) {
  int32_t fd = plat::kNoSocket;
  if (plat::WaitReadable(listener, nullptr, 10000) == plat::kWaitReady) {
    fd = plat::TcpAccept(listener, nullptr, nullptr);
  }
  std::FILE* file = fd != plat::kNoSocket ? std::fopen(path, "wb") : nullptr;
  if (file == nullptr) return;
  static char chunk[32000];
  int n;
  bool written = true;
  while ((n = plat::SocketReceive(fd, chunk, sizeof chunk)) > 0) {
    written = written && std::fwrite(chunk, 1, static_cast<size_t>(n), file) == static_cast<size_t>(n);
  }
  *stored = std::fclose(file) == 0 && written && n == 0;
  plat::SocketClose(fd);
}

int Copy(const char* source, const char* target) {
  int32_t listener = plat::TcpListen(0);
  if (listener == plat::kNoSocket) return 1;
  bool stored = false;
  Clock::time_point start = Clock::now();
  std::thread sink(Sink, listener, target, &stored);
  int32_t fd = plat::TcpConnect(kLoopback, plat::LocalPort(listener));
  bool sent = fd != plat::kNoSocket && SendFile(fd, source);
  if (fd != plat::kNoSocket) plat::SocketClose(fd);
  sink.join();
  plat::SocketClose(listener);
  std::printf("%.3f\n", Seconds(start));
  return sent && stored ? 0 : 1;
}

long FileSize(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return -1;
  std::fseek(file, 0, SEEK_END);
  long size = std::ftell(file);
  std::fclose(file);
  return size;
}

// NJOB with the file behind it: the seconds from the first data byte to the
// server's AckReady. The header goes alone, as the server reads it.
double DeliverJob(int32_t udp, uint16_t server, const char* path) {
  uint8_t header[444] = {};
  std::memcpy(header, "NJOB", 4);
  for (int i = 0; i < 4; ++i) WriteU32(header + 12 + 4 * i, static_cast<uint32_t>(i + 1));
  WriteU32(header + 32, static_cast<uint32_t>(FileSize(path)));
  std::snprintf(reinterpret_cast<char*>(header + 36), 344, "bench.scn");
  int32_t fd = plat::TcpConnect(kLoopback, server);
  if (fd == plat::kNoSocket) return -1;
  bool sent = SendAll(fd, reinterpret_cast<const char*>(header), sizeof header);
  plat::SleepMs(200);
  Clock::time_point start = Clock::now();
  sent = sent && SendFile(fd, path);
  Packet packet;
  bool ready = sent && Await(udp, packet, 600, [](const Packet& p) { return IsAck(p, kAckReady); });
  double seconds = Seconds(start);
  plat::SocketClose(fd);
  return ready ? seconds : -1;
}

void EndJob(int32_t udp, uint16_t server) {
  SendTag(udp, "ENDJ", 0, server);
  Packet packet;
  Await(udp, packet, 30, [](const Packet& p) { return IsAck(p, kAckIdle); });
}

int Deliver(uint16_t server, uint16_t managerPort, const char* path) {
  int32_t udp = Udp(managerPort);
  double seconds = DeliverJob(udp, server, path);
  if (seconds < 0) return 1;
  EndJob(udp, server);
  std::printf("%.3f\n", seconds);
  return 0;
}

// One frame through a server or the relay: NEWF, then its result from that
// port, then AckResult; the seconds it took, or -1.
double Frame(int32_t udp, uint16_t target, int32_t frame) {
  Clock::time_point start = Clock::now();
  SendTag(udp, "NEWF", frame, target);
  for (;;) {
    double left = 10 - Seconds(start);
    Packet packet;
    uint16_t from = 0;
    if (left <= 0) return -1;
    if (!Receive(udp, packet, static_cast<int>(left * 1000) + 1, &from) || from != target) continue;
    if (IsTag(packet, "FRCM") || IsTag(packet, "FRER")) break;
  }
  double seconds = Seconds(start);
  SendTag(udp, "AACK", kAckResult, target);
  return seconds;
}

// Frames per second through a server (given a job first) and through the
// bare relay, frame by frame in turn so that both meet the same load.
int Frames(uint16_t server, uint16_t relay, uint16_t managerPort, int count, const char* job) {
  int32_t udp = Udp(managerPort);
  if (DeliverJob(udp, server, job) < 0) return 1;
  double viaServer = 0, viaRelay = 0;
  for (int frame = 0; frame < count; ++frame) {
    double a = Frame(udp, server, frame);
    double b = Frame(udp, relay, frame);
    if (a < 0 || b < 0) return 1;
    viaServer += a;
    viaRelay += b;
  }
  EndJob(udp, server);
  std::printf("%.0f %.0f\n", count / viaServer, count / viaRelay);
  return 0;
}

// The forwarding a server does between manager and renderer, and no more.
int Relay(uint16_t port, uint16_t managerPort) {
  int32_t fd = Udp(port);
  uint16_t renderer = 0;
  Packet packet;
  uint16_t from = 0;
  while (Receive(fd, packet, kIdleEndMs, &from)) {
    if (IsTag(packet, "KVRD")) renderer = from;
    if (IsTag(packet, "NEWF") && renderer != 0) {
      SendTag(fd, "AACK", kAckFrame, managerPort);
      const int32_t words[4] = {1, 2, 3, 4};
      FrameOrder order = MakeFrameOrder(words, PacketValue(packet));
      SendTag(fd, "NEWF", 0, renderer, order.bytes, kFrameOrderSize);
    } else if (IsTag(packet, "KVFR")) {
      SendTag(fd, "FRCM", 0, managerPort, PacketPayload(packet), kFrameResultSize);
    }
  }
  return 0;
}

// A renderer that is ready at once and answers every frame at once; it
// reports to the port in KELVO_SERVER_PORT and ends after a minute without
// word, should its server have been killed.
int Renderer() {
  const char* port = std::getenv("KELVO_SERVER_PORT");
  if (port == nullptr || !plat::NetStartup()) return 2;
  uint16_t server = static_cast<uint16_t>(std::atoi(port));
  int32_t fd = Udp(0);
  SendTag(fd, "KVRD", 0, server);
  Packet packet;
  while (Receive(fd, packet, kIdleEndMs)) {
    if (IsTag(packet, "CANC")) break;
    if (!IsTag(packet, "NEWF")) continue;
    FrameResult result = MakeFrameResult(static_cast<int32_t>(ReadU32(PacketPayload(packet) + 16)), 0, "done");
    SendTag(fd, "KVFR", 0, server, result.bytes, kFrameResultSize);
  }
  SendTag(fd, "KVDN", 0, server);
  plat::SocketClose(fd);
  plat::NetCleanup();
  return 0;
}

// REGS from n senders; prints how many came and the seconds to the last.
int Count(uint16_t port, int n, double seconds) {
  int32_t fd = Udp(port);
  std::set<uint16_t> senders;
  Clock::time_point start = Clock::now();
  double last = 0;
  std::printf("listening\n");
  std::fflush(stdout);
  while (static_cast<int>(senders.size()) < n && Seconds(start) < seconds) {
    Packet packet;
    uint16_t from = 0;
    if (Receive(fd, packet, 100, &from) && IsTag(packet, "REGS") && senders.insert(from).second) {
      last = Seconds(start);
    }
  }
  std::printf("%zu %.3f\n", senders.size(), last);
  return 0;
}

// The least a registering process can be: one REGS after a random delay
// below delayMs (a server waits such a start delay), then idle for at most
// ten minutes.
int Hello(uint16_t target, int delayMs) {
  int32_t fd = Udp(0);
  if (delayMs > 0) {
    std::srand(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    plat::SleepMs(static_cast<unsigned>(std::rand() % delayMs));
  }
  SendTag(fd, "REGS", 0, target);
  plat::SleepMs(600000);
  return 0;
}

// n distinct ports, each free for UDP and TCP, one a line.
int Ports(int n) {
  std::set<uint16_t> ports;
  for (int tries = 0; static_cast<int>(ports.size()) < n && tries < 100 * n; ++tries) {
    uint16_t port = plat::FreeServerPort();
    if (port != 0 && ports.insert(port).second) std::printf("%u\n", port);
  }
  return static_cast<int>(ports.size()) == n ? 0 : 1;
}

// A local program that is not the renderer: KVRD to a server at perSecond,
// each from a socket of its own (so from ever new ports), for at most
// seconds. Paced by the clock, so that a slow send is caught up on.
int Flood(uint16_t server, int perSecond, int seconds) {
  if (perSecond <= 0 || seconds <= 0) return 2;
  Packet ready;
  BuildPacket(ready, "KVRD", nullptr, 0, 0);
  const auto gap = std::chrono::nanoseconds(1000000000LL / perSecond);
  Clock::time_point start = Clock::now();
  Clock::time_point due = start;
  while (Seconds(start) < seconds) {
    int32_t fd = plat::UdpOpen(0);
    if (fd == plat::kNoSocket) return 1;
    plat::DatagramSend(fd, ready.bytes, kPacketSize, kLoopback, server);
    plat::SocketClose(fd);
    due += gap;
    std::this_thread::sleep_until(due);
  }
  return 0;
}

// Scrapes the metrics endpoint every intervalMs until killed, a line a scrape:
// the HTTP status (0 for no answer) and the microseconds it took.
int Scrape(uint16_t port, int intervalMs) {
  for (;;) {
    Clock::time_point start = Clock::now();
    int status = FetchMetricsPage("127.0.0.1", port, "/metrics", 2000, nullptr);
    double micros = Seconds(start) * 1e6;
    std::printf("%d %.1f\n", status, micros);
    std::fflush(stdout);
    int left = intervalMs - static_cast<int>(micros / 1000);
    if (left > 0) plat::SleepMs(static_cast<unsigned>(left));
  }
}

uint16_t Port(const char* text) { return static_cast<uint16_t>(std::atoi(text)); }

int Usage() {
  std::fprintf(stderr,
               "Usage: kelvo-bench-peer echo <port> | ping <server> <echo> <bind> <count> [gap ms]\n"
               "  | probe <server> <bind>\n"
               "  | copy <file> <target file> | deliver <server> <manager port> <file>\n"
               "  | frames <server> <relay> <manager port> <count> <job file>\n"
               "  | relay <port> <manager port>\n"
               "  | count <port> <n> <seconds> | hello <target> [delay ms] | ports <n>\n"
               "  | scrape <metrics port> <interval ms>\n"
               "  | flood <server> <per second> <seconds>\n"
               "  | -server <job> (renderer, reporting to KELVO_SERVER_PORT)\n");
  return 2;
}

int Run(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo" && argc == 3) return Echo(Port(argv[2]));
  if (mode == "ping" && (argc == 6 || argc == 7)) {
    return Ping(Port(argv[2]), Port(argv[3]), Port(argv[4]), std::atoi(argv[5]),
                argc == 7 ? std::atoi(argv[6]) : 0);
  }
  if (mode == "probe" && argc == 4) return Probe(Port(argv[2]), Port(argv[3]));
  if (mode == "copy" && argc == 4) return Copy(argv[2], argv[3]);
  if (mode == "deliver" && argc == 5) return Deliver(Port(argv[2]), Port(argv[3]), argv[4]);
  if (mode == "frames" && argc == 7) {
    return Frames(Port(argv[2]), Port(argv[3]), Port(argv[4]), std::atoi(argv[5]), argv[6]);
  }
  if (mode == "relay" && argc == 4) return Relay(Port(argv[2]), Port(argv[3]));
  if (mode == "count" && argc == 5) return Count(Port(argv[2]), std::atoi(argv[3]), std::atof(argv[4]));
  if (mode == "hello" && (argc == 3 || argc == 4)) {
    return Hello(Port(argv[2]), argc == 4 ? std::atoi(argv[3]) : 0);
  }
  if (mode == "ports" && argc == 3) return Ports(std::atoi(argv[2]));
  if (mode == "scrape" && argc == 4) return Scrape(Port(argv[2]), std::atoi(argv[3]));
  if (mode == "flood" && argc == 5) {
    return Flood(Port(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "-server") == 0) return Renderer();
  if (!plat::NetStartup()) return 1;
  int result = Run(argc, argv);
  std::fflush(stdout);
  plat::NetCleanup();
  return result;
}
