// A stand-in for the farm's manager: sends one packet to a server, prints the
// packets that reach a port, prints a server's machine description, or runs a
// whole job on a server (registration, machine description, job delivery,
// frames, end of job). Operators use it to probe a render node by hand; the
// tests use it as the server's peer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "link/config_block.h"
#include "comm/packet.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "server/metrics_endpoint.h"
#include "server/metrics_status.h"

namespace {

int Usage() {
  std::printf(
      "Usage: kelvo-manager free-port\n"
      "       kelvo-manager send [-m <manager port>] [-w <seconds>] <host> <port> <TAG>\n"
      "                          [value] [payload...]\n"
      "       kelvo-manager listen <port> <seconds>\n"
      "       kelvo-manager describe <server host> <server port>\n"
      "       kelvo-manager job <server host> <server port> <manager port> <job file> <frames>\n"
      "       kelvo-manager status <server host> <metrics port>\n"
      "The value may be an acknowledgement name (AckResult ... AckIdle). Each\n"
      "payload word that is a number goes out as a 32-bit little-endian word, any\n"
      "other as text with its terminating zero; FRCM, FRER, KVFR and KVER carry\n"
      "at least a whole 68-byte frame result, SPRI its two priority words.\n"
      "send then waits on the manager port (1708 unless -m) for up to 2 seconds\n"
      "(-w; 0: not at all) and prints what the server sent back; it exits 3 when\n"
      "nothing came. job ends with \"job done\", or \"job failed: ...\" and exit 1.\n");
  return 2;
}

struct AckName {
  int32_t code;
  const char* name;
};
const AckName kAckNames[] = {
    {kAckResult, "AckResult"}, {kAckPing, "AckPing"},   {kAckFrame, "AckFrame"},
    {kAckEndJob, "AckEndJob"}, {kAckCancel, "AckCancel"}, {kAckReset, "AckReset"},
    {kAckReady, "AckReady"},   {kAckIdle, "AckIdle"},
};

std::string AckText(int32_t code) {
  for (const AckName& ack : kAckNames) {
    if (ack.code == code) return ack.name;
  }
  return "unknown acknowledgement " + std::to_string(code);
}

bool IsTag(const Packet& packet, const char* tag) {
  return std::memcmp(packet.bytes, tag, 4) == 0;
}

bool CarriesFrameResult(const Packet& packet) {
  return IsTag(packet, "FRCM") || IsTag(packet, "FRER") || IsTag(packet, "KVFR") ||
         IsTag(packet, "KVER");
}

std::string Text(const uint8_t* at, int size) {
  int length = 0;
  while (length < size && at[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(at), static_cast<size_t>(length));
}

// A frame result reads "frame 3: FRCM, code 1, "done"".
std::string ResultText(const Packet& packet, const std::string& tag) {
  const uint8_t* payload = PacketPayload(packet);
  return "frame " + std::to_string(static_cast<int32_t>(ReadU32(payload))) + ": " + tag +
         ", code " + std::to_string(static_cast<int32_t>(ReadU32(payload + 4))) + ", \"" +
         Text(payload + 8, kFrameTextSize) + "\"";
}

// One packet as a line: tag, then what its value and payload mean.
std::string PacketText(const Packet& packet) {
  std::string text(reinterpret_cast<const char*>(packet.bytes), 4);
  const uint8_t* payload = PacketPayload(packet);
  if (IsTag(packet, "AACK")) {
    text += " " + AckText(PacketValue(packet));
  } else if (CarriesFrameResult(packet)) {
    text = ResultText(packet, text);
  } else if (IsTag(packet, "SPRI")) {
    text += " priority with user " + std::to_string(ReadU32(payload)) + ", without user " +
            std::to_string(ReadU32(payload + 4));
  } else if (IsTag(packet, "NEWF") && PacketLength(packet) == kFrameOrderSize) {
    text += " frame " + std::to_string(static_cast<int32_t>(ReadU32(payload + 16))) +
            ", job words";
    for (int i = 0; i < 4; ++i) text += " " + std::to_string(ReadU32(payload + 4 * i));
  } else if (IsTag(packet, "NEWF")) {
    text += " frame " + std::to_string(PacketValue(packet));
  } else if (PacketValue(packet) != 0) {
    text += " " + std::to_string(PacketValue(packet));
  }
  if (PacketChecksum(packet) != StoredChecksum(packet)) text += " (bad checksum)";
  return text;
}

void PrintLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int FreePort() {
  uint16_t port = plat::FreeServerPort();
  if (port == 0) return 1;
  std::printf("%u\n", port);
  return 0;
}

bool ParseNumber(const char* text, long long& out) {
  char* end = nullptr;
  out = std::strtoll(text, &end, 0);
  return *text != 0 && *end == 0;
}

// An acknowledgement name or a number.
bool ParseValue(const char* text, int32_t& out) {
  for (const AckName& ack : kAckNames) {
    if (std::strcmp(ack.name, text) == 0) {
      out = ack.code;
      return true;
    }
  }
  long long number = 0;
  if (!ParseNumber(text, number)) return false;
  out = static_cast<int32_t>(number);
  return true;
}

// The smallest payload a tag's record needs; the rest of it is zero.
uint16_t RecordSize(const char* tag) {
  const char* resultTags[] = {"FRCM", "FRER", "KVFR", "KVER"};
  for (const char* resultTag : resultTags) {
    if (std::strcmp(tag, resultTag) == 0) return kFrameResultSize;
  }
  if (std::strcmp(tag, "SPRI") == 0) return 8;
  return 0;
}

// Words and texts, one after another; 0 when they do not fit.
bool ParsePayload(char** items, int count, uint8_t* payload, uint16_t& length) {
  for (int i = 0; i < count; ++i) {
    long long number = 0;
    bool isWord = ParseNumber(items[i], number);
    size_t size = isWord ? 4 : std::strlen(items[i]) + 1;
    if (length + size > static_cast<size_t>(kPayloadMax)) return false;
    if (isWord) {
      WriteU32(payload + length, static_cast<uint32_t>(number));
    } else {
      std::memcpy(payload + length, items[i], size);
    }
    length = static_cast<uint16_t>(length + size);
  }
  return true;
}

constexpr uint16_t kDefaultManagerPort = 1708;
constexpr int kDefaultAnswerSeconds = 2;
// Once something has come back, a further answer (the frame result after
// AckFrame, AckIdle after AckEndJob) is awaited this long.
constexpr int kFollowingAnswerMs = 500;
// The exit code of a send that heard nothing back.
constexpr int kNoAnswer = 3;

struct SendOptions {
  uint16_t managerPort = kDefaultManagerPort;
  int answerSeconds = kDefaultAnswerSeconds;
  int first = 2;  // the index of the host argument
};

// -m and -w before the host; false for anything else that starts with '-'.
bool ParseSendOptions(int argc, char** argv, SendOptions& options) {
  while (options.first + 1 < argc && argv[options.first][0] == '-') {
    const char* option = argv[options.first];
    long long number = 0;
    if (!ParseNumber(argv[options.first + 1], number) || number < 0) return false;
    if (std::strcmp(option, "-m") == 0 && number > 0 && number <= 65535) {
      options.managerPort = static_cast<uint16_t>(number);
    } else if (std::strcmp(option, "-w") == 0 && number <= 60) {
      options.answerSeconds = static_cast<int>(number);
    } else {
      return false;
    }
    options.first += 2;
  }
  return options.first + 3 <= argc;
}

// Prints what the server sends to the manager port until seconds have
// passed, or kFollowingAnswerMs after the last of it. The number of packets.
int PrintAnswers(int32_t socket, uint32_t server, int seconds) {
  uint32_t deadline = plat::TickCount() + static_cast<uint32_t>(seconds) * 1000u;
  int answers = 0;
  for (;;) {
    int left = static_cast<int>(deadline - plat::TickCount());
    if (left <= 0) return answers;
    if (answers > 0 && left > kFollowingAnswerMs) left = kFollowingAnswerMs;
    if (plat::WaitReadable(socket, nullptr, left) != plat::kWaitReady) {
      if (answers > 0) return answers;
      continue;
    }
    Packet packet;
    uint32_t from = 0;
    uint16_t fromPort = 0;
    int n = plat::DatagramReceive(socket, packet.bytes, kPacketSize, &from, &fromPort);
    if (n != kPacketSize || from != server) continue;
    PrintLine("<- " + PacketText(packet));
    ++answers;
  }
}

int Send(int argc, char** argv) {
  SendOptions options;
  if (!ParseSendOptions(argc, argv, options)) return Usage();
  char** args = argv + options.first;
  int count = argc - options.first;
  const char* host = args[0];
  const char* tag = args[2];
  int32_t value = 0;
  uint8_t payload[kPayloadMax] = {};
  uint16_t length = 0;
  uint32_t networkOrder = 0;
  if (std::strlen(tag) != 4 || (count > 3 && !ParseValue(args[3], value)) ||
      !ParsePayload(args + 4, count > 4 ? count - 4 : 0, payload, length) ||
      !plat::ResolveHostName(host, &networkOrder)) {
    return Usage();
  }
  if (length < RecordSize(tag)) length = RecordSize(tag);
  // The server answers at the manager port, so the packet goes out from it.
  bool awaiting = options.answerSeconds > 0;
  int32_t socket = awaiting ? plat::UdpOpen(options.managerPort) : plat::kNoSocket;
  bool listening = socket != plat::kNoSocket;
  if (!listening) socket = plat::UdpOpen(0);
  if (socket == plat::kNoSocket) return 1;
  Packet packet;
  BuildPacket(packet, tag, payload, length, value);
  uint32_t server = plat::NetworkToHost32(networkOrder);
  int sent = plat::DatagramSend(socket, packet.bytes, kPacketSize, server,
                                static_cast<uint16_t>(std::atoi(args[1])));
  if (sent != kPacketSize) {
    plat::SocketClose(socket);
    return 1;
  }
  PrintLine("Sent " + PacketText(packet));
  int result = 0;
  const std::string port = std::to_string(options.managerPort);
  if (awaiting && !listening) {
    PrintLine("no answer awaited: the manager port " + port + " is in use (-m names another)");
    result = kNoAnswer;
  } else if (awaiting && PrintAnswers(socket, server, options.answerSeconds) == 0) {
    PrintLine("nothing came back to the manager port " + port + " within " +
              std::to_string(options.answerSeconds) +
              " s (a server answers only the manager it is configured for, at its manager port)");
    result = kNoAnswer;
  }
  plat::SocketClose(socket);
  return result;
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
    PrintLine(PacketText(packet) + " from " + dotted + ":" + std::to_string(fromPort));
  }
  plat::SocketClose(socket);
  return 0;
}

std::string Bytes(uint32_t count) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", count / (1024.0 * 1024.0));
  return text;
}

