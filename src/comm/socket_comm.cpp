/*
 * Implements the communication object on plain sockets: datagrams, a listener and one thread per
 * accepted connection. A datagram socket is used between EnterDatagram and LeaveDatagram, so that
 * CloseDatagram can wake its users and wait for them before the socket goes. Serve accepts
 * connections until StopServer raises stopWake_, hands each to StartSession and joins finished
 * threads through ReapSessions. udpLock_ guards the datagram table, serveLock_ the listener, the
 * sessions and the serving state. Close stops all of this in order and must have returned before
 * the object is deleted.
 */
#include "comm/socket_comm.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>


namespace {

using Clock = std::chrono::steady_clock;

// Long enough for any caller, short enough for an int of milliseconds.
constexpr float kLongestWait = 1.0e6f;

// How often Serve looks for finished sessions to join while nothing happens.
constexpr int kReapIntervalMs = 1000;

// Pause after a failed accept, so that a lasting failure cannot spin.
constexpr int kAcceptRetryMs = 100;

Clock::time_point DeadlineAfter(float seconds) {
  if (!(seconds > 0.0f)) seconds = 0.0f;  // also NaN
  if (seconds > kLongestWait) seconds = kLongestWait;
  return Clock::now() + std::chrono::microseconds(static_cast<int64_t>(seconds * 1.0e6f));
}

// Milliseconds left, rounded up so that a wait never ends early; 0 once due.
int MillisecondsLeft(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// The system's text for an error code as a sentence fragment: no line end,
// no closing period.
void ErrorText(uint32_t code, char* out, unsigned size) {
  int length = plat::SocketErrorText(code, out, size);
  if (length < 0) {
    std::snprintf(out, size, "error %u", static_cast<unsigned>(code));
    return;
  }
  // Trims from the end, so a text such as "Refused.\r\n" becomes "Refused" and fits inside the
  // brackets that ComplainSocketError puts round it.
  size_t end = std::strlen(out);
  while (end > 0 && (out[end - 1] == '\r' || out[end - 1] == '\n' ||
                     out[end - 1] == ' ' || out[end - 1] == '.')) {
    --end;
  }
  out[end] = 0;
  // A text of nothing but trimmed characters falls back to the number as well.
  if (end == 0) std::snprintf(out, size, "error %u", static_cast<unsigned>(code));
}

// A host name field may fill its whole buffer without a terminator.
void CopyName(const char* name, char* out, size_t size) {
  // Stops one short of size to leave room for the terminator: 260 bytes hold at most 259
  // characters. A null name gives an empty string.
  size_t length = 0;
  if (name != nullptr) {
    while (length + 1 < size && name[length] != 0) ++length;
    std::memcpy(out, name, length);
  }
  out[length] = 0;
}

// Fills the same fields that SendUDP reads its target from, so a link that has just received can
// be used to answer.
void LeaveSenderIn(ConnectionInfo* link, uint32_t address, uint16_t port) {
  link->address = address;
  link->remotePort = port;
  plat::DottedAddress(address, link->hostName);
}

}  // namespace

SocketComm::SocketComm() {
  // The stop signal is a socket on Windows, so the socket layer comes first.
  if (!plat::NetStartup()) return;
  startups_ = 1;
  // Without a stop signal Serve could not be woken, so the object counts as unusable and
  // wendoCreate gives it up.
  usable_ = plat::WakeOpen(stopWake_) == 1;
}

SocketComm::~SocketComm() {
  Close();
  plat::WakeClose(stopWake_);
  // The constructor's own start of the socket layer, if it happened.
  if (startups_.exchange(0) > 0) plat::NetCleanup();
}

int SocketComm::Init(int) {
  if (!plat::NetStartup()) {
    ComplainSocketError(0, "The socket layer could not be started");
    return 0;
  }
  ++startups_;
  return 1;
}

int SocketComm::Reserved() { return 0; }

// The order matters: stopping comes first, since the wait below ends only when Serve has left its
// loop and joined its sessions. Must not be called from a session's callback, which Serve would be
// waiting for.
void SocketComm::Close() {
  StopServer();
  {
    // The caller deletes the object next: Serve must have left it entirely.
    plat::MutexLock guard(serveLock_);
    while (serving_) serveChanged_.Wait(serveLock_);
  }
  CloseListener();
  std::vector<int32_t> open;
  {
    // The socket numbers are copied out because CloseDatagram takes udpLock_ itself and removes
    // entries from the table.
    plat::MutexLock guard(udpLock_);
    for (const auto& entry : datagrams_) open.push_back(entry.first);
  }
  for (int32_t socket : open) CloseDatagram(socket);
  // Every Init is undone; the constructor's start stays for the destructor.
  while (startups_.load() > 1) {
    --startups_;
    plat::NetCleanup();
  }
}

int SocketComm::RegisterErrorHandler(CommErrorCallback callback) {
  handler_ = callback;
  return 0;
}

void SocketComm::Complain(int type, const char* format, ...) {
  // Loaded once, so the pointer tested is the pointer called even if another thread registers a
  // new handler. Some complaints are made with serveLock_ held, so a handler must not call methods
  // that take it.
  CommErrorCallback handler = handler_.load();
  if (handler == nullptr) return;
  char text[600];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  handler(type, text);
}

void SocketComm::ComplainSocketError(int type, const char* what) {
  // Read before anything else, as a later system call may replace the error code.
  uint32_t code = plat::SocketErrorCode();
  char reason[256];
  ErrorText(code, reason, sizeof reason);
  Complain(type, "%s (%s).", what, reason);
}

void SocketComm::ComplainAboutPort(const char* what, uint16_t port) {
  char text[80];
  std::snprintf(text, sizeof text, "%s %u", what, static_cast<unsigned>(port));
  ComplainSocketError(0, text);
}

// Tries the name, then the alias if it differs, and complains only when both fail. The address is
// written on success only.
int SocketComm::GetHostAddress(uint32_t* address, const char* name, const char* alias) {
  if (address == nullptr) return 1;
  char first[260];
  char second[260];
  CopyName(name, first, sizeof first);
  CopyName(alias, second, sizeof second);
  uint32_t found = 0;
  if (first[0] != 0 && plat::ResolveHostName(first, &found)) {
    *address = found;
    return 0;
  }
  if (second[0] != 0 && std::strcmp(first, second) != 0 &&
      plat::ResolveHostName(second, &found)) {
    *address = found;
    return 0;
  }
  Complain(0, "The host name \"%s\" could not be resolved.", first[0] != 0 ? first : second);
  return 1;
}

int SocketComm::CreateUDPServer(ConnectionInfo* link, int) {
  if (link == nullptr) return 1;
  uint16_t port = link->localPort;
  int32_t socket = plat::UdpOpen(port);
  // The link is left untouched on failure; udpSocket is set only once the socket is in the table.
  if (socket == plat::kNoSocket) {
    ComplainAboutPort("The datagram socket could not be bound to port", port);
    return 1;
  }
  // A burst of datagrams must not push out the renderer's own report.
  plat::GrowReceiveBuffer(socket, plat::kBurstReceiveBytes);
  auto datagram = std::unique_ptr<Datagram>(new (std::nothrow) Datagram);
  if (datagram == nullptr || !plat::WakeOpen(datagram->wake)) {
    // Complains before closing the socket, since the close could replace the error code being
    // reported.
    ComplainSocketError(0, "The datagram socket could not be set up");
    plat::SocketClose(socket);
    return 1;
  }
  {
    plat::MutexLock guard(udpLock_);
    datagrams_[socket] = std::move(datagram);
  }
  link->udpSocket = socket;
  // Port 0 lets the system choose, so the caller is told which port it got.
  if (port == 0) link->localPort = plat::LocalPort(socket);
  return 0;
}

// Counts the caller as a user of the socket, or returns null if it is unknown or closing. While
// the count is held, CloseDatagram cannot free the record, so the pointer stays valid without the
// lock. Each success needs one LeaveDatagram.
SocketComm::Datagram* SocketComm::EnterDatagram(int32_t socket) {
  if (socket == plat::kNoSocket) return nullptr;
  plat::MutexLock guard(udpLock_);
  auto found = datagrams_.find(socket);
  if (found == datagrams_.end() || found->second->closing) return nullptr;
  ++found->second->users;
  return found->second.get();
}

void SocketComm::LeaveDatagram(Datagram* datagram) {
  plat::MutexLock guard(udpLock_);
  // Only the last user to leave a closing socket has anyone to notify.
  if (--datagram->users == 0 && datagram->closing) udpChanged_.NotifyAll();
}

// Marks the record closing so that nobody new enters, wakes the users blocked in a wait, and waits
// until the count is 0. Only then is the socket closed: earlier, the system could give its number
// to a new socket while a user here still works with the old one. A thread must not call this
// between its own EnterDatagram and LeaveDatagram, or it waits for itself.
void SocketComm::CloseDatagram(int32_t socket) {
  std::unique_ptr<Datagram> closed;
  {
    plat::MutexLock guard(udpLock_);
    auto found = datagrams_.find(socket);
    // A close already under way on another thread finishes the job.
    if (found == datagrams_.end() || found->second->closing) return;
    Datagram* datagram = found->second.get();
    datagram->closing = true;
    plat::WakeRaise(datagram->wake);
    while (datagram->users != 0) udpChanged_.Wait(udpLock_);
    closed = std::move(found->second);
    datagrams_.erase(found);
  }
  plat::SocketClose(socket);
  plat::WakeClose(closed->wake);
}

// Returns 0 with the sender left in link when a datagram came, and also 0 with a received count of
// 0 when time ran out. 1 means a failure or a closed socket.
int SocketComm::ReceiveUDP(ConnectionInfo* link, void* buffer, int length, int* received,
                           float seconds) {
  if (received != nullptr) *received = 0;
  if (link == nullptr || buffer == nullptr || length <= 0) return 1;
  int32_t socket = link->udpSocket;
  // A socket that is closed or closing is how a receive loop learns to end:
  // no complaint.
  Datagram* datagram = EnterDatagram(socket);
  if (datagram == nullptr) return 1;
  Clock::time_point deadline = DeadlineAfter(seconds);
  int result = 0;
  for (;;) {
    // Receives before it waits, so a datagram already queued is taken even with seconds at 0.
    // After a wait the loop tries again, because readiness does not guarantee that a datagram is
    // still there.
    uint32_t address = 0;
    uint16_t port = 0;
    int count = plat::DatagramReceive(socket, buffer, length, &address, &port);
    if (count >= 0) {
      LeaveSenderIn(link, address, port);
      if (received != nullptr) *received = count;
      break;
    }
    if (count != plat::kWouldBlock) {
      ComplainSocketError(0, "A datagram could not be received");
      result = 1;
      break;
    }
    int left = MillisecondsLeft(deadline);
    if (left == 0) break;
    int waited = plat::WaitReadable(socket, &datagram->wake, left);
    if (waited == plat::kWaitWoken) {
      result = 1;
      break;
    }
    if (waited == plat::kWaitError) {
      ComplainSocketError(0, "Waiting for a datagram failed");
      result = 1;
      break;
    }
  }
  LeaveDatagram(datagram);
  return result;
}

// Returns 0 only if the whole datagram went out. Running out of time is a failure here, with a
// warning, unlike in ReceiveUDP.
int SocketComm::SendUDP(ConnectionInfo* link, const void* data, int length, int* sent,
                        float seconds) {
  if (sent != nullptr) *sent = 0;
  if (link == nullptr || data == nullptr || length < 0) return 1;
  Clock::time_point deadline = DeadlineAfter(seconds);
  uint32_t address = link->address;
  uint16_t port = link->remotePort;
  int32_t socket = link->udpSocket;
  if (address == 0) {
    // No name is looked up here: a resolver that does not answer would hold
    // every sender, and the caller's lock with it.
    char name[260];
    CopyName(link->hostName, name, sizeof name);
    Complain(0, "A datagram for \"%s\" has no address to go to.", name);
    return 1;
  }
  Datagram* datagram = EnterDatagram(socket);
  if (datagram == nullptr) return 1;
  int result = 1;
  for (;;) {
    int count = plat::DatagramSend(socket, data, length, address, port);
    if (count >= 0) {
      if (sent != nullptr) *sent = count;
      result = count == length ? 0 : 1;
      break;
    }
    if (count != plat::kWouldBlock) {
      char target[16];
      plat::DottedAddress(address, target);
      char what[96];
      std::snprintf(what, sizeof what, "A datagram could not be sent to %s port %u", target,
                    static_cast<unsigned>(port));
      ComplainSocketError(0, what);
      break;
    }
    int left = MillisecondsLeft(deadline);
    if (left == 0) {
      Complain(1, "Sending a datagram timed out.");
      break;
    }
    int waited = plat::WaitWritable(socket, &datagram->wake, left);
    if (waited == plat::kWaitWoken) break;
    if (waited == plat::kWaitError) {
      ComplainSocketError(0, "Waiting to send a datagram failed");
      break;
    }
  }
  LeaveDatagram(datagram);
  return result;
}

int SocketComm::CloseUDPServer(ConnectionInfo* link) {
  if (link == nullptr) return 0;
  int32_t socket = link->udpSocket;
  // Cleared before the close, so a second call with the same link does nothing.
  link->udpSocket = plat::kNoSocket;
  if (socket != plat::kNoSocket) CloseDatagram(socket);
  return 0;
}

int SocketComm::Listen(uint16_t port) {
  // Gives up an earlier listener first, which could otherwise block a new one on the same port.
  CloseListener();
  int32_t listener = plat::TcpListen(port);
  if (listener == plat::kNoSocket) {
    ComplainAboutPort("The server could not listen on port", port);
    return 1;
  }
  plat::MutexLock guard(serveLock_);
  listener_ = listener;
  listenerPort_ = port;
  return 0;
}

// Hands the caller ownership of a listening socket. After Listen(7000), a call for 7000 takes that
// socket; a call for 7001 closes it and opens a new one.
int32_t SocketComm::TakeListener(uint16_t port) {
  int32_t listener = plat::kNoSocket;
  {
    plat::MutexLock guard(serveLock_);
    if (listenerPort_ == port) std::swap(listener, listener_);
  }
  if (listener != plat::kNoSocket) return listener;
  CloseListener();
  listener = plat::TcpListen(port);
  if (listener == plat::kNoSocket) ComplainAboutPort("The server could not listen on port", port);
  return listener;
}

// Swaps the socket out under the lock and closes it outside, so two threads cannot both close the
// same one.
void SocketComm::CloseListener() {
  int32_t listener = plat::kNoSocket;
  {
    plat::MutexLock guard(serveLock_);
    std::swap(listener, listener_);
    listenerPort_ = 0;
  }
  if (listener != plat::kNoSocket) plat::SocketClose(listener);
}

// Blocks until StopServer is called or waiting fails. Only one thread may serve at a time;
// serving_ is claimed under the lock, so two callers cannot both pass the test.
int SocketComm::Serve(uint16_t port, SessionCallback callback, void* user) {
  {
    plat::MutexLock guard(serveLock_);
    // A stop may come before the host thread gets here; it still counts.
    if (stopRequested_) return 0;
    if (serving_) {
      Complain(0, "The server is already serving connections.");
      return 1;
    }
    if (!usable_) {
      Complain(0, "The server cannot be started: its stop signal is missing.");
      return 1;
    }
    serving_ = true;
  }
  int result = ServeLoop(port, callback, user);
  {
    // Notified under the lock: Close may delete the object as soon as it
    // sees serving_ false.
    plat::MutexLock guard(serveLock_);
    serving_ = false;
    serveChanged_.NotifyAll();
  }
  return result;
}

int SocketComm::ServeLoop(uint16_t port, SessionCallback callback, void* user) {
  int32_t listener = TakeListener(port);
  if (listener == plat::kNoSocket) return 1;
  int result = 0;
  for (;;) {
    int waited = plat::WaitReadable(listener, &stopWake_, kReapIntervalMs);
    if (waited == plat::kWaitWoken) break;
    if (waited == plat::kWaitError) {
      ComplainSocketError(0, "Waiting for connections failed");
      result = 1;
      break;
    }
    // Runs before the timeout check, so finished threads are joined at least about once a second
    // on an idle server, and on a busy one before each accept.
    ReapSessions(false);
    if (waited == plat::kWaitTimeout) continue;
    uint32_t address = 0;
    uint16_t peerPort = 0;
    int32_t socket = plat::TcpAccept(listener, &address, &peerPort);
    if (socket == plat::kNoSocket) {
      // Gone before it was taken, or out of descriptors: try again shortly.
      plat::WaitReadable(stopWake_.readEnd, nullptr, kAcceptRetryMs);
      continue;
    }
    if (callback == nullptr) {
      plat::SocketClose(socket);
      continue;
    }
    StartSession(socket, address, peerPort, callback, user);
  }
  // Closed before the sessions are joined, so no new connection is taken in while the old ones
  // end.
  plat::SocketClose(listener);
  ReapSessions(true);
  return result;
}

void SocketComm::StartSession(int32_t socket, uint32_t address, uint16_t port,
                              SessionCallback callback, void* user) {
  auto session = std::unique_ptr<Session>(new (std::nothrow) Session);
  if (session == nullptr) {
    Complain(0, "A connection was refused: out of memory.");
    plat::SocketClose(socket);
    return;
  }
  session->socket = socket;
  session->info.user = user;
  session->info.socket = socket;
  LeaveSenderIn(&session->info, address, port);
  // The plain pointer stays valid when the unique_ptr moves into sessions_, since the session
  // itself does not move.
  Session* started = session.get();
  // Held from the stop check until the session is in the list. StopServer therefore either comes
  // first and is seen here, or comes later and finds the session to shut down. A very short
  // session also cannot mark itself done before it is listed.
  plat::MutexLock guard(serveLock_);
  if (stopRequested_) {
    plat::SocketClose(socket);
    return;
  }
  // The one place where the standard library may report a failure by
  // exception: a thread that cannot be created.
  try {
    started->thread = std::thread(&SocketComm::RunSession, this, started, callback);
  } catch (const std::system_error&) {
    Complain(0, "A connection was refused: no thread could be started for it.");
    plat::SocketClose(socket);
    return;
  }
  sessions_.push_back(std::move(session));
}

// The body of a session's thread. The socket is closed and open cleared in one locked step, so
// StopServer and ReapSessions never shut down a number that the system has since given to another
// socket.
void SocketComm::RunSession(Session* session, SessionCallback callback) {
  callback(&session->info);
  plat::MutexLock guard(serveLock_);
  if (session->open) {
    plat::SocketClose(session->socket);
    session->open = false;
  }
  session->done = true;
}

// Joins the finished sessions, or every session if all is set. With A, B and C held and only B
// done, the partition gives A, C, B, and B alone is moved out.
void SocketComm::ReapSessions(bool all) {
  std::vector<std::unique_ptr<Session>> ending;
  {
    plat::MutexLock guard(serveLock_);
    auto keep = std::stable_partition(
        sessions_.begin(), sessions_.end(),
        [all](const std::unique_ptr<Session>& session) { return !all && !session->done; });
    for (auto it = keep; it != sessions_.end(); ++it) {
      // Wakes a session blocked in a receive of its own.
      if (all && (*it)->open) plat::SocketShutdown((*it)->socket);
      ending.push_back(std::move(*it));
    }
    sessions_.erase(keep, sessions_.end());
  }
  // Joined without the lock, because RunSession needs it for its last step; holding it here would
  // deadlock.
  for (auto& session : ending) session->thread.join();
}

// Includes finished sessions that have not been joined yet.
size_t SocketComm::SessionsHeld() {
  plat::MutexLock guard(serveLock_);
  return sessions_.size();
}

// Does not wait for anything: it sets the flag for a Serve still to come, wakes the one running,
// and shuts the sessions' sockets down to end their blocked receives. Closing them is left to each
// session's own thread.
int SocketComm::StopServer() {
  plat::MutexLock guard(serveLock_);
  stopRequested_ = true;
  plat::WakeRaise(stopWake_);
  for (auto& session : sessions_) {
    if (session->open) plat::SocketShutdown(session->socket);
  }
  return 0;
}

// Succeeds only when all of length has arrived; on failure, bytes already taken stay in the
// buffer. A length of 0 succeeds at once and allows a null buffer.
int SocketComm::Receive(ConnectionInfo* link, void* buffer, int length, float seconds) {
  if (link == nullptr || (buffer == nullptr && length > 0)) return 1;
  int32_t socket = link->socket;
  if (socket == plat::kNoSocket) {
    Complain(0, "Data cannot be received: the connection is not open.");
    return 1;
  }
  // One deadline covers the whole call, so a peer that sends single bytes cannot extend it.
  Clock::time_point deadline = DeadlineAfter(seconds);
  char* into = static_cast<char*>(buffer);
  int got = 0;
  // What a failure reports: the whole transfer where this is part of one.
  // Never more than the size, which fits in 32 bits.
  auto taken = [&] { return static_cast<unsigned>(link->transferDone + static_cast<uint32_t>(got)); };
  // With transferDone 4096, transferSize 10000 and 100 bytes got here, a timeout reports 4196 of
  // 10000 bytes. A receive that stands alone reports against its own length.
  unsigned whole = link->transferSize != 0 ? link->transferSize : static_cast<unsigned>(length);
  while (got < length) {
    int waited = plat::WaitReadable(socket, &stopWake_, MillisecondsLeft(deadline));
    // The server is stopping: the session ends without a complaint.
    if (waited == plat::kWaitWoken) return 1;
    if (waited == plat::kWaitTimeout) {
      Complain(1, "Receiving data timed out after %u of %u bytes.", taken(), whole);
      return 1;
    }
    if (waited == plat::kWaitError) {
      ComplainSocketError(0, "Waiting for data failed");
      return 1;
    }
    int count = plat::SocketReceive(socket, into + got, length - got);
    if (count == 0) {
      Complain(1, "The connection was closed after %u of %u bytes.", taken(), whole);
      return 1;
    }
    if (count < 0) {
      ComplainSocketError(0, "Data could not be received");
      return 1;
    }
    got += count;
  }
  return 0;
}

// Accepts version 1 only. The caller owns the object and deletes it.
TCPcomm* wendoCreate(int version) {
  if (version != 1) return nullptr;
  SocketComm* created = new (std::nothrow) SocketComm;
  if (created != nullptr && !created->Usable()) {
    delete created;
    created = nullptr;
  }
  return created;
}
