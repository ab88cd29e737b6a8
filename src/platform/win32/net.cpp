#include "platform/net.h"

#include "platform/mutex.h"
#include "platform/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

namespace plat {

namespace {

SOCKET Handle(int32_t socket) {
  return socket < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<uint32_t>(socket));
}

// Socket handles of a 32-bit process fit in 32 bits.
int32_t Number(SOCKET socket) {
  return socket == INVALID_SOCKET ? kNoSocket : static_cast<int32_t>(socket);
}

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in where;
  std::memset(&where, 0, sizeof where);
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(address);
  where.sin_port = htons(port);
  return where;
}

void CloseKeepingError(SOCKET socket) {
  int saved = WSAGetLastError();
  closesocket(socket);
  WSASetLastError(saved);
}

int SetBlocking(SOCKET socket, bool blocking) {
  u_long mode = blocking ? 0 : 1;
  return ioctlsocket(socket, FIONBIO, &mode) == 0 ? 1 : 0;
}

// The renderer is a child process; it must not hold the server's ports.
void KeepFromChildren(SOCKET socket) {
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

SOCKET OpenBound(int type, uint32_t address, uint16_t port) {
  SOCKET s = ::socket(AF_INET, type, 0);
  if (s == INVALID_SOCKET) return s;
  KeepFromChildren(s);
  // Without it another program could bind the same port with SO_REUSEADDR
  // and take over the traffic; a taken port must fail here.
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
             sizeof on);
  sockaddr_in where = MakeAddress(address, port);
  if (bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      !SetBlocking(s, false)) {
    CloseKeepingError(s);
    return INVALID_SOCKET;
  }
  return s;
}

struct Readiness {
  bool socket = false;
  bool wake = false;
};

// One select(); kWaitError, kWaitTimeout or kWaitReady with what was ready.
int SelectOnce(SOCKET s, bool forWrite, SOCKET w, int timeoutMs, Readiness& ready) {
  fd_set readable;
  fd_set writable;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_SET(s, forWrite ? &writable : &readable);
  if (w != INVALID_SOCKET) FD_SET(w, &readable);
  timeval limit;
  limit.tv_sec = timeoutMs < 0 ? 0 : timeoutMs / 1000;
  limit.tv_usec = timeoutMs < 0 ? 0 : (timeoutMs % 1000) * 1000;
  int n = select(0, &readable, &writable, nullptr, timeoutMs < 0 ? nullptr : &limit);
  if (n == SOCKET_ERROR) return kWaitError;
  if (n == 0) return kWaitTimeout;
  ready.socket = FD_ISSET(s, forWrite ? &writable : &readable) != 0;
  ready.wake = w != INVALID_SOCKET && FD_ISSET(w, &readable) != 0;
  return kWaitReady;
}

bool FromItself(SOCKET w, const sockaddr_in& sender) {
  sockaddr_in own;
  int size = sizeof own;
  if (getsockname(w, reinterpret_cast<sockaddr*>(&own), &size) != 0) return false;
  return sender.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && sender.sin_port == own.sin_port;
}

// A wake socket is raised only by a datagram it sent itself, which stays
// queued; anything else that reached it is read and dropped.
bool WakeRaised(SOCKET w) {
  for (;;) {
    char byte = 0;
    sockaddr_in sender;
    std::memset(&sender, 0, sizeof sender);
    int size = sizeof sender;
    int n = recvfrom(w, &byte, 1, MSG_PEEK, reinterpret_cast<sockaddr*>(&sender), &size);
    if (n == SOCKET_ERROR && WSAGetLastError() != WSAEMSGSIZE) return false;
    if (FromItself(w, sender)) return true;
    recv(w, &byte, 1, 0);
  }
}

int MillisecondsLeft(DWORD started, int timeoutMs) {
  if (timeoutMs < 0) return -1;
  DWORD spent = GetTickCount() - started;
  return spent >= static_cast<DWORD>(timeoutMs) ? 0 : timeoutMs - static_cast<int>(spent);
}

