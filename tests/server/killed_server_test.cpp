// The real program killed while it unpacks an archive job: the archive
// command goes with it, and what the command started goes at the latest with
// the next start.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comm/comm_fixture.h"
#include "env/job_paths.h"
#include "comm/packet.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "renderer/stand_in_home.h"
#include "server/render_server.h"
#include "support/job_bytes.h"
#include "support/program.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
const char kArchive[] = "not really a zip";

// True once no process has this id any more; one that is left is ended, so
// that a failing test leaves nothing behind either.
bool Gone(uint32_t id) {
  plat::ProcessRecord watcher = plat::OpenProcessRecord(id);
  bool gone = watcher.process == 0 || AwaitExit(watcher);
  EndProcess(watcher);
  return gone;
}

bool Serving(uint16_t port) {
  int32_t socket = ConnectWithin(port, 30000);
  plat::SocketClose(socket);
  return socket != plat::kNoSocket;
}

// An archive job, as the manager sends it.
void DeliverArchive(uint16_t port) {
  uint8_t header[kJobHeaderSize] = {};
  std::memcpy(header, "NJOB", 4);
  std::snprintf(reinterpret_cast<char*>(header + kJobFileNameOffset), kJobFileNameSize, "%s",
                "scene.scn");
  WriteU32(header + kJobArchiveSizeOffset, static_cast<uint32_t>(sizeof kArchive));
  int32_t socket = plat::TcpConnect(kLoopback, port);
  ASSERT_NE(socket, plat::kNoSocket);
  EXPECT_TRUE(SendBytes(socket, header, kJobHeaderSize));
  // The header is taken from one receive of its own.
  plat::SleepMs(200);
  EXPECT_TRUE(SendBytes(socket, kArchive, sizeof kArchive));
  plat::SocketClose(socket);
}

// A home with the program, the stand-in as the program that the archive
// command runs, and settings whose archive command is command.
class KilledServerHome {
 public:
  explicit KilledServerHome(const std::string& command)
      : program_(CopyProgramTo("kelvo-server", dir.path())), port_(plat::FreeServerPort()) {
    std::filesystem::create_directory(dir.File("Network"));
    ServerIni()
        .Port(port_)
        .Level(2)
        .Extra("[Archive]\nCommand=" + command + "\nOptions=\n")
        .WriteTo(dir.File("Network/Server.ini"));
  }

  // Starts the program in the console and waits until it takes connections.
  // As a command, so that its end takes nothing along: only what the program
  // itself does counts.
  bool Start() {
    std::string line = "\"" + program_ + "\" -d";
    return plat::StartCommandProcess(line.c_str(), dir.path().c_str(), server_) &&
           Serving(port_);
  }
  void Deliver() { DeliverArchive(port_); }
  // A plain job for the renderer (the stand-in, copied in as kelvo.exe).
  void DeliverJob(const std::string& script) {
    int32_t socket = ConnectWithin(port_, 30000);
    ASSERT_NE(socket, plat::kNoSocket);
    SendAll(socket, JobHeaderBytes("scene.scn", static_cast<uint32_t>(script.size())) + script);
    plat::SocketClose(socket);
  }
  uint32_t ProcessId() const { return server_.processId; }
  // As kill -9 does: the program alone, nothing that it started.
  void Kill() {
    plat::ProcessRecord alone = plat::OpenProcessRecord(server_.processId);
    plat::KillProcess(alone);
    plat::CloseProcess(alone);
    EndProcess(server_);
  }
  std::string Log() const { return ReadFile(dir.File("Network/Server.log")); }

  TempDir dir;

 private:
  std::string program_;
  uint16_t port_;
  plat::ProcessRecord server_;
};

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

