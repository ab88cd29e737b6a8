// The server's side of the manager's datagrams: the endpoint every datagram
// arrives on, the registration and keep-alive state machines, the senders,
// the manager's name refresh and the datagram loop. Renderer tags go to the
// supervisor with their sender; the supervisor's packets go out here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "comm/comm.h"
#include "comm/packet.h"
#include "env/metrics.h"
#include "env/settings.h"
#include "link/name_refresh.h"
#include "link/peer_reports.h"
#include "link/session_gate.h"
#include "platform/mutex.h"
#include "renderer/renderer_supervisor.h"
#include "env/stop_signal.h"

// Kept in the registration timer's state.
enum RegistrationState : uint16_t {
  kUnregistered = 0,
  kRegistering = 1,
  kNotResponding = 2,
  kRegistered = 3,
  kRegisterFailed = 4,
  kWithdrawn = 5,
};

// Kept in the keep-alive timer's state.
enum KeepAliveState : uint16_t {
  kWatching = 0,
  kPinging = 1,
  kKeepAliveOff = 2,
  kInSession = 3,
};

// Where the communication object is found; published and released by the
// server's life cycle.
using CommSlot = std::atomic<TCPcomm*>;

// The datagram thread's start delay in milliseconds.
using StartDelayFunction = int (*)();
int RandomStartDelay();

// What a link reaches out through: the system's, or a test's.
struct LinkSystem {
  ClockFunction clock;
  NameLookup nameLookup;
  StartDelayFunction startDelay;
  // How long open sessions may hold the registration's countdown.
  int sessionIdleMs;
  // Each lookup on the thread that starts it (fuzzing).
  bool lookupOnCaller = false;
  static LinkSystem Real();
};

// The manager's address as the log shows it: dotted, or "not resolved".
void ManagerAddressText(uint32_t address, char* out, size_t size);

class ManagerLink : public RendererPeers {
 public:
  ManagerLink(const Settings& settings, const CommSlot& comm, StopSignal& stop,
              metrics::Registry& metrics, const LinkSystem& system = LinkSystem::Real());
  ManagerLink(const ManagerLink&) = delete;
  ManagerLink& operator=(const ManagerLink&) = delete;
  // The renderer's events go there; set once, before the datagram thread.
  void Attach(RendererSupervisor& renderer) { renderer_ = &renderer; }

  // The endpoint on the server's port; 0 when it cannot be opened.
  int Open(TCPcomm* comm) EXCLUDES(linkLock_);
  void Close(TCPcomm* comm) EXCLUDES(sendLock_, linkLock_);
  // 0 when no thread could be started.
  int StartDatagramThread();
  // What arrived before the stop is heard out, then the loop ends.
  void StopDatagramThread();

  // RendererPeers: each send gives 1 when it went out whole.
  int ToManager(uint16_t tagIndex, const void* payload, uint16_t length, int32_t value) override
      EXCLUDES(sendLock_, linkLock_);
  int ToRenderer(const ConnectionInfo& renderer, uint16_t tagIndex, const void* payload,
                 uint16_t length, int32_t value) override EXCLUDES(sendLock_, linkLock_);
  void Withdraw() override;
  void Recycle(float seconds) override;
  bool ManagerGoingDown() override { return managerGoingDown_.load() != 0; }
  void Dropped(uint16_t code, const Packet& packet, const ConnectionInfo& sender,
               PacketVerdict reason) override;

  int SendAck(int32_t code);
  // The shutdown's UNRG; 1 when none was due.
  int SendUnregister();

  // The address whose sessions and datagrams count; 0: unresolved.
  uint32_t ManagerAddress() const { return managerAddress_.load(); }
  void SetManagerAddress(uint32_t address) { managerAddress_ = address; }
  uint16_t RegistrationStateNow() const { return managerTimer_.state.load(); }
  uint16_t KeepAliveStateNow() const { return keepAliveTimer_.state.load(); }

  // Sessions: the keep-alive pauses while one runs; an EXIT confirms the
  // registration; a job taken means the manager is back.
  void SetKeepAlive(uint16_t state) EXCLUDES(registrationLock_);
  void ConfirmRegistration(const ConnectionInfo* info) EXCLUDES(registrationLock_);
  void ManagerIsBack() { managerGoingDown_ = 0; }
  PeerReports& Reports() { return reports_; }