const char* ArchitectureName(uint16_t architecture) {
  switch (architecture) {
    case 0: return "x86";
    case 5: return "ARM";
    case 6: return "IA-64";
    case 9: return "x64";
    case 12: return "ARM64";
    default: return "unknown";
  }
}

const char* PlatformName(uint32_t platformId) {
  switch (platformId) {
    case 0: return "Win32s";
    case 1: return "Windows 9x";
    case 2: return "Windows NT";
    default: return "unknown";
  }
}

// The machine description, field by field as the manager reads it.
void PrintDescription(const uint8_t* block) {
  const uint8_t* memory = block + kMemoryStatusOffset;
  const uint8_t* system = block + kSystemInfoOffset;
  const uint8_t* version = block + kVersionInfoOffset;
  PrintLine("   memory:     " + Bytes(ReadU32(memory + 8)) + " physical, " +
            Bytes(ReadU32(memory + 12)) + " free, " + std::to_string(ReadU32(memory + 4)) +
            "% in use; page file " + Bytes(ReadU32(memory + 16)) + ", " +
            Bytes(ReadU32(memory + 20)) + " free; virtual " + Bytes(ReadU32(memory + 24)) +
            ", " + Bytes(ReadU32(memory + 28)) + " free");
  PrintLine("   processors: " + std::to_string(ReadU32(system + 20)) + " " +
            ArchitectureName(ReadU16(system)) + " (type " + std::to_string(ReadU32(system + 24)) +
            ", level " + std::to_string(ReadU16(system + 32)) + ", revision " +
            std::to_string(ReadU16(system + 34)) + "), page size " +
            std::to_string(ReadU32(system + 4)));
  PrintLine("   OS version: " + std::to_string(ReadU32(version + 4)) + "." +
            std::to_string(ReadU32(version + 8)) + " build " +
            std::to_string(ReadU32(version + 12)) + ", " + PlatformName(ReadU32(version + 16)) +
            ", \"" + Text(version + 20, plat::kVersionTextSize) + "\"");
  PrintLine("   user:       \"" + Text(block + kUserNameOffset, kConfigTextSize) + "\"");
  PrintLine("   temp dir:   \"" + Text(block + kTempDirOffset, kConfigTextSize) + "\"");
}

