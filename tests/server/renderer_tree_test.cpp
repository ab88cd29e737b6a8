// The renderer's helpers through the real program: they go when the renderer
// is replaced, when the server stops, and when it is killed (kill -9), where a
// helper that left the renderer's process group goes at the next start,
// found through Network/Renderer.run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "comm/comm_fixture.h"
#include "comm/packet.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "renderer/stand_in_home.h"
#include "support/job_bytes.h"
#include "support/program.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"

namespace {

bool Gone(uint32_t id) {
  plat::ProcessRecord watcher = plat::OpenProcessRecord(id);
  bool gone = watcher.process == 0 || AwaitExit(watcher);
  EndProcess(watcher);
  return gone;
}

bool OwnerOnly(const std::string& path) {
  namespace fs = std::filesystem;
  return (fs::status(path).permissions() & fs::perms::mask) ==
         (fs::perms::owner_read | fs::perms::owner_write);
}

bool Running(uint32_t id) {
  plat::ProcessRecord watcher = plat::OpenProcessRecord(id);
  bool running = watcher.process != 0 && plat::ProcessStillActive(watcher) == 1;
  plat::CloseProcess(watcher);
  return running;
}

// The program with the stand-in beside it as its renderer.
class RendererHome {
 public:
  RendererHome()
      : program_(CopyProgramTo("kelvo-server", dir.path())), port_(plat::FreeServerPort()) {
    std::filesystem::copy_file(BuiltProgram("kelvo"), dir.File("kelvo.exe"));
    std::filesystem::create_directory(dir.File("Network"));
    manager_ = plat::UdpOpen(0);
    ServerIni()
        .Port(port_)
        .ManagerPort(plat::LocalPort(manager_))
        .Level(2)
        .WriteTo(dir.File("Network/Server.ini"));
  }
  ~RendererHome() {
    EndProcess(server_);
    plat::SocketClose(manager_);
  }

  // As a command, so that its end takes nothing along: only what the
  // program itself does counts.
  bool Start() {
    std::string line = "\"" + program_ + "\" -d";
    if (!plat::StartCommandProcess(line.c_str(), dir.path().c_str(), server_)) return false;
    int32_t socket = ConnectWithin(port_, 30000);
    plat::SocketClose(socket);
    return socket != plat::kNoSocket;
  }

  // A job whose file is the renderer's script, as the manager sends it.
  void Deliver(const std::string& script) {
    int32_t socket = plat::TcpConnect(kLoopback, port_);
    ASSERT_NE(socket, plat::kNoSocket);
    SendAll(socket, JobHeaderBytes("scene.scn", static_cast<uint32_t>(script.size())));
    // The header is taken from one receive of its own.
    plat::SleepMs(200);
    SendAll(socket, script);
    plat::SocketClose(socket);
  }

  // As kill -9 does: the program alone, nothing that it started.
  void Kill() {
    plat::ProcessRecord alone = plat::OpenProcessRecord(server_.processId);
    plat::KillProcess(alone);
    plat::CloseProcess(alone);
    EndProcess(server_);
  }

  // A datagram from the manager's socket.
  bool SendFromManager(const char* tag) {
    Packet packet;
    BuildPacket(packet, tag, nullptr, 0, 0);
    return plat::DatagramSend(manager_, packet.bytes, kPacketSize, kLoopback, port_) ==
           kPacketSize;
  }

  // A stop as the service manager asks for it (Linux).
  bool Stop() {
    std::string line = "kill -TERM " + std::to_string(server_.processId);
    return plat::RunShellCommand(line.c_str()) == 0 && AwaitExit(server_);
  }

  std::string Log() const { return ReadFile(dir.File("Network/Server.log")); }
  std::string Record() const { return dir.File("Network/Renderer.run"); }

  TempDir dir;

 private:
  std::string program_;
  uint16_t port_;
  int32_t manager_;
  plat::ProcessRecord server_;
};

TEST(KilledServer, RendererEndsWithItAndAHelperThatLeftItsGroupAtTheNextStart) {
  const bool windows = plat::kPathSeparator == '\\';
  struct Case {
    const char* what;
    const char* childLine;
    bool leftTheGroup;  // Linux: only the record finds it
  };
  const Case cases[] = {
      {"helper in the renderer's group", "", false},
      {"helper that left the group", "child-detached\n", !windows},
  };
  ASSERT_EQ(plat::NetStartup(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RendererHome home;
    std::string rendererFile = home.dir.File("renderer.pid");
    std::string childFile = home.dir.File("child.pid");
    ASSERT_TRUE(home.Start());
    home.Deliver("hang\npid-file=" + rendererFile + "\nstart-child=" + childFile + "\n" +
                 c.childLine);
    uint32_t renderer = WrittenProcessId(rendererFile);
    uint32_t child = WrittenProcessId(childFile);
    ASSERT_NE(renderer, 0u) << home.Log();
    ASSERT_NE(child, 0u);
    // Named while the renderer runs (Linux; the Job Object does it on
    // Windows).
    EXPECT_EQ(plat::PathExists(home.Record().c_str()), windows ? 0 : 1);
    // It names a secret of the tree's: the server's user's alone.
    if (!windows) {
      EXPECT_TRUE(OwnerOnly(home.Record()));
    }

    home.Kill();
    EXPECT_TRUE(Gone(renderer));
    if (!c.leftTheGroup) {
      EXPECT_TRUE(Gone(child));
      continue;
    }
    EXPECT_TRUE(Running(child)) << "nothing left for the next start to end";
    ASSERT_TRUE(home.Start());
    EXPECT_TRUE(Gone(child));
    EXPECT_NE(home.Log().find("Ended 1 process of a Kelvo left running by an earlier server."),
              std::string::npos)
        << home.Log();
    EXPECT_EQ(plat::PathExists(home.Record().c_str()), 0);
  }
  plat::NetCleanup();
}

TEST(RendererTree, HelperThatLeftItsGroupGoesWithTheJobsEndAndAtTheStop) {
  ASSERT_EQ(plat::NetStartup(), 1);
  RendererHome home;
  ASSERT_TRUE(home.Start());
  auto script = [&](const std::string& name) {
    return "pid-file=" + home.dir.File(name + ".pid") + "\nstart-child=" +
           home.dir.File(name + "-helper.pid") + "\nchild-detached\n";
  };
  home.Deliver(script("first"));
  uint32_t first = WrittenProcessId(home.dir.File("first-helper.pid"));
  ASSERT_NE(first, 0u) << home.Log();
  // The manager ends the job: its renderer goes down on the cancel.
  ASSERT_TRUE(home.SendFromManager("ENDJ"));
  EXPECT_TRUE(Gone(first));
  home.Deliver(script("second"));
  uint32_t second = WrittenProcessId(home.dir.File("second-helper.pid"));
  ASSERT_NE(second, 0u) << home.Log();
  EXPECT_TRUE(Running(second));
  if (plat::kPathSeparator == '/') {
    ASSERT_TRUE(home.Stop());
    EXPECT_TRUE(Gone(second));
    EXPECT_EQ(plat::PathExists(home.Record().c_str()), 0);
  }
  plat::NetCleanup();
}

}  // namespace
