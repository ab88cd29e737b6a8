/*
 * Carries out the socket calls of net.h with Linux system calls: a socket number is a file
 * descriptor, and errors stay in errno. A function that opens a socket returns it fully set up, or
 * closes it again with errno kept, so that SocketErrorCode still gives the cause. Transfers start
 * again when a signal interrupts them, and the datagram calls turn an empty or full queue into
 * kWouldBlock. Users of non-blocking sockets pair them with the two waits, which share one poll
 * loop that also watches the read end of a WakeSignal's pipe.
 */
#include "platform/net.h"

#include "platform/platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace plat {

namespace {

// Takes host order and stores network order. Port 0 leaves the choice to the kernel at bind.
sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in where;
  std::memset(&where, 0, sizeof where);
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(address);
  where.sin_port = htons(port);
  return where;
}

// Closes without disturbing the errno that the caller reports.
void CloseKeepingError(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

// The monotonic clock keeps a change of the system's time from stretching or cutting a wait. 5 s
// and 250000000 ns give 5250.
int64_t NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads errno, so it has to come straight after the failed call.
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// poll skips a negative descriptor: with kNoSocket as the socket, only the wake signal or the
// time-out ends the wait, or an error.
int Wait(int32_t socket, short events, const WakeSignal* wake, int timeoutMs) {
  pollfd fds[2];
  fds[0] = pollfd{socket, events, 0};
  nfds_t count = 1;
  if (wake != nullptr && wake->readEnd >= 0) {
    fds[1] = pollfd{wake->readEnd, POLLIN, 0};
    count = 2;
  }
  // An interrupted wait goes on with what is left of its time-out.
  int64_t deadline = timeoutMs < 0 ? 0 : NowMs() + timeoutMs;
  int n = poll(fds, count, timeoutMs);
  while (n < 0 && errno == EINTR) {
    // With a time-out of 1000 interrupted after 300 ms, 700 are left. Past the deadline, 0 makes
    // one last check without blocking; a wait without limit passes -1 again and ignores the
    // deadline.
    int64_t left = deadline - NowMs();
    n = poll(fds, count, timeoutMs < 0 ? -1 : left > 0 ? static_cast<int>(left) : 0);
  }
  if (n < 0) return kWaitError;
  if (n == 0) return kWaitTimeout;
  // Looked at before the socket, which is what lets a raised signal win when both are ready.
  if (count == 2 && fds[1].revents != 0) return kWaitWoken;
  // poll itself succeeds on a descriptor that is not open, so errno is set by hand for the caller.
  if (fds[0].revents & POLLNVAL) {
    errno = EBADF;
    return kWaitError;
  }
  // Errors and hang-ups count as ready: the next call reports them.
  return kWaitReady;
}

}  // namespace

// Linux has no socket layer to start, so this pair keeps no count.
int NetStartup() { return 1; }

void NetCleanup() {}

uint32_t SocketErrorCode() { return static_cast<uint32_t>(errno); }

// Socket errors are ordinary errno values here and share the system's texts.
int SocketErrorText(uint32_t code, char* out, unsigned size) {
  return SystemMessage(code, out, size);
}

int32_t UdpOpen(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kNoSocket;
  sockaddr_in where = MakeAddress(INADDR_ANY, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    CloseKeepingError(fd);
    return kNoSocket;
  }
  return fd;
}

int32_t Udp6Open(uint16_t port, bool v6Only) {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kNoSocket;
  // Set in both cases, since the default is a system setting; it has to be set before bind.
  int only = v6Only ? 1 : 0;
  sockaddr_in6 where;
  std::memset(&where, 0, sizeof where);
  where.sin6_family = AF_INET6;
  where.sin6_addr = in6addr_any;
  where.sin6_port = htons(port);
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    CloseKeepingError(fd);
    return kNoSocket;
  }
  return fd;
}

int32_t TcpListen(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kNoSocket;
  // Lets a restarted server bind while old connections linger in TIME_WAIT;
  // Linux still refuses a port that another socket listens on.
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in where = MakeAddress(INADDR_ANY, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    CloseKeepingError(fd);
    return kNoSocket;
  }
  return fd;
}

