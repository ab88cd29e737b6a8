// A RenderServer on the fake communication library, and the Server.ini that
// the tests start servers with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "server/render_server.h"
#include "support/fake_comm.h"
#include "support/log_capture.h"
#include "support/scoped_paths.h"
#include "support/temp_dir.h"

// The Server.ini a test server starts from: a manager at 127.0.0.1, trace
// level 1; a port, manager port or timeout only once set, extra lines last.
class ServerIni {
 public:
  ServerIni& Manager(const std::string& host) { manager_ = host; return *this; }
  ServerIni& Port(uint16_t port) { port_ = port; return *this; }
  ServerIni& ManagerPort(uint16_t port) { managerPort_ = port; return *this; }
  ServerIni& AckTimeout(int seconds) { ackTimeout_ = seconds; return *this; }
  ServerIni& Level(int level) { level_ = level; return *this; }
  ServerIni& Extra(const std::string& lines) { extra_ = lines; return *this; }
  std::string Text() const;
  void WriteTo(const std::string& path) const { WriteFile(path, Text()); }

 private:
  std::string manager_ = "127.0.0.1";
  uint16_t port_ = 0;
  uint16_t managerPort_ = 0;
  int ackTimeout_ = 0;
  int level_ = 1;
  std::string extra_;
};

// A server not yet started whose communication object is a FakeComm (owned
// by the server), its datagram endpoint open as the start would leave it.
struct FakeCommServer {
  explicit FakeCommServer(const ServerSystem& system = ServerSystem::Real());
  explicit FakeCommServer(const RendererSystem& renderer)
      : FakeCommServer(ServerSystem::WithRenderer(renderer)) {}
  FakeComm* fake;
  RenderServer server;
};

// A server that runs on a thread of its own with the fake library, its
// Server.ini in the test's directory, between StartServer and StopServer.
class FakeCommServerTest : public ::testing::Test {
 protected:
  explicit FakeCommServerTest(const ServerSystem& system = FakeCommSystem()) : server_(system) {}
  explicit FakeCommServerTest(const RendererSystem& renderer)
      : FakeCommServerTest(FakeCommSystem(renderer)) {}

  // Before the server's Initialise: what a test sets up for it to find.
  void InstallServer(const ServerIni& ini = ServerIni{});
  // Initialise and the run; back once ready holds (default: the first REGS).
  void RunServer(const std::function<bool()>& ready = nullptr);
  // afterJoin runs once the server's thread is done, before the fake goes.
  void StopServer(const std::function<void()>& afterJoin = nullptr);

  // Waits until all that was queued has been handled: the datagram thread
  // has come back for the next one.
  void Settle();
  // Trace lines that contain the text.
  size_t Count(const std::string& text) const;

  TempDir dir_;
  LogCapture capture_;
  ScopedPaths paths_{dir_.path()};
  FakeComm* fake_ = nullptr;
  RenderServer server_;
  std::thread host_;
};
