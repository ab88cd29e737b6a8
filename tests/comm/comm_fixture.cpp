/*
 * Sets up and takes down the communication object for each test and gives the tests plain sockets
 * to play the other side. Complaints arrive through a handler into one process-wide list, which
 * SetUp empties and the tests query by copy. The socket helpers work against deadlines, so a peer
 * that stays silent makes a test fail instead of hang.
 */
#include "comm/comm_fixture.h"

#include <algorithm>
#include <mutex>

#include "platform/platform.h"

namespace {

// The handler has no context pointer, so complaints are kept per process.
std::mutex complaintLock;
std::vector<Complaint> complaints;

// May run on a thread of the library, hence the lock. The text is copied into the Complaint, so
// the caller's buffer need not outlive the call.
void RecordComplaint(int type, const char* text) {
  std::lock_guard<std::mutex> guard(complaintLock);
  complaints.push_back(Complaint{type, text});
}

}  // namespace

void CommTest::SetUp() {
  ASSERT_EQ(plat::NetStartup(), 1);
  {
    std::lock_guard<std::mutex> guard(complaintLock);
    // The list outlives each test, so leftovers would otherwise satisfy or spoil the checks of the
    // next one.
    complaints.clear();
  }
  comm.reset(wendoCreate(1));
  ASSERT_NE(comm, nullptr);
  comm->options = 1;
  comm->RegisterErrorHandler(RecordComplaint);
  ASSERT_NE(comm->Init(0), 0);
}

void CommTest::TearDown() {
  // comm is null when SetUp failed before creating it. The object goes before NetCleanup because
  // it still needs the socket layer to close.
  if (comm != nullptr) {
    comm->StopServer();
    comm->Close();
    comm.reset();
  }
  plat::NetCleanup();
}

std::vector<Complaint> CommTest::Complaints() {
  std::lock_guard<std::mutex> guard(complaintLock);
  return complaints;
}

bool CommTest::Complained(int type, const std::string& text) {
  for (const Complaint& complaint : Complaints()) {
    if (complaint.type == type && complaint.text.find(text) != std::string::npos) return true;
  }
  return false;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

uint16_t FreeTcpPort() {
  // Port 0 lets the system choose, and LocalPort reads the choice back before the socket is
  // closed.
  int32_t probe = plat::TcpListen(0);
  EXPECT_NE(probe, plat::kNoSocket);
  uint16_t port = plat::LocalPort(probe);
  plat::SocketClose(probe);
  return port;
}

int32_t ConnectWithin(uint16_t port, int milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    int32_t socket = plat::TcpConnect(kLoopback, port);
    // The clock is checked after the attempt, so even a limit of 0 tries once.
    if (socket != plat::kNoSocket || std::chrono::steady_clock::now() >= deadline) return socket;
    plat::SleepMs(10);
  }
}

void SendAll(int32_t socket, const std::string& data) {
  ASSERT_TRUE(SendBytes(socket, data.data(), static_cast<int>(data.size())));
}

bool SendBytes(int32_t socket, const void* data, int length) {
  return plat::SocketSendAll(socket, data, length) != 0;
}

std::string ReceiveFor(int32_t socket, int length, float seconds) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (static_cast<int>(got.size()) < length) {
    // The deadline covers the whole call: each round waits only for the time still left, so slow
    // pieces cannot extend it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (plat::WaitReadable(socket, nullptr, static_cast<int>(left.count())) != plat::kWaitReady) break;
    char buffer[512];
    // Asks for no more than is missing, so later bytes stay in the socket. For a length of 600 the
    // first read asks for 512 and, if filled, the second for 88.
    int want = std::min<int>(length - static_cast<int>(got.size()), sizeof buffer);
    int count = plat::SocketReceive(socket, buffer, want);
    if (count <= 0) break;
    got.append(buffer, static_cast<size_t>(count));
  }
  return got;
}

bool ClosedByPeer(int32_t socket, float seconds) {
  if (plat::WaitReadable(socket, nullptr, static_cast<int>(seconds * 1000)) != plat::kWaitReady) {
    return false;
  }
  char byte;
  // An orderly close makes the socket readable with a count of 0; a waiting data byte gives 1 and
  // so the answer false.
  return plat::SocketReceive(socket, &byte, 1) == 0;
}