int32_t TcpAccept(int32_t listener, uint32_t* address, uint16_t* port) {
  sockaddr_in peer;
  socklen_t size = sizeof peer;
  int fd;
  do {
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so leaving
    // out SOCK_NONBLOCK gives a blocking connection.
    fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kNoSocket;
  if (address != nullptr) *address = ntohl(peer.sin_addr.s_addr);
  if (port != nullptr) *port = ntohs(peer.sin_port);
  return fd;
}

int32_t TcpConnect(uint32_t address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  sockaddr_in where = MakeAddress(address, port);
  int result;
  do {
    result = connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    CloseKeepingError(fd);
    return kNoSocket;
  }
  return fd;
}

uint16_t LocalPort(int32_t socket) {
  // Has room for either family; the family that the kernel fills in decides where the port is
  // read.
  sockaddr_storage where;
  socklen_t size = sizeof where;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&where), &size) != 0) return 0;
  if (where.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&where)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&where)->sin_port);
}

int SocketReceive(int32_t socket, void* buffer, int length) {
  ssize_t n;
  do {
    n = recv(socket, buffer, static_cast<size_t>(length), 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int SocketSend(int32_t socket, const void* data, int length) {
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL, a send to a closed peer would raise SIGPIPE; with it, the send fails
    // with EPIPE.
    n = send(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int SetSocketBuffers(int32_t socket, int sendBytes, int receiveBytes) {
  bool set = true;
  // When this size is refused, the receive size is not tried.
  if (sendBytes > 0) {
    set = setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof sendBytes) == 0;
  }
  if (set && receiveBytes > 0) {
    set = setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes) == 0;
  }
  return set ? 1 : 0;
}

int GrowReceiveBuffer(int32_t socket, int bytes) {
  // The kernel doubles what it is given; rmem_max clamps SO_RCVBUF silently.
  if (setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    // The result can be ignored, as the size read back below tells what was reached.
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  return ReceiveBufferBytes(socket);
}

int ReceiveBufferBytes(int32_t socket) {
  int bytes = 0;
  socklen_t size = sizeof bytes;
  if (getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, &size) != 0) return 0;
  return bytes;
}

int SetSendTimeout(int32_t socket, int timeoutMs) {
  timeval limit;
  // 1500 ms become 1 s and 500000 microseconds. To the kernel, 0 means no time-out at all.
  limit.tv_sec = timeoutMs / 1000;
  limit.tv_usec = (timeoutMs % 1000) * 1000;
  return setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0 ? 1 : 0;
}

int DatagramReceive(int32_t socket, void* buffer, int length, uint32_t* address,
                    uint16_t* port) {
  sockaddr_in sender;
  socklen_t size = sizeof sender;
  ssize_t n;
  do {
    // The rest of a datagram longer than length is lost. A result of 0 is an empty datagram, not a
    // closed peer.
    n = recvfrom(socket, buffer, static_cast<size_t>(length), 0,
                 reinterpret_cast<sockaddr*>(&sender), &size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return WouldBlock() ? kWouldBlock : -1;
  if (address != nullptr) *address = ntohl(sender.sin_addr.s_addr);
  if (port != nullptr) *port = ntohs(sender.sin_port);
  return static_cast<int>(n);
}

int DatagramSend(int32_t socket, const void* data, int length, uint32_t address,
                 uint16_t port) {
  sockaddr_in where = MakeAddress(address, port);
  ssize_t n;
  do {
    n = sendto(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&where), sizeof where);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return WouldBlock() ? kWouldBlock : -1;
  return static_cast<int>(n);
}

// The descriptor stays open and still needs SocketClose.
void SocketShutdown(int32_t socket) { shutdown(socket, SHUT_RDWR); }

void SocketClose(int32_t socket) {
  if (socket >= 0) close(socket);
}

int WakeOpen(WakeSignal& wake) {
  int ends[2];
  // Non-blocking, so that WakeRaise returns at once even on a full pipe.
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
  wake.readEnd = ends[0];
  wake.writeEnd = ends[1];
  return 1;
}

void WakeRaise(const WakeSignal& wake) {
  if (wake.writeEnd < 0) return;
  char byte = 1;
  // Never read back, so the read end stays readable; a full pipe is raised
  // already.
  ssize_t n = write(wake.writeEnd, &byte, 1);
  (void)n;
}

// The kernel may give the closed numbers out again at once, so no other thread may still be
// waiting on the signal or raising it. The reset to kNoSocket makes a second close harmless.
void WakeClose(WakeSignal& wake) {
  if (wake.readEnd >= 0) close(wake.readEnd);
  if (wake.writeEnd >= 0) close(wake.writeEnd);
  wake = WakeSignal{};
}

int WaitReadable(int32_t socket, const WakeSignal* wake, int timeoutMs) {
  return Wait(socket, POLLIN, wake, timeoutMs);
}

int WaitWritable(int32_t socket, const WakeSignal* wake, int timeoutMs) {
  return Wait(socket, POLLOUT, wake, timeoutMs);
}

}  // namespace plat