TEST(KilledServer, ArchiveCommandEndsWithItAndWhatItStartedAtTheNextStart) {
  ASSERT_EQ(plat::NetStartup(), 1);
  TempDir tools;
  std::string lingerer = tools.File("lingerer.exe");
  std::filesystem::copy_file(BuiltProgram("kelvo"), lingerer);
  std::string started = tools.File("started.pid");
  std::string command = tools.File("command.pid");
  // Linux: the shell waits for one lingerer, and starts another one in the
  // background that leaves the command's process group, so that only the
  // record can find it. Windows: the interpreter waits for its lingerer,
  // both in the command's Job Object.
  bool windows = plat::kPathSeparator == '\\';
  std::string line = windows ? lingerer + " -linger " + command + " & rem"
                             : "setsid " + Quoted(lingerer) + " -linger " + Quoted(started) +
                                   " & " + Quoted(lingerer) + " -linger " + Quoted(command) + "; :";
  KilledServerHome home(line);
  std::string record = home.dir.File("Network/Unpack.run");

  ASSERT_TRUE(home.Start());
  home.Deliver();
  uint32_t commandId = WrittenProcessId(command);
  uint32_t startedId = windows ? 0 : WrittenProcessId(started);
  ASSERT_NE(commandId, 0u) << home.Log();
  if (!windows) {
    // Written just after the command started, so possibly after its child.
    for (int i = 0; i < 2000 && !plat::PathExists(record.c_str()); ++i) plat::SleepMs(10);
  }
  EXPECT_EQ(plat::PathExists(record.c_str()), windows ? 0 : 1);
  if (!windows) {
    // It names a secret of the trees': the server's user's alone.
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::status(record).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  home.Kill();
  EXPECT_TRUE(Gone(commandId));
  if (!windows) {
    ASSERT_NE(startedId, 0u);
    plat::ProcessRecord survivor = plat::OpenProcessRecord(startedId);
    EXPECT_NE(survivor.process, 0u) << "nothing left for the next start to end";
    plat::CloseProcess(survivor);

    ASSERT_TRUE(home.Start());
    EXPECT_TRUE(Gone(startedId));
    EXPECT_NE(home.Log().find("Ended 1 process of an archive command left running by an "
                              "earlier server."),
              std::string::npos)
        << home.Log();
    EXPECT_EQ(plat::PathExists(record.c_str()), 0);
    home.Kill();
  }
  plat::NetCleanup();
}

// The processes whose parent is parent, from /proc (Linux).
std::vector<uint32_t> ChildrenOf(uint32_t parent) {
  std::vector<uint32_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // "pid (name) state ppid ...": the name ends with the last parenthesis.
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    unsigned ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %u", &state, &ppid) == 2 && ppid == parent) {
      children.push_back(static_cast<uint32_t>(std::stoul(text)));
    }
  }
  return children;
}

// The renderer's own parent-death signal, for when the watcher that would
// end its group has gone first: killed with the server, it cannot.
TEST(KilledServer, RendererEndsWhenTheServerAndItsWatcherAreKilledTogether) {
  if (plat::kPathSeparator == '\\') GTEST_SKIP() << "the Job Object ends it there";
  ASSERT_EQ(plat::NetStartup(), 1);
  KilledServerHome home("unused");
  std::filesystem::copy_file(BuiltProgram("kelvo"), home.dir.File("kelvo.exe"));
  const std::string pidFile = home.dir.File("renderer.pid");
  ASSERT_TRUE(home.Start());
  home.DeliverJob("hang\npid-file=" + pidFile + "\n");
  uint32_t rendererId = WrittenProcessId(pidFile);
  ASSERT_NE(rendererId, 0u) << home.Log();
  uint32_t watcherId = 0;
  for (int i = 0; i < 2000 && watcherId == 0; ++i) {
    for (uint32_t child : ChildrenOf(home.ProcessId())) {
      if (child != rendererId) watcherId = child;
    }
    if (watcherId == 0) plat::SleepMs(10);
  }
  ASSERT_NE(watcherId, 0u) << "no watcher beside the renderer";
  // The watcher first: once the server has gone, it would end the group.
  plat::ProcessRecord watcher = plat::OpenProcessRecord(watcherId);
  EXPECT_EQ(plat::KillProcess(watcher), 1);
  plat::CloseProcess(watcher);
  home.Kill();
  EXPECT_TRUE(Gone(rendererId));
  plat::NetCleanup();
}

}  // namespace
