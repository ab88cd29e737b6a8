// The communication layer: the communication object, the endpoint record and
// the timer that the server stands on. Results are 0 for success except for
// Init and Timer::IsTimeout (nonzero for success and expiry) and wendoCreate
// (null on failure).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/mutex.h"
#include "platform/platform.h"

// Copied whole to keep a sender's endpoint.
struct ConnectionInfo {
  void* user = nullptr;
  int32_t socket = -1;
  uint32_t address = 0;  // IPv4, host byte order
  char hostName[260] = {};
  uint16_t remotePort = 0;
  int32_t udpSocket = -1;
  uint16_t localPort = 0;
  // A transfer that takes several receives: its bytes taken before this
  // receive and its whole size, so that a failure counts the whole of it.
  // 0 and 0: the receive stands alone.
  uint32_t transferDone = 0;
  uint32_t transferSize = 0;
};

// Milliseconds from a clock: the system's tick counter, or a test's.
using ClockFunction = uint32_t (*)();

class Timer {
 public:
  explicit Timer(ClockFunction clock = plat::TickCount);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Start();
  int IsTimeout();

  std::atomic<float> seconds{2.0f};
  std::atomic<uint16_t> state{0};
  std::atomic<int16_t> retries{1};

 private:
  const ClockFunction clock_;
  plat::Mutex lock_;
  uint32_t startTick_ GUARDED_BY(lock_) = 0;
};

// Complaint types passed to the error handler: 0 error, 1 warning, 2 and 3
// information.
using CommErrorCallback = void (*)(int type, const char* text);
using SessionCallback = void (*)(ConnectionInfo* info);

class tcCOMM {
 public:
  virtual ~tcCOMM() = default;
  virtual int Init(int flags) = 0;
  virtual int Reserved() = 0;  // the library's; never called
  virtual void Close() = 0;

  uint32_t options = 0;
};

class TCPcomm : public tcCOMM {
 public:
  virtual int RegisterErrorHandler(CommErrorCallback callback) = 0;
  // The address of name, in network byte order.
  virtual int GetHostAddress(uint32_t* address, const char* name,
                             const char* alias) = 0;
  virtual int CreateUDPServer(ConnectionInfo* link, int flags) = 0;
  virtual int ReceiveUDP(ConnectionInfo* link, void* buffer, int length,
                         int* received, float seconds) = 0;
  virtual int SendUDP(ConnectionInfo* link, const void* data, int length,
                      int* sent, float seconds) = 0;
  // Opens the listener that a later Serve on the same port serves, so that
  // a port that cannot be listened on shows before anything else starts. A
  // library that listens only in Serve succeeds here.
  virtual int Listen(uint16_t) { return 0; }
  virtual int Serve(uint16_t port, SessionCallback callback, void* user) = 0;
  virtual int Receive(ConnectionInfo* link, void* buffer, int length,
                      float seconds) = 0;
  virtual int CloseUDPServer(ConnectionInfo* link) = 0;
  virtual int StopServer() = 0;
  // A session's next bytes, at most length, as soon as some are there:
  // their count, 0 when the peer closed, kNothingYet when none came within
  // timeoutMs, below 0 on an error. The default reads link's socket.
  virtual int ReceiveSome(ConnectionInfo* link, void* buffer, int length, int timeoutMs) {
    return ReceiveSomeFromSocket(link, buffer, length, timeoutMs);
  }
  // 1 once all of data went out within seconds, else 0.
  virtual int SendAll(ConnectionInfo* link, const void* data, int length, float seconds) {
    return SendAllToSocket(link, data, length, seconds);
  }

  static constexpr int kNothingYet = -2;
  static int ReceiveSomeFromSocket(ConnectionInfo* link, void* buffer, int length, int timeoutMs);
  static int SendAllToSocket(ConnectionInfo* link, const void* data, int length, float seconds);
};

// A new communication object; null on failure.
TCPcomm* wendoCreate(int version);

// What a server makes its communication object with: wendoCreate, or a test's.
using CommFactory = TCPcomm* (*)(int version);