int Wait(int32_t socket, bool forWrite, const WakeSignal* wake, int timeoutMs) {
  SOCKET s = Handle(socket);
  SOCKET w = wake != nullptr && wake->readEnd >= 0 ? Handle(wake->readEnd) : INVALID_SOCKET;
  DWORD started = GetTickCount();
  for (;;) {
    int left = MillisecondsLeft(started, timeoutMs);
    Readiness ready;
    int result = SelectOnce(s, forWrite, w, left, ready);
    if (result != kWaitReady) return result;
    if (ready.wake && WakeRaised(w)) return kWaitWoken;
    if (ready.socket) return kWaitReady;
    if (left == 0) return kWaitTimeout;
  }
}

// Winsock's shutdown() does not wake a recv() blocked on another thread, so
// SocketReceive waits in select() beside a signal that SocketShutdown raises.
// Each raise uses up the signal and leaves a fresh one for the next waits.
struct Aborts {
  Mutex lock;
  std::set<SOCKET> sockets GUARDED_BY(lock);  // shut down and not yet closed
  std::shared_ptr<WakeSignal> signal GUARDED_BY(lock);
  int startups GUARDED_BY(lock) = 0;
};

Aborts& aborts() {
  static Aborts* all = new Aborts;  // outlives every thread that uses it
  return *all;
}

std::shared_ptr<WakeSignal> NewAbortSignal() {
  // Closed directly: SocketClose takes the lock that a release may hold.
  std::shared_ptr<WakeSignal> made(new WakeSignal, [](WakeSignal* wake) {
    if (wake->readEnd >= 0) closesocket(Handle(wake->readEnd));
    delete wake;
  });
  if (!WakeOpen(*made)) return nullptr;
  return made;
}

}  // namespace

int NetStartup() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
  if (LOBYTE(data.wVersion) != 2 || HIBYTE(data.wVersion) != 2) {
    WSACleanup();
    return 0;
  }
  MutexLock guard(aborts().lock);
  ++aborts().startups;
  return 1;
}

void NetCleanup() {
  {
    // The last cleanup closes every socket: the abort signal goes first, so
    // that its number is not closed again once reused.
    MutexLock guard(aborts().lock);
    if (--aborts().startups == 0) aborts().signal.reset();
  }
  WSACleanup();
}

uint32_t SocketErrorCode() { return static_cast<uint32_t>(WSAGetLastError()); }

int SocketErrorText(uint32_t code, char* out, unsigned size) {
  int length = SystemMessage(code, out, size);
  if (length >= 0) return length;
  // Wine's message table has no Winsock texts.
  struct Known {
    uint32_t code;
    const char* text;
  };
  static const Known known[] = {
      {WSAEINTR, "Interrupted function call"},
      {WSAEACCES, "Permission denied"},
      {WSAEINVAL, "Invalid argument"},
      {WSAEMFILE, "Too many open sockets"},
      {WSAEWOULDBLOCK, "Resource temporarily unavailable"},
      {WSAENOTSOCK, "Socket operation on nonsocket"},
      {WSAEMSGSIZE, "Message too long"},
      {WSAEADDRINUSE, "Address already in use"},
      {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
      {WSAENETDOWN, "Network is down"},
      {WSAENETUNREACH, "Network is unreachable"},
      {WSAECONNABORTED, "Software caused connection abort"},
      {WSAECONNRESET, "Connection reset by peer"},
      {WSAENOBUFS, "No buffer space available"},
      {WSAENOTCONN, "Socket is not connected"},
      {WSAESHUTDOWN, "Cannot send after socket shutdown"},
      {WSAETIMEDOUT, "Connection timed out"},
      {WSAECONNREFUSED, "Connection refused"},
      {WSAEHOSTUNREACH, "No route to host"},
      {WSANOTINITIALISED, "Windows Sockets not initialized"},
      {WSAHOST_NOT_FOUND, "Host not found"},
  };
  for (const Known& k : known) {
    if (k.code == code) return std::snprintf(out, size, "%s", k.text);
  }
  return -1;
}

int32_t UdpOpen(uint16_t port) {
  SOCKET s = OpenBound(SOCK_DGRAM, INADDR_ANY, port);
  if (s == INVALID_SOCKET) return kNoSocket;
  // Otherwise a send to a closed port makes the next receive fail.
  BOOL off = FALSE;
  DWORD unused = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &unused, nullptr, nullptr);
  return Number(s);
}

