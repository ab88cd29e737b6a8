// A stand-in for the renderer application. The server starts it on a job
// file; it reports in and "renders" the frames it is handed, the way lines of
// the job file tell it to. Operators use it to try a server without the real
// renderer; the tests use it as the server's renderer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "comm/packet.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace {

// The last resort of ServerPort, used when neither the environment nor the settings file gives a
// valid port.
constexpr uint16_t kDefaultServerPort = 1700;
constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
// Size of the line buffers. A longer line comes out of fgets in pieces of at most 511 characters,
// and each piece is then read as a line of its own.
constexpr int kLineMax = 512;
// How long a started child lives unless its tree is ended.
constexpr unsigned kLingerMs = 600000;
// How long the renderer waits for its child to tell who it is.
constexpr int kChildPolls = 2000;
// The step of every polling loop here: 2000 child polls make about 20 s, 6000 cue polls about 60
// s.
constexpr unsigned kChildPollMs = 10;
constexpr int kCuePolls = 6000;

// Returns 2 so that main can pass it straight on as the exit code. The text is a printf format:
// its %c and %u take the two arguments at the end, so a literal percent sign in it would have to
// be doubled.
int Usage() {
  std::printf(
      "Usage: kelvo -server \"<job file>\"\n"
      "Stand-in renderer. Lines of the job file that change what it does:\n"
      "  render-ms=N          every frame takes N milliseconds (default 0)\n"
      "  fail-frame=F         frame F ends in an error (the line may repeat)\n"
      "  exit-after-frames=N  ends without a word once N frames are answered\n"
      "  lifetime-ms=N        ends without a word N milliseconds after start\n"
      "  hang                 answers nothing, not even a cancel\n"
      "  exit-at-start        reports going down instead of ready\n"
      "  start-child=PATH     starts a child that writes its process id to PATH\n"
      "                       and lives on unless its process tree is ended\n"
      "  child-reports        the child sends KVRD from a socket of its own\n"
      "  child-detached       the child tries to leave the renderer's process tree\n"
      "                       (setsid; a breakaway from the Job Object)\n"
      "  pid-file=PATH        writes its own process id to PATH at its start\n"
      "  report-when=PATH     makes its first report once PATH exists (at most 60 s)\n"
      "  user-session         reports a user's session (KVUP) instead of ready\n"
      "  down-delay-ms=N      on a cancel, reports going down N ms later\n"
      "  ignore-cancel        does not go down on a cancel\n"
      "  threads=N            runs N more threads that only wait\n"
      "  burn-ms=N            before its first report, runs a child that spends N ms\n"
      "                       of processor time and ends, and waits for it\n"
      "  child-burn-ms=N      the child of start-child spends N ms of processor time\n"
      "                       before it tells its process id\n"
      "  hold-mib=N           the child of start-child holds N MiB written to\n"
      "Other lines are ignored. The server's port comes from KELVO_SERVER_PORT,\n"
      "else from Port in Network%cServer.ini of the working directory, else %u.\n"
      "kelvo -linger PATH [-report] [-burn MS] [-hold MIB] is the child: it spends\n"
      "MS ms of processor time, holds MIB MiB, writes its process id to PATH (and\n"
      "with -report sends KVRD from a socket of its own) and waits.\n"
      "kelvo -burn MS spends MS ms of processor time and ends.\n"
      "kelvo -hold-udp PORT v4|v6only|dual PATH binds a UDP socket to PORT on every\n"
      "IPv4 address, every IPv6 address alone, or both, writes its process id to\n"
      "PATH and waits: a program that holds a port a renderer might report from.\n",
      plat::kPathSeparator, kDefaultServerPort);
  return 2;
}

// What the job file asked for. The defaults describe a renderer that reports ready, answers each
// frame at once and goes down on a cancel. An empty path means that the step it belongs to is left
// out.
struct Script {
  unsigned renderMs = 0;
  std::vector<int32_t> failFrames;
  // Negative means no limit. Zero is a real setting: the run then ends before it waits for any
  // frame.
  long exitAfterFrames = -1;
  long lifetimeMs = -1;
  bool hang = false;
  bool exitAtStart = false;
  std::string childPidFile;
  bool childReports = false;
  bool childDetached = false;
  std::string pidFile;
  std::string reportWhen;
  bool userSession = false;
  long downDelayMs = 0;
  bool ignoreCancel = false;
  long threads = 0;
  long burnMs = 0;
  long childBurnMs = 0;
  long holdMib = 0;
};

