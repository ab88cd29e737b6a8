// One manager session's byte stream, carried in memory on the session's own
// thread and a fake clock: a receive takes at most the rest of its chunk, and
// the stream's end is the peer's close. sessions_socket carries it on a
// socket pair instead.
#include <algorithm>
#include <cstring>
#include <vector>

#include "comm/comm.h"
#include "fuzz_support.h"
#include "session_check.h"

namespace {

using fuzz::Bytes;

uint32_t fakeNow = 1000000;
uint32_t FakeClock() { return fakeNow; }

// The stream, read where the server's receives reach it; the bytes the
// server sends are counted.
struct Stream {
  const fuzz::Chunks* chunks = nullptr;
  size_t next = 0, at = 0, answers = 0;

  // Up to length bytes of the current chunk, 0 at the end.
  int Some(uint8_t* into, int length) {
    for (; next < chunks->Count(); ++next, at = 0) {
      size_t size = chunks->Size(next);
      if (at == size) continue;
      size_t n = std::min(static_cast<size_t>(length), size - at);
      std::memcpy(into, chunks->Data(next) + at, n);
      at += n;
      return static_cast<int>(n);
    }
    return 0;
  }
};
Stream stream;

class MemoryComm : public TCPcomm {
 public:
  int Init(int) override { return 1; }
  int Reserved() override { return 0; }
  void Close() override {}
  int RegisterErrorHandler(CommErrorCallback) override { return 0; }
  int GetHostAddress(uint32_t*, const char*, const char*) override { return 1; }
  int CreateUDPServer(ConnectionInfo*, int) override { return 1; }
  int ReceiveUDP(ConnectionInfo*, void*, int, int* received, float) override {
    if (received != nullptr) *received = 0;
    return 1;
  }
  int SendUDP(ConnectionInfo*, const void*, int length, int* sent, float) override {
    if (sent != nullptr) *sent = length;
    return 0;
  }
  int Serve(uint16_t, SessionCallback, void*) override { return 1; }
  // All of length, across chunks, as the library's receive waits for it.
  int Receive(ConnectionInfo*, void* buffer, int length, float) override {
    uint8_t* into = static_cast<uint8_t*>(buffer);
    while (length > 0) {
      int n = stream.Some(into, length);
      if (n == 0) return 1;
      into += n;
      length -= n;
    }
    return 0;
  }
  int ReceiveSome(ConnectionInfo*, void* buffer, int length, int) override {
    return stream.Some(static_cast<uint8_t*>(buffer), length);
  }
  int SendAll(ConnectionInfo*, const void*, int length, float) override {
    stream.answers += static_cast<size_t>(length);
    return 1;
  }
  int CloseUDPServer(ConnectionInfo*) override { return 0; }
  int StopServer() override { return 0; }
};

class MemoryTransport : public fuzz::SessionTransport {
 public:
  ClockFunction Clock() const override { return FakeClock; }
  TCPcomm* Open(const fuzz::Chunks& chunks, ConnectionInfo&) override {
    stream = Stream{};
    stream.chunks = &chunks;
    return new MemoryComm;
  }
  size_t End() override {
    stream.chunks = nullptr;
    return stream.answers;
  }
};
MemoryTransport transport;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The log is no oracle, and its writes cost more than the session;
  // sessions_socket writes it.
  fuzz::SetUpSessions(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::RunSession(data, size, transport);
  return 0;
}