// A connection to a server that may still be starting its TCP loop.
int32_t Connect(uint32_t server, uint16_t port) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int32_t socket = plat::TcpConnect(server, port);
    if (socket != plat::kNoSocket) return socket;
    plat::SleepMs(100);
  }
  return plat::kNoSocket;
}

const char kNoConnection[] = "no connection to the server";

bool SendAll(int32_t socket, const void* data, int length) {
  return plat::SocketSendAll(socket, data, length) != 0;
}

// GSCB on an open session; prints the answer. False when none came.
bool AskDescription(int32_t socket) {
  uint8_t block[kConfigurationBlockSize];
  int got = 0;
  bool sent = SendAll(socket, "GSCB", 4);
  PrintLine("-> GSCB");
  while (sent && got < kConfigurationBlockSize) {
    int n = plat::SocketReceive(socket, block + got, kConfigurationBlockSize - got);
    if (n <= 0) break;
    got += n;
  }
  if (got != kConfigurationBlockSize) {
    PrintLine("failed: " + std::to_string(got) + " bytes of machine description, not " +
              std::to_string(kConfigurationBlockSize) +
              " (a server answers only the manager it is configured for)");
    return false;
  }
  PrintLine("<- machine description (" + std::to_string(got) + " bytes)");
  PrintDescription(block);
  return true;
}