// The line without its surrounding blanks and line end.
char* Trim(char* line) {
  while (*line == ' ' || *line == '\t') ++line;
  // The front is skipped first, so the cut from the back stops at the new start and a line of
  // blanks becomes an empty string. The buffer is changed in place and the result points into it.
  char* end = line + std::strlen(line);
  while (end > line && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' ||
                        end[-1] == '\n')) {
    *--end = 0;
  }
  return line;
}

// Ignores case for the letters A to Z only, whatever the locale.
bool SameText(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
    char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (x != y) return false;
  }
  // Equal only if both ended together: "Port" against "Ports" compares the end of one with an 's'
  // and fails.
  return *a == *b;
}

// "name=value" with that name: the value as a number.
bool Setting(const char* line, const char* name, long& value) {
  size_t length = std::strlen(name);
  // The '=' must follow the name directly, so "threads =4" does not match. The name must also
  // start the line, which keeps "burn-ms" from matching "child-burn-ms=5".
  if (std::strncmp(line, name, length) != 0 || line[length] != '=') return false;
  // Text that is no number gives 0, and the line still counts as matched.
  value = std::strtol(line + length + 1, nullptr, 10);
  return true;
}

// False only if the file cannot be opened. A repeated line overrides the earlier one, except
// fail-frame, which adds to the list.
bool ReadScript(const char* path, Script& script) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  char buffer[kLineMax];
  while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
    char* line = Trim(buffer);
    long value = 0;
    if (Setting(line, "render-ms", value)) {
      // A negative value becomes 0, since the cast would turn it into a very long render time.
      script.renderMs = value > 0 ? static_cast<unsigned>(value) : 0;
    } else if (Setting(line, "fail-frame", value)) {
      script.failFrames.push_back(static_cast<int32_t>(value));
    } else if (Setting(line, "exit-after-frames", value)) {
      script.exitAfterFrames = value;
    } else if (Setting(line, "lifetime-ms", value)) {
      script.lifetimeMs = value;
    } else if (std::strcmp(line, "hang") == 0) {
      script.hang = true;
    } else if (std::strcmp(line, "exit-at-start") == 0) {
      script.exitAtStart = true;
    } else if (std::strncmp(line, "start-child=", 12) == 0) {
      // 12 is the length of "start-child=". The two paths below are cut the same way, so the
      // number has to change with the word.
      script.childPidFile = line + 12;
    } else if (std::strncmp(line, "pid-file=", 9) == 0) {
      script.pidFile = line + 9;
    } else if (std::strncmp(line, "report-when=", 12) == 0) {
      script.reportWhen = line + 12;
    } else if (std::strcmp(line, "child-reports") == 0) {
      script.childReports = true;
    } else if (std::strcmp(line, "child-detached") == 0) {
      script.childDetached = true;
    } else if (std::strcmp(line, "user-session") == 0) {
      script.userSession = true;
    } else if (Setting(line, "down-delay-ms", value)) {
      script.downDelayMs = value;
    } else if (std::strcmp(line, "ignore-cancel") == 0) {
      script.ignoreCancel = true;
    } else if (Setting(line, "threads", value)) {
      script.threads = value;
    } else if (Setting(line, "burn-ms", value)) {
      script.burnMs = value;
    } else if (Setting(line, "child-burn-ms", value)) {
      script.childBurnMs = value;
    } else if (Setting(line, "hold-mib", value)) {
      script.holdMib = value;
    }
  }
  std::fclose(file);
  return true;
}

// Returns 0 for anything that is not a port from 1 to 65535, and callers take 0 as "none given".
// Text after the digits is ignored: "1700x" gives 1700, "70000" gives 0.
uint16_t PortNumber(const char* text) {
  char* end = nullptr;
  long port = std::strtol(text, &end, 10);
  if (end == text || port <= 0 || port > 65535) return 0;
  return static_cast<uint16_t>(port);
}

// Port of the "Network Configuration" section of the server's settings.
uint16_t PortFromSettings() {
  char path[64];
  std::snprintf(path, sizeof path, "Network%cServer.ini", plat::kPathSeparator);
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return 0;
  uint16_t port = 0;
  bool inNetwork = false;
  char buffer[kLineMax];
  // Stops at the first valid port. A Port line with a bad value leaves 0 behind, so the search
  // goes on.
  while (port == 0 && std::fgets(buffer, sizeof buffer, file) != nullptr) {
    char* line = Trim(buffer);
    size_t length = std::strlen(line);
    // Each section header switches the flag on or off, so a Port line in another section is passed
    // over. Blanks inside the brackets do not matter.
    if (line[0] == '[' && length > 1 && line[length - 1] == ']') {
      line[length - 1] = 0;
      inNetwork = SameText(Trim(line + 1), "Network Configuration");
      continue;
    }
    char* equals = std::strchr(line, '=');
    if (!inNetwork || equals == nullptr) continue;
    *equals = 0;
    if (SameText(Trim(line), "Port")) port = PortNumber(Trim(equals + 1));
  }
  std::fclose(file);
  return port;
}