  // Tests step the machines by hand, on an endpoint that is not a socket.
  void TEST_RunRegistration() { RunRegistration(); }
  void TEST_RunKeepAlive() { RunKeepAlive(); }
  void TEST_RunDatagramLoop() { DatagramLoop(); }
  void TEST_ManagerHeardFrom() { ManagerHeardFrom(); }
  int TEST_SendRegister() { return SendRegister(); }
  int TEST_SendPing() { return SendPing(); }
  Timer& TEST_RegistrationTimer() { return managerTimer_; }
  Timer& TEST_KeepAliveTimer() { return keepAliveTimer_; }
  void TEST_EditEndpoint(const std::function<void(ConnectionInfo&)>& edit) EXCLUDES(linkLock_);
  ConnectionInfo TEST_Endpoint() EXCLUDES(linkLock_);
  void TEST_SetManagerGoingDown(bool down) { managerGoingDown_ = down ? 1 : 0; }
  // A manager session's EXIT, as it confirms the registration.
  void TEST_ConfirmRegistration() {
    ConnectionInfo manager;
    ConfirmRegistration(&manager);
  }

 private:
  // The registration's and the keep-alive's state machine: each step is
  // decided under registrationLock_, which every writer takes; the send
  // that follows runs after it, and a REGS that did not go out is applied
  // only where the epoch shows no change since.
  struct RegistrationStep {
    bool send = false;
    bool refreshBefore = false;
    bool refreshAfter = false;
    bool notResponding = false;
    bool warnOfFailure = false;
    uint32_t epoch = 0;
  };

  void DatagramLoop();
  bool LinkOpen() EXCLUDES(linkLock_);
  void ReceivePackets(TCPcomm* link, float wait) EXCLUDES(linkLock_);
  PacketVerdict Dispatch(uint16_t code, const Packet& packet, const ConnectionInfo& sender);
  void HandlePacket(uint16_t code, const Packet& packet);

  int SendToManager(uint16_t tagIndex, const void* payload, uint16_t length, int32_t value)
      EXCLUDES(sendLock_, linkLock_);
  int TrySend(ConnectionInfo& link, const Packet& packet) REQUIRES(sendLock_);
  void AimLinkAtManager() REQUIRES(linkLock_);
  int SendPing();
  int SendRegister();

  void RunRegistration();
  void RunKeepAlive();
  void ManagerHeardFrom();
  void RefreshManagerAddress();
  void TakeManagerLookup();
  void StartManagerTimer(float seconds) REQUIRES(registrationLock_);
  void ResetRegisterRetries() REQUIRES(registrationLock_);
  void ChangeRegistration(uint16_t state) REQUIRES(registrationLock_);
  RegistrationStep PlanRegister(uint16_t sentState, float sentPeriod)
      REQUIRES(registrationLock_);
  RegistrationStep StepRegistration() REQUIRES(registrationLock_);
  RegistrationStep StepRegistering() REQUIRES(registrationLock_);
  bool PlanWithdrawal(bool* wasRegistered) EXCLUDES(registrationLock_);
  // "the manager NAME (ADDRESS) at port PORT", as the log names it.
  void DescribeManager(char* out, size_t size) const;

  const Settings& settings_;
  const CommSlot& comm_;
  StopSignal& stop_;
  const LinkSystem system_;
  metrics::Registry& metrics_;
  RendererSupervisor* renderer_ = nullptr;

  // Where manager packets go and whose sessions and datagrams count; looked
  // up at the start and again when registration starts over.
  std::atomic<uint32_t> managerAddress_{0};
  std::atomic<int32_t> managerGoingDown_{0};
  NameRefresh managerLookup_{system_.nameLookup, system_.lookupOnCaller};
  // Until a lookup succeeds again, a failed one is not told again.
  std::atomic<bool> lookupComplained_{false};

  // Guards the endpoint and the out packet between the datagram thread and
  // the other threads that send; held to build a packet and to copy the
  // endpoint, never across a send or a receive.
  plat::Mutex linkLock_;
  ConnectionInfo endpoint_ GUARDED_BY(linkLock_);
  // Held across the whole send to the manager, so that a shutdown's UNRG
  // never overlaps the datagram thread's send in the one out packet.
  plat::Mutex sendLock_ ACQUIRED_BEFORE(linkLock_);
  Packet outPacket_ GUARDED_BY(sendLock_);

  // Every change of the two timers' state is made under it (their fields
  // are atomics, for the readers).
  plat::Mutex registrationLock_;
  Timer managerTimer_{system_.clock};
  Timer keepAliveTimer_{system_.clock};
  uint32_t registrationEpoch_ GUARDED_BY(registrationLock_) = 0;
  // The datagram thread's.
  SessionHold sessionHold_{system_.sessionIdleMs};

  std::thread udpThread_;
  // Set by the stop: the datagram loop hears out what has arrived, then ends.
  std::atomic<bool> drainDatagrams_{false};
  PeerReports reports_{system_.clock, metrics_};
};
