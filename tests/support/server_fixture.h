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

// The settings a test server starts from; a port of 0 and a timeout of 0 are
// left out, extra goes last as it is.
struct ServerIni {
  std::string manager = "127.0.0.1";
  uint16_t port = 0;
  uint16_t managerPort = 0;
  int ackTimeout = 0;
  int level = 1;
  std::string extra;
  std::string Text() const;
  void WriteTo(const std::string& path) const { WriteFile(path, Text()); }
};

// A server not yet started whose communication object is a FakeComm (owned
// by the server), its datagram endpoint open as the start would leave it.
struct FakeCommServer {
  explicit FakeCommServer(const RendererSystem& system = RendererSystem::Real());
  FakeComm* fake;
  RenderServer server;
};

// A server that runs on a thread of its own with the fake library, its
// Server.ini in the test's directory, between StartServer and StopServer.
class FakeCommServerTest : public ::testing::Test {
 protected:
  explicit FakeCommServerTest(const RendererSystem& system = RendererSystem::Real())
      : server_(system) {}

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