// The environment goes before the settings file. A value there that is not a valid port is passed
// over as if it were not set.
uint16_t ServerPort() {
  const char* fromEnvironment = std::getenv("KELVO_SERVER_PORT");
  if (fromEnvironment != nullptr && PortNumber(fromEnvironment) != 0) {
    return PortNumber(fromEnvironment);
  }
  uint16_t fromSettings = PortFromSettings();
  return fromSettings != 0 ? fromSettings : kDefaultServerPort;
}

// The socket is the process's own, while the port is the one the server listens on, where every
// report goes.
struct Server {
  int32_t socket;
  uint16_t port;
};

// True only if the whole fixed-size packet was sent. Without a payload the tag alone is the
// message.
bool Send(const Server& server, const char* tag, const void* payload = nullptr,
          uint16_t length = 0) {
  Packet packet;
  BuildPacket(packet, tag, payload, length, 0);
  return plat::DatagramSend(server.socket, packet.bytes, kPacketSize, kLoopback,
                            server.port) == kPacketSize;
}

void Answer(const Server& server, const Script& script, int32_t frame) {
  bool fails = false;
  for (int32_t failing : script.failFrames) fails = fails || failing == frame;
  FrameResult result = MakeFrameResult(frame, 0, fails ? "failed" : "done");
  Send(server, fails ? "KVER" : "KVFR", result.bytes, kFrameResultSize);
  std::printf("Frame %d %s\n", frame, fails ? "failed" : "done");
  // Output to a pipe or file is buffered in blocks, so without the flush a reader would see the
  // line only much later.
  std::fflush(stdout);
}

// Waits for frames and cancels until the script or a cancel ends the run.
int Serve(const Server& server, const Script& script) {
  // The lifetime counts from here, after the first report, so time spent on children or on waiting
  // for the cue is not part of it.
  const uint32_t start = plat::TickCount();
  // At most one frame is in work; frame and dueAt mean something only while this is true.
  bool rendering = false;
  int32_t frame = 0;
  uint32_t dueAt = 0;
  long answered = 0;
  for (;;) {
    if (script.exitAfterFrames >= 0 && answered >= script.exitAfterFrames) return 0;
    uint32_t now = plat::TickCount();
    int timeout = -1;
    if (script.lifetimeMs >= 0) {
      // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is
      // 32 ms, so a lifetime of 100 has 68 left.
      long left = script.lifetimeMs - static_cast<long>(now - start);
      if (left <= 0) return 0;
      timeout = static_cast<int>(left);
    }
    if (rendering) {
      // The difference is taken unsigned and read as signed, so a due time already past comes out
      // negative, even across a wrap of the counter. With render-ms=0 it is zero or less on the
      // next pass and the frame is answered without a wait.
      int left = static_cast<int>(dueAt - now);
      if (left <= 0) {
        rendering = false;
        Answer(server, script, frame);
        ++answered;
        // Back to the top, so that the frame limit is checked before the next wait.
        continue;
      }
      // Wakes for whichever comes first: with 500 ms of lifetime and 200 ms of rendering left, it
      // waits 200.
      if (timeout < 0 || left < timeout) timeout = left;
    }
    int ready = plat::WaitReadable(server.socket, nullptr, timeout);
    if (ready == plat::kWaitError) return 1;
    // After a timeout the top of the loop finds out which deadline has passed.
    if (ready != plat::kWaitReady) continue;
    Packet packet;
    uint32_t from = 0;
    uint16_t fromPort = 0;
    int n = plat::DatagramReceive(server.socket, packet.bytes, kPacketSize, &from, &fromPort);
    // Packets of the wrong size or with a bad checksum are dropped without an answer.
    if (n != kPacketSize || PacketChecksum(packet) != StoredChecksum(packet)) continue;
    // Placed after the receive, so packets are still taken off the socket. No frame is ever
    // started, and a lifetime still ends the run.
    if (script.hang) continue;
    if (std::memcmp(packet.bytes, "NEWF", 4) == 0) {
      // A new order replaces one still in work, as the server moved on.
      frame = static_cast<int32_t>(ReadU32(PacketPayload(packet) + 16));
      dueAt = plat::TickCount() + script.renderMs;
      rendering = true;
    } else if (std::memcmp(packet.bytes, "CANC", 4) == 0 && !script.ignoreCancel) {
      // This sleep holds up the whole loop: a frame in work is not answered, and is given up when
      // the run ends.
      if (script.downDelayMs > 0) plat::SleepMs(static_cast<unsigned>(script.downDelayMs));
      Send(server, "KVDN");
      return 0;
    }
  }
}