int32_t Udp6Open(uint16_t port, bool v6Only) {
  SOCKET s = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return kNoSocket;
  KeepFromChildren(s);
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  DWORD only = v6Only ? 1 : 0;
  sockaddr_in6 where;
  std::memset(&where, 0, sizeof where);
  where.sin6_family = AF_INET6;
  where.sin6_port = htons(port);
  if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only),
                 sizeof only) != 0 ||
      bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || !SetBlocking(s, false)) {
    CloseKeepingError(s);
    return kNoSocket;
  }
  BOOL off = FALSE;
  DWORD unused = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &unused, nullptr, nullptr);
  return Number(s);
}

int32_t TcpListen(uint16_t port) {
  SOCKET s = OpenBound(SOCK_STREAM, INADDR_ANY, port);
  if (s == INVALID_SOCKET) return kNoSocket;
  if (listen(s, SOMAXCONN) != 0) {
    CloseKeepingError(s);
    return kNoSocket;
  }
  return Number(s);
}

int32_t TcpAccept(int32_t listener, uint32_t* address, uint16_t* port) {
  sockaddr_in peer;
  int size = sizeof peer;
  SOCKET s = accept(Handle(listener), reinterpret_cast<sockaddr*>(&peer), &size);
  if (s == INVALID_SOCKET) return kNoSocket;
  KeepFromChildren(s);
  // An accepted socket inherits the listener's non-blocking mode.
  if (!SetBlocking(s, true)) {
    CloseKeepingError(s);
    return kNoSocket;
  }
  if (address != nullptr) *address = ntohl(peer.sin_addr.s_addr);
  if (port != nullptr) *port = ntohs(peer.sin_port);
  return Number(s);
}

int32_t TcpConnect(uint32_t address, uint16_t port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return kNoSocket;
  KeepFromChildren(s);
  sockaddr_in where = MakeAddress(address, port);
  if (connect(s, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    CloseKeepingError(s);
    return kNoSocket;
  }
  return Number(s);
}

uint16_t LocalPort(int32_t socket) {
  sockaddr_storage where;
  int size = sizeof where;
  if (getsockname(Handle(socket), reinterpret_cast<sockaddr*>(&where), &size) != 0) return 0;
  if (where.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&where)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&where)->sin_port);
}

int SocketReceive(int32_t socket, void* buffer, int length) {
  SOCKET s = Handle(socket);
  for (;;) {
    std::shared_ptr<WakeSignal> signal;
    {
      MutexLock guard(aborts().lock);
      if (aborts().sockets.count(s) != 0) return 0;
      if (aborts().signal == nullptr) aborts().signal = NewAbortSignal();
      signal = aborts().signal;
    }
    int waited = Wait(socket, false, signal.get(), -1);
    // Another socket's shutdown wakes this wait too: look again.
    if (waited == kWaitWoken) continue;
    if (waited == kWaitError) return -1;
    return recv(s, static_cast<char*>(buffer), length, 0);
  }
}

int SocketSend(int32_t socket, const void* data, int length) {
  return send(Handle(socket), static_cast<const char*>(data), length, 0);
}

int SetSocketBuffers(int32_t socket, int sendBytes, int receiveBytes) {
  bool set = true;
  if (sendBytes > 0) {
    set = setsockopt(Handle(socket), SOL_SOCKET, SO_SNDBUF,
                     reinterpret_cast<const char*>(&sendBytes), sizeof sendBytes) == 0;
  }
  if (set && receiveBytes > 0) {
    set = setsockopt(Handle(socket), SOL_SOCKET, SO_RCVBUF,
                     reinterpret_cast<const char*>(&receiveBytes), sizeof receiveBytes) == 0;
  }
  return set ? 1 : 0;
}

