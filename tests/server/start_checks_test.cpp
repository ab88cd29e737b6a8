// The real program started as an operator starts it, in a folder of its own,
// with this test in the manager's place: what a start that must not go ahead
// leaves alone, says and ends with.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "comm/comm_fixture.h"
#include "comm/packet.h"
#include "platform/file_lock.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "renderer/stand_in_home.h"
#include "server/start_checks.h"
#include "support/job_bytes.h"
#include "support/log_capture.h"
#include "support/program.h"
#include "support/scoped_paths.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"

namespace {

// Generous: a process start under Wine on a loaded machine.
constexpr int kPatienceMs = 30000;
const char S = plat::kPathSeparator;

std::string TagOf(const Packet& packet) {
  return std::string(reinterpret_cast<const char*>(packet.bytes), 4);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A node's folder: the program, the stand-in renderer as kelvo.exe, the
// settings, and a datagram socket in the manager's place.
class Node {
 public:
  Node()
      : network(dir.File("Network") + S),
        port(plat::FreeServerPort()),
        program_(CopyProgramTo("kelvo-server", dir.path())) {
    // A server shut down earlier in this process stops shell commands.
    plat::AllowShellCommands();
    manager_ = plat::UdpOpen(0);
    std::filesystem::copy_file(BuiltProgram("kelvo"), dir.File("kelvo.exe"));
    std::filesystem::create_directory(dir.File("Network"));
    plat::SetEnvironmentValue("KELVO_SERVER_PORT", std::to_string(port).c_str());
  }
  ~Node() {
    if (server_.process != 0) Kill();
    plat::SocketClose(manager_);
    plat::SetEnvironmentValue("KELVO_SERVER_PORT", nullptr);
  }

  // Level 4: the trace lines reach the console too.
  void WriteSettings(int level = 4) {
    ServerIni()
        .Port(port)
        .ManagerPort(plat::LocalPort(manager_))
        .AckTimeout(5)
        .Level(level)
        .WriteTo(network + "Server.ini");
  }

  // Starts the program in the console and waits until it takes connections.
  bool Start() {
    std::string line = "\"" + program_ + "\" -d";
    if (!plat::StartProcess(line.c_str(), dir.path().c_str(), server_)) return false;
    int32_t socket = ConnectWithin(port, kPatienceMs);
    plat::SocketClose(socket);
    return socket != plat::kNoSocket;
  }
  // As kill -9 does: no shutdown of its own.
  void Kill() {
    plat::KillProcess(server_);
    plat::CloseProcess(server_);
  }
  ProgramResult Run(const std::string& arguments) { return RunProgram(program_, arguments); }

  // The next packet to the manager within the time; false when none came.
  bool Receive(Packet& packet, int timeoutMs) {
    if (plat::WaitReadable(manager_, nullptr, timeoutMs) != plat::kWaitReady) return false;
    uint32_t from = 0;
    uint16_t fromPort = 0;
    return plat::DatagramReceive(manager_, packet.bytes, kPacketSize, &from, &fromPort) ==
           kPacketSize;
  }
  // Skips what comes before an acknowledgement of this value.
  bool AwaitAck(int32_t value) {
    Packet packet;
    while (Receive(packet, kPatienceMs)) {
      if (TagOf(packet) == "AACK" && PacketValue(packet) == value) return true;
    }
    return false;
  }
  // What reached the manager and waits there; the senders have ended, so
  // nothing more is on its way.
  std::vector<std::string> Heard() {
    std::vector<std::string> tags;
    Packet packet;
    while (Receive(packet, 0)) tags.push_back(TagOf(packet));
    return tags;
  }
  void Send(const char* tag, int32_t value) {
    Packet packet;
    BuildPacket(packet, tag, nullptr, 0, value);
    plat::DatagramSend(manager_, packet.bytes, kPacketSize, kLoopback, port);
  }

  void DeliverJob(const std::string& script) {
    int32_t socket = ConnectWithin(port, kPatienceMs);
    ASSERT_NE(socket, plat::kNoSocket);
    SendAll(socket, JobHeaderBytes("scene.scn", static_cast<uint32_t>(script.size())) + script);
    plat::SocketClose(socket);
  }

  std::string Log() const { return ReadFile(network + "Server.log"); }

  // First: the port is chosen with sockets.
  ScopedNet net;
  TempDir dir;
  std::string network;
  uint16_t port;

 private:
  std::string program_;
  int32_t manager_ = plat::kNoSocket;
  plat::ProcessRecord server_;
};

TEST(StartChecks, ASecondServerInTheSameFolderChangesNothingAndAKilledOneBlocksNothing) {
  Node node;
  node.WriteSettings();
  ASSERT_TRUE(node.Start()) << node.Log();
  node.DeliverJob("render-ms=10\n");
  ASSERT_TRUE(node.AwaitAck(kAckReady)) << node.Log();
  const std::string job = node.network + "Temp" + S + "scene.scn";
  ASSERT_TRUE(Exists(job));

  ProgramResult second = node.Run("-d");
  EXPECT_EQ(second.exitCode, 255);
  const std::string said = "The Network folder " + node.network + " is in use by another server";
  EXPECT_TRUE(Contains(second.output, said)) << second.output;
  EXPECT_FALSE(Contains(second.output, "Starting UDP Server")) << second.output;
  EXPECT_TRUE(Contains(node.Log(), said)) << node.Log();
  EXPECT_FALSE(Contains(node.Log(), "left running by an earlier server")) << node.Log();
  EXPECT_EQ(node.Heard(), std::vector<std::string>{});

  // The first one's job goes on: its file is there and its renderer renders.
  EXPECT_TRUE(Exists(job));
  node.Send("NEWF", 0);
  Packet packet;
  bool completed = false;
  while (!completed && node.Receive(packet, kPatienceMs)) completed = TagOf(packet) == "FRCM";
  EXPECT_TRUE(completed) << node.Log();

  node.Kill();
  EXPECT_TRUE(node.Start()) << node.Log();
}

std::vector<std::string> systemLogLines;
void NoteSystemLog(const char* text) { systemLogLines.emplace_back(text); }

// Within one process as between two: whoever took the lock first keeps it,
// whether that is the folder's claim or another open of the lock file.
TEST(StartChecks, TheFolderLockHeldInThisProcessRefusesASecondClaimEitherWay) {
  TempDir dir;
  ScopedPaths scoped(dir.path());
  LogCapture capture;
  systemLogLines.clear();
  SetSystemLogSink(NoteSystemLog);
  const std::string path = dir.File(kFolderLockName);
  const std::string self = std::to_string(plat::CurrentProcessRecord().processId);
  plat::FileLock other;
  uint32_t holder = 0;

  ASSERT_EQ(plat::TakeFileLock(path.c_str(), other, holder), plat::kFileLockTaken);
  EXPECT_EQ(ClaimNetworkFolder(), StartFailure::kFolderInUse);
  ASSERT_EQ(systemLogLines.size(), 1u);
  EXPECT_TRUE(Contains(systemLogLines[0], "in use by another server (process " + self + ")"))
      << systemLogLines[0];
  plat::ReleaseFileLock(other);

  ASSERT_EQ(ClaimNetworkFolder(), StartFailure::kNone);
  EXPECT_EQ(plat::TakeFileLock(path.c_str(), other, holder), plat::kFileLockHeld);
  EXPECT_EQ(std::to_string(holder), self);
  ReleaseNetworkFolder();
  EXPECT_EQ(plat::TakeFileLock(path.c_str(), other, holder), plat::kFileLockTaken);
  plat::ReleaseFileLock(other);
  SetSystemLogSink(nullptr);
}

TEST(StartChecks, AListenerThatCannotBeOpenedFailsTheStartAndTellsTheManagerNothing) {
  Node node;
  node.WriteSettings();
  // Only the TCP port: the datagram endpoint opens.
  int32_t taken = plat::TcpListen(node.port);
  ASSERT_NE(taken, plat::kNoSocket);
  ProgramResult result = node.Run("-d");
  plat::SocketClose(taken);
  EXPECT_EQ(result.exitCode, 255);
  const std::string said = "could not listen on port " + std::to_string(node.port);
  EXPECT_TRUE(Contains(result.output, said)) << result.output;
  EXPECT_TRUE(Contains(node.Log(), said)) << node.Log();
  EXPECT_FALSE(Contains(result.output, "Launching UDP Thread")) << result.output;
  EXPECT_FALSE(Contains(result.output, "Starting TCP Server")) << result.output;
  EXPECT_EQ(node.Heard(), std::vector<std::string>{});
}

// Linux, as root: the command that runs the program with Network/ mounted
// read-only for it alone; empty where that cannot be done.
std::string ReadOnlyNetwork(const Node& node) {
  if (S != '/') return "";
  if (plat::RunShellCommand("unshare --mount true >/dev/null 2>&1") != 0) return "";
  std::string network = node.network.substr(0, node.network.size() - 1);
  return "unshare --mount sh -c 'mount --bind -o ro \"$0\" \"$0\" && exec \"$1\" \"$2\"' \"" +
         network + "\" ";
}

ProgramResult RunReadOnly(const Node& node, const std::string& program,
                          const std::string& arguments) {
  std::string output = node.dir.File("ro.output");
  std::string line = ReadOnlyNetwork(node) + "\"" + program + "\" " + arguments + " >\"" +
                     output + "\" 2>&1";
  ProgramResult result{plat::RunShellCommand(line.c_str()) & 0xFF, ReadFile(output)};
  return result;
}

// How a case keeps the program from writing in its Network folder.
enum class Spoil { kTempIsAFile, kLogIsAFolder, kReadOnlyMount };

TEST(StartChecks, ANetworkFolderThatCannotBeWrittenFailsTheStartNamingFolderAndCause) {
  struct Case {
    const char* name;
    Spoil spoil;
    int level;  // below 4 the console gets the message without its trace lines
    const char* cause;  // the start of what the message gives in brackets
  };
  const Case cases[] = {
      {"Temp is a file", Spoil::kTempIsAFile, 4, "Temp: "},
      {"Server.log is a folder", Spoil::kLogIsAFolder, 2, "Server.log: "},
      {"read-only mount", Spoil::kReadOnlyMount, 4, "Server.lock: Read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    node.WriteSettings(c.level);
    ProgramResult result;
    if (c.spoil == Spoil::kReadOnlyMount) {
      if (ReadOnlyNetwork(node).empty()) continue;
      std::string settings = ReadFile(node.network + "Server.ini");
      result = RunReadOnly(node, node.dir.File("kelvo-server"), "-d");
      EXPECT_EQ(ReadFile(node.network + "Server.ini"), settings);
    } else {
      if (c.spoil == Spoil::kTempIsAFile) WriteFile(node.network + "Temp", "");
      if (c.spoil == Spoil::kLogIsAFolder) std::filesystem::create_directory(node.network + "Server.log");
      result = node.Run("-d");
    }
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_TRUE(Contains(result.output, "The Network folder " + node.network +
                                            " cannot be written (" + c.cause))
        << result.output;
    EXPECT_FALSE(Contains(result.output, "Starting UDP Server")) << result.output;
    EXPECT_FALSE(Contains(result.output, "Starting with the manager")) << result.output;
    EXPECT_EQ(node.Heard(), std::vector<std::string>{});
  }
}

TEST(StartChecks, DefaultsThatCannotBeWrittenAreNotCalledCreated) {
  struct Case {
    const char* name;
    const char* option;
    bool readOnlyMount;  // else a plain file named Network
    const char* tail;
  };
  const Case cases[] = {
      {"console, Network a file", "-d", false, "Server not loaded."},
      {"install, Network a file", "-install", false, "Server not installed."},
      {"console, read-only mount", "-d", true, "Server not loaded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node;
    ProgramResult result;
    if (c.readOnlyMount) {
      if (ReadOnlyNetwork(node).empty()) continue;
      result = RunReadOnly(node, node.dir.File("kelvo-server"), c.option);
    } else {
      std::filesystem::remove(node.dir.File("Network"));
      WriteFile(node.dir.File("Network"), "");
      result = node.Run(c.option);
    }
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_FALSE(Contains(result.output, "Default created.")) << result.output;
    const std::string head = "Server.ini not found. Default not created: " + node.network +
                             "Server.ini: " + (c.readOnlyMount ? "Read-only file system" : "");
    EXPECT_TRUE(Contains(result.output, head)) << result.output;
    const std::string tail = std::string(". ") + c.tail;
    ASSERT_GE(result.output.size(), tail.size());
    EXPECT_EQ(result.output.substr(result.output.size() - tail.size()), tail);
    EXPECT_FALSE(Exists(node.network + "Server.ini"));
  }
}

// Linux: the lock file as another user on this machine may use it.
bool OnLinux() { return S == '/'; }

bool AsRoot() {
  char user[64] = "";
  return OnLinux() && plat::CurrentUserName(user, sizeof user) && std::string(user) == "root" &&
         plat::RunShellCommand("command -v setpriv flock >/dev/null 2>&1") == 0;
}

// A command line that runs the rest as the unprivileged user nobody.
const char kAsNobody[] = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

std::string Quote(const std::string& path) { return "\"" + path + "\""; }

// True when the lock could be taken right now as this command's user; the
// file is left as it is.
bool LockTakable(const std::string& prefix, const std::string& lock) {
  return plat::RunShellCommand(
             (prefix + "timeout 10 flock -n " + Quote(lock) + " true 2>/dev/null").c_str()) == 0;
}

std::filesystem::perms Mode(const std::string& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::mask;
}

const std::filesystem::perms kOwnerOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// The program in the console, ended after a while where it runs on.
ProgramResult RunBounded(const Node& node) {
  std::string output = node.dir.File("run.output");
  std::string line = "timeout 20 " + Quote(node.dir.File("kelvo-server")) + " -d >" +
                     Quote(output) + " 2>&1";
  ProgramResult result{plat::RunShellCommand(line.c_str()) & 0xFF, ReadFile(output)};
  return result;
}

TEST(StartChecks, AKilledServersLockFileCannotBeTakenByAnotherUserToBlockTheNextStart) {
  if (!AsRoot()) GTEST_SKIP() << "needs root on Linux, setpriv and flock";
  Node node;
  node.WriteSettings();
  const std::string lock = node.network + "Server.lock";
  ASSERT_TRUE(node.Start()) << node.Log();
  EXPECT_EQ(Mode(lock), kOwnerOnly);
  node.Kill();
  EXPECT_EQ(Mode(lock), kOwnerOnly);
  EXPECT_TRUE(LockTakable("", lock));
  EXPECT_FALSE(LockTakable(kAsNobody, lock)) << "any user may hold it and keep every start out";
}

// Held while the next start runs: by a process of this user that is no
// server (the file still names a server long gone), or, as root, by another
// user's process where an earlier version left the file open to everyone.
TEST(StartChecks, AHeldLockFailsTheStartNamingTheProcessThatHoldsItNotTheFilesWord) {
  if (!OnLinux() || plat::RunShellCommand("command -v flock >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs Linux and flock";
  }
  struct Case {
    const char* name;
    bool otherUser;
  };
  const Case cases[] = {{"this user's process", false}, {"another user's process", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherUser && !AsRoot()) continue;
    Node node;
    node.WriteSettings();
    const std::string lock = node.network + "Server.lock";
    // Above any process id Linux hands out.
    WriteFile(lock, "99999999\n");
    std::filesystem::permissions(lock, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
    std::string holding = std::string(c.otherUser ? kAsNobody : "") + "flock " + Quote(lock) +
                          " sleep 60";
    plat::ProcessRecord holder;
    ASSERT_TRUE(plat::StartProcess(holding.c_str(), nullptr, holder));
    for (int i = 0; i < 1000 && LockTakable("", lock); ++i) plat::SleepMs(10);
    ASSERT_FALSE(LockTakable("", lock));

    ProgramResult result = RunBounded(node);
    EXPECT_EQ(result.exitCode, 255);
    std::string said = "The Network folder " + node.network + " is in use by ";
    said += c.otherUser ? "process " + std::to_string(holder.processId) +
                              " (flock) of another user, nobody, which holds its Server.lock"
                        : "another server (process " + std::to_string(holder.processId) + ")";
    EXPECT_TRUE(Contains(result.output, said)) << result.output;
    EXPECT_FALSE(Contains(result.output, "99999999")) << result.output;
    EXPECT_TRUE(Contains(node.Log(), said)) << node.Log();
    // Closed to others even while they hold it.
    EXPECT_EQ(Mode(lock), kOwnerOnly);

    plat::KillProcess(holder);
    plat::CloseProcess(holder);
    if (c.otherUser) {
      EXPECT_FALSE(LockTakable(kAsNobody, lock));
    }
    EXPECT_TRUE(node.Start()) << node.Log();
  }
}

// What may stand in the lock's place where others may write in Network/:
// the server takes none of them, and writes nothing through them.
TEST(StartChecks, ALockFileThatLeadsElsewhereOrThatOthersCouldHoldIsRefused) {
  if (!OnLinux()) GTEST_SKIP() << "Linux";
  struct Case {
    const char* name;
    const char* make;  // run with the lock's path and the victim's as $0 and $1
    bool asRoot;
    const char* refusal;
  };
  const Case cases[] = {
      {"symbolic link", "ln -s \"$1\" \"$0\"", false,
       "Server.lock is a symbolic link, which the server does not follow"},
      {"hard link", "ln \"$1\" \"$0\"", false, "Server.lock has other names (hard links)"},
      {"FIFO", "mkfifo \"$0\"", false, "Server.lock is not a regular file"},
      {"another user's file", "echo 1 >\"$0\" && chown 65534 \"$0\"", true,
       "Server.lock belongs to another user, who could hold it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asRoot && !AsRoot()) continue;
    Node node;
    node.WriteSettings();
    const std::string lock = node.network + "Server.lock";
    const std::string victim = node.dir.File("victim");
    WriteFile(victim, "precious\n");
    std::string make = std::string("sh -c '") + c.make + "' " + Quote(lock) + " " + Quote(victim);
    ASSERT_EQ(plat::RunShellCommand(make.c_str()), 0);

    ProgramResult result = RunBounded(node);
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_TRUE(Contains(result.output, "The Network folder " + node.network +
                                            " cannot be written (" + c.refusal + ")"))
        << result.output;
    EXPECT_FALSE(Contains(result.output, "Starting UDP Server")) << result.output;
    EXPECT_EQ(ReadFile(victim), "precious\n");
    EXPECT_EQ(node.Heard(), std::vector<std::string>{});
  }
}

}  // namespace