// A renderer still loading its scene, until the test says it has.
void AwaitReportCue(const std::string& path) {
  // Only the existence of the file counts, not what it holds. Without a path there is no wait, and
  // when the polls run out the report is made anyway.
  for (int poll = 0; !path.empty() && poll < kCuePolls; ++poll) {
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file != nullptr) {
      std::fclose(file);
      return;
    }
    plat::SleepMs(kChildPollMs);
  }
}

// The file exists for a moment before the number is in it, which is why StartChild reads for a
// number instead of just looking for the file.
bool WriteOwnId(const char* pidFile) {
  std::FILE* file = std::fopen(pidFile, "w");
  if (file == nullptr) return false;
  std::fprintf(file, "%u\n", static_cast<unsigned>(plat::CurrentProcessRecord().processId));
  // The text is buffered, so a failed write may show only when the file is closed.
  return std::fclose(file) == 0;
}

// Processor time, not wall time: a loaded machine stretches the wall.
void Burn(long ms) {
  if (ms <= 0) return;
  // Milliseconds to microseconds: 250 ms adds 250000 to what the process has used so far.
  const uint64_t until = plat::ProcessSelfUsage().cpuMicros + static_cast<uint64_t>(ms) * 1000;
  // Volatile keeps the compiler from removing a loop whose result nobody uses.
  volatile uint64_t churn = 0;
  while (plat::ProcessSelfUsage().cpuMicros < until) {
    for (int i = 0; i < 100000; ++i) churn = churn + static_cast<uint64_t>(i);
  }
}

// Memory of its own, every page written, so that the system counts it all.
void Hold(long mib) {
  if (mib <= 0) return;
  // Static, so the memory stays held after the function returns, until the process ends.
  static std::vector<char> held;
  // A shift by 20 turns MiB into bytes: 3 becomes 3145728.
  held.assign(static_cast<size_t>(mib) << 20, 1);
}

// Starts at 3, behind the mode and its path. A name in last place has no value and is not matched.
// The 0 for "not given" makes Burn and Hold do nothing.
long Option(int argc, char** argv, const char* name) {
  for (int i = 3; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::strtol(argv[i + 1], nullptr, 10);
  }
  return 0;
}