bool ResolveServer(const char* host, uint32_t& server) {
  uint32_t networkOrder = 0;
  if (!plat::ResolveHostName(host, &networkOrder)) {
    PrintLine("failed: the server's name does not resolve");
    return false;
  }
  server = plat::NetworkToHost32(networkOrder);
  return true;
}

// A probe: the session ends by closing, not with EXIT, so that it confirms no
// registration.
int Describe(const char* host, uint16_t port) {
  uint32_t server = 0;
  if (!ResolveServer(host, server)) return 1;
  int32_t socket = Connect(server, port);
  if (socket == plat::kNoSocket) {
    PrintLine(std::string("failed: ") + kNoConnection);
    return 1;
  }
  bool described = AskDescription(socket);
  plat::SocketClose(socket);
  return described ? 0 : 1;
}

// The manager's side of one job, step by step, with a line per exchange.
class JobRun {
 public:
  JobRun(uint32_t server, uint16_t serverPort, uint16_t managerPort)
      : server_(server), serverPort_(serverPort), managerPort_(managerPort) {}
  ~JobRun() {
    if (udp_ != plat::kNoSocket) plat::SocketClose(udp_);
  }

  int Run(const char* jobFile, int frames) {
    udp_ = plat::UdpOpen(managerPort_);
    bool done = udp_ != plat::kNoSocket || Fail("the manager port cannot be bound");
    if (done) AwaitRegistration();
    done = done && DescribeAndConfirm() && DeliverJob(jobFile) && AwaitReady();
    for (int frame = 0; done && frame < frames; ++frame) done = RenderFrame(frame);
    if (done) {
      Send("ENDJ", 0);
      done = Expect("AACK", kAckEndJob, 20) && Expect("AACK", kAckIdle, 30);
    }
    PrintLine(done ? "job done" : "job failed: " + failure_);
    return done ? 0 : 1;
  }

 private:
  // A server that is registered already sends no REGS; one that starts now
  // sends it at once, and a session's EXIT confirms it either way.
  static constexpr int kRegistrationWaitSeconds = 3;

  // The first failure is the one the closing line names.
  bool Fail(const std::string& what) {
    if (failure_.empty()) failure_ = what;
    return false;
  }

  void Send(const char* tag, int32_t value) {
    Packet packet;
    BuildPacket(packet, tag, nullptr, 0, value);
    plat::DatagramSend(udp_, packet.bytes, kPacketSize, server_, serverPort_);
    PrintLine("-> " + PacketText(packet));
  }