int GrowReceiveBuffer(int32_t socket, int bytes) {
  setsockopt(Handle(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
             sizeof bytes);
  return ReceiveBufferBytes(socket);
}

int ReceiveBufferBytes(int32_t socket) {
  int bytes = 0;
  int size = sizeof bytes;
  if (getsockopt(Handle(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&bytes),
                 &size) != 0) {
    return 0;
  }
  return bytes;
}

int SetSendTimeout(int32_t socket, int timeoutMs) {
  DWORD limit = static_cast<DWORD>(timeoutMs);
  return setsockopt(Handle(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit),
                    sizeof limit) == 0
             ? 1
             : 0;
}

int DatagramReceive(int32_t socket, void* buffer, int length, uint32_t* address,
                    uint16_t* port) {
  sockaddr_in sender;
  std::memset(&sender, 0, sizeof sender);
  int size = sizeof sender;
  int n = recvfrom(Handle(socket), static_cast<char*>(buffer), length, 0,
                   reinterpret_cast<sockaddr*>(&sender), &size);
  if (n == SOCKET_ERROR) {
    int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) return kWouldBlock;
    // An unreachable port reported by an earlier send: no datagram.
    if (code == WSAECONNRESET) return kWouldBlock;
    // Windows fails a datagram longer than the buffer; POSIX cuts it.
    if (code != WSAEMSGSIZE) return -1;
    n = length;
  }
  if (address != nullptr) *address = ntohl(sender.sin_addr.s_addr);
  if (port != nullptr) *port = ntohs(sender.sin_port);
  return n;
}

int DatagramSend(int32_t socket, const void* data, int length, uint32_t address,
                 uint16_t port) {
  sockaddr_in where = MakeAddress(address, port);
  int n = sendto(Handle(socket), static_cast<const char*>(data), length, 0,
                 reinterpret_cast<sockaddr*>(&where), sizeof where);
  if (n == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
  return n;
}

void SocketShutdown(int32_t socket) {
  SOCKET s = Handle(socket);
  shutdown(s, SD_BOTH);
  MutexLock guard(aborts().lock);
  aborts().sockets.insert(s);
  if (aborts().signal != nullptr) {
    WakeRaise(*aborts().signal);
    aborts().signal.reset();
  }
}

void SocketClose(int32_t socket) {
  if (socket < 0) return;
  SOCKET s = Handle(socket);
  {
    MutexLock guard(aborts().lock);
    aborts().sockets.erase(s);
  }
  closesocket(s);
}

int WakeOpen(WakeSignal& wake) {
  // select() watches sockets only: a loopback datagram socket that sends to
  // itself stands in for a pipe. Connected to itself, it takes datagrams from
  // nobody else.
  SOCKET s = OpenBound(SOCK_DGRAM, INADDR_LOOPBACK, 0);
  if (s == INVALID_SOCKET) return 0;
  sockaddr_in self = MakeAddress(INADDR_LOOPBACK, LocalPort(Number(s)));
  if (connect(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    CloseKeepingError(s);
    return 0;
  }
  wake.readEnd = wake.writeEnd = Number(s);
  return 1;
}

void WakeRaise(const WakeSignal& wake) {
  if (wake.writeEnd < 0) return;
  char byte = 1;
  // Never read back, so the socket stays readable.
  send(Handle(wake.writeEnd), &byte, 1, 0);
}

void WakeClose(WakeSignal& wake) {
  SocketClose(wake.readEnd);
  wake = WakeSignal{};
}

int WaitReadable(int32_t socket, const WakeSignal* wake, int timeoutMs) {
  return Wait(socket, false, wake, timeoutMs);
}

int WaitWritable(int32_t socket, const WakeSignal* wake, int timeoutMs) {
  return Wait(socket, true, wake, timeoutMs);
}

}  // namespace plat