bool HasFlag(int argc, char** argv, const char* name) {
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

// The child of start-child: it tells who it is, reports in as a renderer
// would when asked to, and waits to be ended, its socket open.
int Linger(const char* pidFile, bool report, long burnMs, long holdMib) {
  // Burning and holding come before the id is written. StartChild waits for that id, so once it
  // has read it the time is spent and the memory is held.
  Burn(burnMs);
  Hold(holdMib);
  if (!WriteOwnId(pidFile)) return 1;
  if (report && plat::NetStartup()) {
    Server server{plat::UdpOpen(0), ServerPort()};
    if (server.socket != plat::kNoSocket) Send(server, "KVRD");
  }
  plat::SleepMs(kLingerMs);
  return 0;
}

// Exit code 2 means a bad port or no network, 1 an unknown kind, a port that could not be bound or
// an id that could not be written.
int HoldUdp(const char* portText, const char* kind, const char* pidFile) {
  long port = std::strtol(portText, nullptr, 10);
  if (port <= 0 || port > 0xFFFF || !plat::NetStartup()) return 2;
  uint16_t bound = static_cast<uint16_t>(port);
  int32_t socket = std::strcmp(kind, "v4") == 0       ? plat::UdpOpen(bound)
                   : std::strcmp(kind, "v6only") == 0 ? plat::Udp6Open(bound, true)
                   : std::strcmp(kind, "dual") == 0   ? plat::Udp6Open(bound, false)
                                                      : plat::kNoSocket;
  // The id is written only after the bind, so whoever reads it from the file knows that the port
  // is held.
  if (socket == plat::kNoSocket || !WriteOwnId(pidFile)) return 1;
  plat::SleepMs(kLingerMs);
  plat::SocketClose(socket);
  return 0;
}

// A child of the renderer, the way a renderer's helper would be. One that
// may not leave the tree stays in it. Returns once the child has told who it
// is, so that whatever follows finds it running.
void StartChild(const char* program, const Script& script) {
  // Starts this same program in its -linger mode. The quotes keep paths with blanks in one piece.
  std::string line = "\"" + std::string(program) + "\" -linger \"" + script.childPidFile + "\"";
  if (script.childReports) line += " -report";
  if (script.childBurnMs > 0) line += " -burn " + std::to_string(script.childBurnMs);
  if (script.holdMib > 0) line += " -hold " + std::to_string(script.holdMib);
  plat::ProcessRecord child;
  // The detached start is tried first if asked for; when it fails, the ordinary start takes its
  // place.
  if ((script.childDetached && plat::StartDetachedChildProcess(line.c_str(), child)) ||
      plat::StartChildProcess(line.c_str(), child)) {
    // Ends when the id is there, when the child has ended or when the polls run out, so a child
    // that fails early does not cost the full wait.
    for (int poll = 0; poll < kChildPolls && plat::ProcessStillActive(child); ++poll) {
      std::FILE* file = std::fopen(script.childPidFile.c_str(), "r");
      unsigned id = 0;
      // A file that is still empty does not count; only a number other than zero does.
      bool told = file != nullptr && std::fscanf(file, "%u", &id) == 1 && id != 0;
      if (file != nullptr) std::fclose(file);
      if (told) break;
      plat::SleepMs(kChildPollMs);
    }
    plat::CloseProcess(child);
  }
}

// A child whose time, once it has ended and been waited for, is the
// renderer's children's.
void BurnInChild(const char* program, long ms) {
  // Unlike in StartChild, the wait below has no limit: it lasts until the child has ended, so its
  // processor time is spent before the first report.
  std::string line = "\"" + std::string(program) + "\" -burn " + std::to_string(ms);
  plat::ProcessRecord child;
  if (!plat::StartChildProcess(line.c_str(), child)) return;
  while (plat::ProcessStillActive(child)) plat::SleepMs(kChildPollMs);
  plat::CloseProcess(child);
}

}  // namespace

// The helper modes come first, since StartChild and BurnInChild start this program again with
// them. What is left must be exactly -server and a job file.
int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "-linger") == 0) {
    return Linger(argv[2], HasFlag(argc, argv, "-report"), Option(argc, argv, "-burn"),
                  Option(argc, argv, "-hold"));
  }
  if (argc == 3 && std::strcmp(argv[1], "-burn") == 0) {
    Burn(std::strtol(argv[2], nullptr, 10));
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "-hold-udp") == 0) return HoldUdp(argv[2], argv[3], argv[4]);
  if (argc != 3 || std::strcmp(argv[1], "-server") != 0) return Usage();
  Script script;
  bool readable = ReadScript(argv[2], script);
  // The id is written before the slower steps, so a test can find the process while it is still
  // starting its child or burning time.
  if (readable && !script.pidFile.empty()) WriteOwnId(script.pidFile.c_str());
  if (readable && !script.childPidFile.empty()) StartChild(argv[0], script);
  if (readable && script.burnMs > 0) BurnInChild(argv[0], script.burnMs);
  // Threads that only wait, as a renderer's workers do between frames.
  for (long i = 0; readable && i < script.threads; ++i) {
    // Detached because nobody joins them: destroying a joinable std::thread would end the program.
    // They end with the process when main returns.
    std::thread([] { plat::SleepMs(kLingerMs); }).detach();
  }
  // Not the end yet: the run goes on to tell the server that it is going down, and then exits with
  // 1.
  if (!readable) std::fprintf(stderr, "kelvo: cannot read the job file %s\n", argv[2]);
  if (!plat::NetStartup()) return 1;
  Server server{plat::UdpOpen(0), ServerPort()};
  if (server.socket == plat::kNoSocket) {
    plat::NetCleanup();
    return 1;
  }
  int exitCode = 0;
  // The socket is already open during this wait, though nothing has been reported from it.
  if (readable) AwaitReportCue(script.reportWhen);
  if (!readable || script.exitAtStart) {
    Send(server, "KVDN");
    exitCode = readable ? 0 : 1;
  } else {
    // The first report to the server; frames and cancels are read only after it, in Serve.
    Send(server, script.userSession ? "KVUP" : "KVRD");
    std::printf("Ready, reporting to port %u\n", server.port);
    std::fflush(stdout);
    exitCode = Serve(server, script);
  }
  plat::SocketClose(server.socket);
  plat::NetCleanup();
  return exitCode;
}
