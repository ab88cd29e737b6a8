// One manager session's byte stream on a socket pair, through the library's
// own receives: each chunk is released once the one before is read, a long
// one as far as the socket takes it, and the end of the stream is the
// peer's shutdown. Slower than the in-memory sessions target.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "comm/comm.h"
#include "fuzz_support.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "session_check.h"

namespace {

using fuzz::Bytes;

size_t Unread(int socket) {
  int count = 0;
  return ioctl(socket, FIONREAD, &count) == 0 ? static_cast<size_t>(count) : 0;
}

size_t DrainAnswers(int socket) {
  size_t got = 0;
  char sink[4096];
  ssize_t n;
  while ((n = recv(socket, sink, sizeof sink, MSG_DONTWAIT)) > 0) got += static_cast<size_t>(n);
  return got;
}

// Plays the manager from inside the server's own waits on its socket (see the
// wrapped functions at the end): the next chunk, or the end of the stream,
// goes out only when the server has read everything before it, so that no
// read spans two chunks; the server's answers are taken in meanwhile.
class Manager {
 public:
  void Begin(int socket, int serverSocket, const fuzz::Chunks& chunks) {
    socket_ = socket;
    serverSocket_ = serverSocket;
    chunks_ = &chunks;
    next_ = at_ = answers_ = 0;
    ended_ = false;
  }

  // The session is over: nothing more goes out.
  size_t End() {
    answers_ += DrainAnswers(socket_);
    chunks_ = nullptr;
    return answers_;
  }

  void ServerWaits(int32_t socket) {
    if (chunks_ == nullptr || socket != serverSocket_) return;
    answers_ += DrainAnswers(socket_);
    if (ended_ || Unread(serverSocket_) > 0) return;
    for (; next_ < chunks_->Count(); ++next_, at_ = 0) {
      size_t size = chunks_->Size(next_);
      if (at_ == size) continue;
      // With nothing unread, as much as fits goes in; the rest of a long
      // chunk follows at a later wait.
      ssize_t n = send(socket_, chunks_->Data(next_) + at_, size - at_, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      at_ += static_cast<size_t>(n);
      return;
    }
    shutdown(socket_, SHUT_WR);
    ended_ = true;
  }

 private:
  int socket_ = -1, serverSocket_ = -1;
  const fuzz::Chunks* chunks_ = nullptr;
  size_t next_ = 0, at_ = 0, answers_ = 0;
  bool ended_ = false;
};
Manager manager;

class SocketTransport : public fuzz::SessionTransport {
 public:
  ClockFunction Clock() const override { return plat::TickCount; }
  TCPcomm* Open(const fuzz::Chunks& chunks, ConnectionInfo& info) override {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair_) != 0) fuzz::Fail("no socket pair");
    info.socket = pair_[0];
    manager.Begin(pair_[1], pair_[0], chunks);
    return wendoCreate(1);
  }
  size_t End() override { return manager.End(); }
  void Close() override {
    close(pair_[0]);
    close(pair_[1]);
  }

 private:
  int pair_[2] = {-1, -1};
};
SocketTransport transport;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SetUpSessions(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::RunSession(data, size, transport);
  return 0;
}

// The server's waits on its socket, where the manager plays (--wrap, see
// CMakeLists.txt).
extern "C" {
int __real__ZN4plat12WaitReadableEiPKNS_10WakeSignalEi(int32_t socket, const plat::WakeSignal* wake,
                                                      int timeoutMs);
int __wrap__ZN4plat12WaitReadableEiPKNS_10WakeSignalEi(int32_t socket, const plat::WakeSignal* wake,
                                                      int timeoutMs) {
  manager.ServerWaits(socket);
  return __real__ZN4plat12WaitReadableEiPKNS_10WakeSignalEi(socket, wake, timeoutMs);
}

int __real__ZN4plat13SocketReceiveEiPvi(int32_t socket, void* buffer, int length);
int __wrap__ZN4plat13SocketReceiveEiPvi(int32_t socket, void* buffer, int length) {
  manager.ServerWaits(socket);
  return __real__ZN4plat13SocketReceiveEiPvi(socket, buffer, length);
}
}