  void AwaitRegistration() {
    if (!WaitFor(kRegistrationWaitSeconds, [this] { return IsTag(last_, "REGS"); })) {
      PrintLine("   no REGS within " + std::to_string(kRegistrationWaitSeconds) +
                " seconds: taking the server as registered");
    }
  }

  bool IsAck(int32_t value) const {
    return IsTag(last_, "AACK") && PacketValue(last_) == value;
  }

  // Waits for a packet with this tag (and value, for AACK). The packet is left
  // in last_. A wait that a frame error or an idle node ended names it after
  // ended.
  bool Expect(const char* tag, int32_t value, int seconds, const std::string& ended = "") {
    bool found = WaitFor(seconds, [&] {
      return IsTag(last_, tag) && (!IsTag(last_, "AACK") || PacketValue(last_) == value);
    });
    if (found) return true;
    if (ended_) return Fail(ended + PacketText(last_));
    return Fail(std::string("no ") + tag +
                (std::strcmp(tag, "AACK") == 0 ? " " + AckText(value) : "") + " within " +
                std::to_string(seconds) + " seconds");
  }

  // A renderer that could not start is reported as a frame error ("Error
  // starting Kelvo"), or as an idle node after a cancel of the manager's own.
  bool AwaitReady() { return Expect("AACK", kAckReady, 60, "the renderer did not start: "); }

  // Prints every packet that arrives and answers the server's probes on the
  // way, until one is accepted or the time is up. A frame error that is not
  // awaited, or once the job is on the server an idle node, ends the wait
  // at once (ended_), since the job is over for the server.
  template <typename Accept>
  bool WaitFor(int seconds, Accept accept) {
    uint32_t deadline = plat::TickCount() + static_cast<uint32_t>(seconds) * 1000u;
    ended_ = false;
    for (;;) {
      int left = static_cast<int>(deadline - plat::TickCount());
      if (left <= 0) return false;
      if (plat::WaitReadable(udp_, nullptr, left) != plat::kWaitReady) continue;
      uint32_t from = 0;
      uint16_t port = 0;
      if (plat::DatagramReceive(udp_, last_.bytes, kPacketSize, &from, &port) != kPacketSize) {
        continue;
      }
      PrintLine("<- " + PacketText(last_));
      if (IsTag(last_, "PING")) Send("AACK", kAckPing);
      // Acknowledged as a manager does, so that the server stops resending.
      if (IsTag(last_, "FRER")) Send("AACK", kAckResult);
      if (accept()) return true;
      if (IsTag(last_, "FRER") || (delivered_ && IsAck(kAckIdle))) {
        ended_ = true;
        return false;
      }
    }
  }

  bool DescribeAndConfirm() {
    int32_t socket = Connect(server_, serverPort_);
    if (socket == plat::kNoSocket) return Fail(kNoConnection);
    bool described = AskDescription(socket);
    bool confirmed = described && SendAll(socket, "EXIT", 4);
    if (confirmed) PrintLine("-> EXIT");
    plat::SocketClose(socket);
    if (!described) return Fail("no machine description");
    return confirmed || Fail("the session broke off before EXIT");
  }

  static const char* BaseName(const char* path) {
    const char* name = path;
    for (const char* at = path; *at != 0; ++at) {
      if (*at == '/' || *at == '\\' || *at == ':') name = at + 1;
    }
    return name;
  }

  static long FileSize(std::FILE* file) {
    if (std::fseek(file, 0, SEEK_END) != 0) return -1;
    long size = std::ftell(file);
    std::rewind(file);
    return size;
  }

