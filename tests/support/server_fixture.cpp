#include "support/server_fixture.h"

#include "support/until.h"

std::string ServerIni::Text() const {
  std::string text = "[Network Configuration]\nManager=" + manager_ + "\n";
  if (port_ != 0) text += "Port=" + std::to_string(port_) + "\n";
  if (managerPort_ != 0) text += "Manager Port=" + std::to_string(managerPort_) + "\n";
  if (ackTimeout_ != 0) {
    text += "[Timers]\nAcknowledgment Timeout=" + std::to_string(ackTimeout_) + "\n";
  }
  text += "[Debug]\nLevel=" + std::to_string(level_) + "\n";
  return text + extra_;
}

FakeCommServer::FakeCommServer(const ServerSystem& system) : fake(new FakeComm()), server(system) {
  server.TEST_UseComm(fake);
  server.TEST_Link().TEST_EditEndpoint([](ConnectionInfo& e) { e.udpSocket = 7; });
}

void FakeCommServerTest::InstallServer(const ServerIni& ini) {
  ini.WriteTo(dir_.File("Server.ini"));
  fake_ = InstallFakeComm();
}

void FakeCommServerTest::RunServer(const std::function<bool()>& ready) {
  ASSERT_EQ(server_.Initialise(), 1);
  host_ = std::thread([this] { server_.Run(); });
  if (ready) {
    Until(ready);
  } else {
    Until([this] { return !fake_->SentPackets().empty(); });
  }
}

void FakeCommServerTest::StopServer(const std::function<void()>& afterJoin) {
  server_.Shutdown();
  if (host_.joinable()) host_.join();
  if (afterJoin) afterJoin();
  RemoveFakeComm();
}

void FakeCommServerTest::Settle() {
  Until([this] { return fake_->AllDatagramsHandled(); });
}

size_t FakeCommServerTest::Count(const std::string& text) const {
  size_t n = 0;
  for (const std::string& line : capture_.DebugLines()) n += line.find(text) != std::string::npos;
  return n;
}
