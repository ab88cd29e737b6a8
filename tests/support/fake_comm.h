// A communication object that records what the server asks of it and answers
// from a script, so the senders and the lifecycle run without sockets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "comm/comm.h"
#include "comm/packet.h"
#include "server/render_server.h"

class FakeComm : public TCPcomm {
 public:
  struct SendResult {
    int result;
    int sent;
  };
  struct Sent {
    Packet packet;
    uint32_t address;
    std::string hostName;
    uint16_t remotePort;
    int32_t udpSocket;
  };

  ~FakeComm() override;
  int Init(int) override;
  int Reserved() override { return 0; }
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

  // Script: results of the next sends (then: all 144 bytes sent).
  void QueueSendResults(std::vector<SendResult> results);
  // Script: a datagram for the next receive, from the given address and port.
  void QueueDatagram(const std::vector<uint8_t>& bytes, uint32_t fromAddress,
                     uint16_t fromPort = kFakePeerPort);
  // Datagrams queued and not yet received.
  size_t PendingDatagrams();
  // True once the server has come back for a datagram after it took every
  // one queued: all of them have been handled.
  bool AllDatagramsHandled();

  static constexpr uint16_t kFakePeerPort = 1709;

  std::vector<Sent> SentPackets();
  int SendCalls();
  std::vector<std::string> Calls();

  // Knobs.
  int initResult = 1;
  int resolveResult = 0;
  uint32_t resolvedAddress = 0x0100007F;  // 127.0.0.1 in network order
  int createResult = 0;
  int listenResult = 0;
  CommErrorCallback errorHandler = nullptr;
  // Called by GetHostAddress before it answers, so a test can hold a lookup.
  void (*whileResolving)() = nullptr;
  // Called by CreateUDPServer first: what a start did before it opened the
  // endpoint that its first datagram leaves from.
  void (*beforeUdpServer)() = nullptr;
  // Called with each packet as it is sent, before the send returns: what
  // another thread does meanwhile. Set before the server's threads run.
  std::function<void(const Packet&)> duringSend;
  // Counted up by the destructor.
  std::atomic<int>* destroyed = nullptr;

 private:
  void Record(const std::string& call);
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::deque<SendResult> sendResults_;
  std::vector<Sent> sent_;
  int sendCalls_ = 0;
  struct Datagram {
    std::vector<uint8_t> bytes;
    uint32_t from;
    uint16_t port;
  };
  std::deque<Datagram> datagrams_;
  uint64_t queued_ = 0;
  uint64_t taken_ = 0;
  uint64_t takenBeforeLastReceive_ = 0;
  bool udpOpen_ = false;
  bool stopped_ = false;
};

// A host that is neither the manager nor this machine: an address kept for
// documentation, which no interface holds.
constexpr uint32_t kStrangerAddress = 0xC0000209;  // 192.0.2.9
// An address of this machine from which a renderer here may send: one of its
// interfaces' where it has one besides loopback, else 127.0.0.2.
uint32_t ThisMachineAddress();

// Makes the next communication object of a server built on FakeCommSystem
// this one (not owned by the test: the server deletes it). Returns it.
FakeComm* InstallFakeComm();
// Deletes one that no server took.
void RemoveFakeComm();
// The communication objects come from InstallFakeComm, the manager's later
// lookups answer as its start-up lookup did, the datagram thread starts at once.
ServerSystem FakeCommSystem(const RendererSystem& renderer = RendererSystem::Real());