  // The file goes out in chunks as it is read: a job may be far larger than
  // the memory this stand-in should take.
  bool SendFile(int32_t socket, std::FILE* file) {
    static char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
      if (!SendAll(socket, chunk, static_cast<int>(n))) return false;
    }
    return std::ferror(file) == 0;
  }

  bool DeliverJob(const char* jobFile) {
    std::FILE* file = std::fopen(jobFile, "rb");
    long size = file != nullptr ? FileSize(file) : -1;
    if (size < 0) {
      if (file != nullptr) std::fclose(file);
      return Fail("the job file cannot be read");
    }
    uint8_t header[444] = {};
    std::memcpy(header, "NJOB", 4);
    for (int i = 0; i < 4; ++i) WriteU32(header + 12 + 4 * i, static_cast<uint32_t>(i + 1));
    WriteU32(header + 32, static_cast<uint32_t>(size));
    std::snprintf(reinterpret_cast<char*>(header + 36), 344, "%s", BaseName(jobFile));
    int32_t socket = Connect(server_, serverPort_);
    bool sent = socket != plat::kNoSocket && SendAll(socket, header, sizeof header);
    if (sent) PrintLine(std::string("-> NJOB ") + BaseName(jobFile) + " (" + std::to_string(size) + " bytes)");
    // The server takes the header from one receive of its own.
    plat::SleepMs(200);
    sent = sent && SendFile(socket, file);
    std::fclose(file);
    plat::SleepMs(200);
    if (socket != plat::kNoSocket) plat::SocketClose(socket);
    if (socket == plat::kNoSocket) return Fail(kNoConnection);
    delivered_ = sent;
    return sent || Fail("the job could not be sent");
  }

  bool RenderFrame(int frame) {
    Send("NEWF", frame);
    const std::string during = "during frame " + std::to_string(frame) + ": ";
    if (!Expect("AACK", kAckFrame, 20, during)) return false;
    if (!WaitFor(120, [this] { return IsTag(last_, "FRCM") || IsTag(last_, "FRER"); })) {
      return Fail(ended_ ? during + PacketText(last_) : "no frame result within 120 seconds");
    }
    if (IsTag(last_, "FRER")) return Fail(PacketText(last_));
    Send("AACK", kAckResult);
    return true;
  }

  uint32_t server_;
  uint16_t serverPort_;
  uint16_t managerPort_;
  int32_t udp_ = plat::kNoSocket;
  Packet last_ = {};
  bool delivered_ = false;  // the job is on the server
  bool ended_ = false;      // the last wait ended on a frame error or an idle node
  std::string failure_;
};

int Job(char** argv) {
  uint32_t server = 0;
  if (!ResolveServer(argv[2], server)) return 1;
  JobRun run(server, static_cast<uint16_t>(std::atoi(argv[3])),
             static_cast<uint16_t>(std::atoi(argv[4])));
  return run.Run(argv[5], std::atoi(argv[6]));
}

// A node's state from its metrics endpoint ([Metrics] Port in its Server.ini).
int Status(const char* host, uint16_t port) {
  std::string page;
  int status = FetchMetricsPage(host, port, "/metrics", 5000, &page);
  if (status != 200) {
    if (status == 0) {
      std::printf("No answer from the metrics endpoint at %s port %u.\n", host, static_cast<unsigned>(port));
    } else {
      std::printf("The metrics endpoint at %s port %u answered %d.\n", host, static_cast<unsigned>(port), status);
    }
    return 1;
  }
  std::string lines = DescribeNode(page, static_cast<int64_t>(std::time(nullptr)));
  if (lines.empty()) {
    std::printf("%s port %u does not serve a render node's metrics.\n", host, static_cast<unsigned>(port));
    return 1;
  }
  std::printf("%s", lines.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!plat::NetStartup()) return 1;
  int result = -1;
  const char* command = argc > 1 ? argv[1] : "";
  if (argc == 2 && std::strcmp(command, "free-port") == 0) {
    result = FreePort();
  } else if (argc >= 5 && std::strcmp(command, "send") == 0) {
    result = Send(argc, argv);
  } else if (argc == 4 && std::strcmp(command, "listen") == 0) {
    result = Listen(std::atoi(argv[2]), std::atoi(argv[3]));
  } else if (argc == 4 && std::strcmp(command, "describe") == 0) {
    result = Describe(argv[2], static_cast<uint16_t>(std::atoi(argv[3])));
  } else if (argc == 4 && std::strcmp(command, "status") == 0) {
    result = Status(argv[2], static_cast<uint16_t>(std::atoi(argv[3])));
  } else if (argc == 7 && std::strcmp(command, "job") == 0) {
    result = Job(argv);
  } else {
    result = Usage();
  }
  plat::NetCleanup();
  return result;
}
