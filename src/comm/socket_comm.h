// The communication object over the platform's sockets.
#pragma once

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "comm/comm.h"
#include "platform/net.h"
#include "platform/mutex.h"

class SocketComm : public TCPcomm {
 public:
  SocketComm();
  ~SocketComm() override;
  SocketComm(const SocketComm&) = delete;
  SocketComm& operator=(const SocketComm&) = delete;

  // False when the object could not get what it needs to stop a server.
  bool Usable() const { return usable_; }

  int Init(int flags) override;
  int Reserved() override;
  void Close() override;

  int RegisterErrorHandler(CommErrorCallback callback) override;
  int GetHostAddress(uint32_t* address, const char* name, const char* alias) override;
  int CreateUDPServer(ConnectionInfo* link, int flags) override;
  int ReceiveUDP(ConnectionInfo* link, void* buffer, int length, int* received,
                 float seconds) override;
  int SendUDP(ConnectionInfo* link, const void* data, int length, int* sent,
              float seconds) override;
  int Listen(uint16_t port) override;
  int Serve(uint16_t port, SessionCallback callback, void* user) override;
  int Receive(ConnectionInfo* link, void* buffer, int length, float seconds) override;
  int CloseUDPServer(ConnectionInfo* link) override;
  int StopServer() override;

  // Sessions whose threads have not been joined yet.
  size_t SessionsHeld();

 private:
  // An open datagram socket. It is closed only once no receive or send is
  // inside it, so its number cannot be reused under a waiting thread.
  struct Datagram {
    int users = 0;
    bool closing = false;
    plat::WakeSignal wake;
  };

  struct Session {
    ConnectionInfo info;
    int32_t socket = plat::kNoSocket;
    bool open = true;
    bool done = false;
    std::thread thread;
  };

  void Complain(int type, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  void ComplainSocketError(int type, const char* what);
  void ComplainAboutPort(const char* what, uint16_t port);

  Datagram* EnterDatagram(int32_t socket);
  void LeaveDatagram(Datagram* datagram);
  void CloseDatagram(int32_t socket);

  int ServeLoop(uint16_t port, SessionCallback callback, void* user);
  // The listener that Listen opened for port, or a new one; kNoSocket (said)
  // when the port cannot be listened on.
  int32_t TakeListener(uint16_t port);
  void CloseListener();
  void StartSession(int32_t socket, uint32_t address, uint16_t port,
                    SessionCallback callback, void* user);
  void RunSession(Session* session, SessionCallback callback);
  void ReapSessions(bool all);

  bool usable_ = false;
  std::atomic<CommErrorCallback> handler_{nullptr};
  std::atomic<int> startups_{0};

  plat::Mutex udpLock_;
  plat::CondVar udpChanged_;
  // A datagram's users and closing are under udpLock_ too.
  std::map<int32_t, std::unique_ptr<Datagram>> datagrams_ GUARDED_BY(udpLock_);

  // Raised once by StopServer; set up by the constructor and never changed
  // until destruction, so waits read it without the lock.
  plat::WakeSignal stopWake_;
  plat::Mutex serveLock_;
  plat::CondVar serveChanged_;
  bool stopRequested_ GUARDED_BY(serveLock_) = false;
  bool serving_ GUARDED_BY(serveLock_) = false;
  std::vector<std::unique_ptr<Session>> sessions_ GUARDED_BY(serveLock_);
  // Opened by Listen, taken over by Serve.
  int32_t listener_ GUARDED_BY(serveLock_) = plat::kNoSocket;
  uint16_t listenerPort_ GUARDED_BY(serveLock_) = 0;
};
