// Datagrams from the manager, the renderer and strangers through the real
// receive, decode and dispatch of the datagram loop, one pass of
// registration, keep-alive and watchdog after each, on a fake clock.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "comm/comm.h"
#include "fuzz_support.h"
#include "comm/packet.h"
#include "platform/process.h"
#include "env/log.h"
#include "env/paths.h"
#include "host/command_line.h"
#include "link/name_refresh.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "server/render_server.h"

namespace {

constexpr uint32_t kManagerAddress = 0xC000020A;   // 192.0.2.10
constexpr uint32_t kStrangerAddress = 0xC6336407;  // 198.51.100.7
constexpr uint32_t kRendererAddress = 0x7F000001;  // 127.0.0.1
constexpr uint32_t kOtherLocalAddress = 0x7F000009;
constexpr uint16_t kManagerSendPort = 1709;
constexpr uint16_t kRendererPort = 40123;
constexpr int32_t kServerSocket = 7;
constexpr size_t kMaxDatagrams = 48;

const char* const kTags[25] = {"AACK", "ABAK", "CANC", "DOWN", "ENDJ", "NEWF", "PING",
                               "TAKE", "TIME", "UBAK", "SPRI", "XxXx", "XxXx", "XxXx",
                               "XxXx", "XxXx", "XxXx", "XxXx", "XxXx", "XxXx", "KVUP",
                               "KVDN", "KVRD", "KVFR", "KVER"};
const char* const kToManager[] = {"AACK", "FRCM", "FRER", "PING", "REGS", "UNRG", "WAKE"};
const char* const kToRenderer[] = {"NEWF", "CANC", "ENDJ"};

const uint16_t kRendererStates[] = {kRendererIdle,         kRendererLoading,
                                    kRendererReady,        kRendererRendering,
                                    kRendererCompleteSent, kRendererErrorSent,
                                    kRendererUserSession};
const uint16_t kRegistrationStates[] = {kUnregistered,  kRegistering,    kNotResponding,
                                        kRegistered,    kRegisterFailed, kWithdrawn};
const uint16_t kKeepAliveStates[] = {kWatching, kPinging, kKeepAliveOff, kInSession};
// Clock steps between datagrams, in milliseconds: from back to back to past
// every time-out of the server.
const uint32_t kClockSteps[] = {0, 1, 499, 500, 2999, 3000, 19999, 20000, 30000, 60000,
                                180000, 14400001};

uint32_t fakeNow = 0;
uint32_t FakeClock() { return fakeNow; }
void NoSleep(unsigned) {}

uint32_t Word(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// The additive checksum, counted here on its own: every 32-bit word but the
// checksum's.
uint32_t Checksum(const uint8_t* packet) {
  uint32_t sum = 0;
  for (int offset = 0; offset < kPacketSize; offset += 4) {
    if (offset != 8) sum += Word(packet + offset);
  }
  return sum;
}

void StoreWord(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool IsLocal(uint32_t address) { return (address >> 24) == 127; }

bool Hardened() { return fuzz::Strict(fuzz::Hardening::kDatagrams); }

// The code a packet must decode to, worked out here: -1 for a bad packet.
int ExpectedCode(const uint8_t* packet) {
  if (Checksum(packet) != Word(packet + 8)) return -1;
  for (int code = 0; code < 25; ++code) {
    if (std::memcmp(packet, kTags[code], 4) == 0) return code;
  }
  return -1;
}

// The longest datagram an input makes: any bytes of up to 300.
constexpr size_t kDatagramMax = 300;

struct Datagram {
  uint8_t bytes[kDatagramMax];
  size_t size;
  uint32_t from;
  const char* hostName;  // host-%08x of from
  uint16_t port;
  uint32_t clockStep;
};

// A datagram that the server must take as if it never came. Another
// program of this machine may open a user's session and end it, nothing more.
bool MustChangeNothing(const Datagram& datagram, uint16_t rendererState) {
  size_t size = datagram.size;
  if (size < kPacketSize || (size > kPacketSize && Hardened())) return true;
  int code = ExpectedCode(datagram.bytes);
  if (code < 0) return true;
  if (code < kFirstRendererCode) return datagram.from != kManagerAddress;
  if (!Hardened()) return false;
  if (!IsLocal(datagram.from)) return true;
  bool userSession = code == kCodeKvup ||
                     (code == kCodeKvdn && rendererState == kRendererUserSession);
  return datagram.from == kOtherLocalAddress && !userSession;
}

// What a datagram may not change; the link the next datagram arrives on is
// checked where packets leave.
struct ServerState {
  uint16_t registration, keepAlive;
  int16_t registrationRetries, keepAliveRetries;
  float registrationSeconds;
  int32_t goingDown;
  // The renderer's, field by field: the snapshot's padding is no state.
  uint16_t renderer, rendererPort;
  uint32_t job, frameStartTick, processId, rendererAddress;
  int32_t currentFrame, assignedFrame, cancelled;
  size_t sent;

  bool operator==(const ServerState& other) const {
    return std::memcmp(this, &other, sizeof *this) == 0;
  }
};

class DatagramComm : public TCPcomm {
 public:
  explicit DatagramComm(RenderServer& server) : server_(server) {}
  void Feed(const Datagram* datagrams, size_t count) {
    datagrams_ = datagrams;
    count_ = count;
  }

  int Init(int) override { return 1; }
  int Reserved() override { return 0; }
  void Close() override {}
  int RegisterErrorHandler(CommErrorCallback) override { return 0; }
  int GetHostAddress(uint32_t* address, const char*, const char*) override {
    *address = 0;
    return 1;
  }
  int CreateUDPServer(ConnectionInfo* link, int) override {
    link->udpSocket = kServerSocket;
    return 0;
  }
  int Serve(uint16_t, SessionCallback, void*) override { return 1; }
  int Receive(ConnectionInfo*, void*, int, float) override { return 1; }
  int StopServer() override { return 0; }
  int CloseUDPServer(ConnectionInfo* link) override {
    link->udpSocket = -1;
    return 0;
  }

  // Per datagram: a time-out after the clock's step, one pass of the state
  // machines at the new time; then the datagram; then, in the same receive
  // and so with nothing but its dispatch between, the check that a datagram
  // which must change nothing did not. A datagram may thus come while a
  // state machine has one more step to take at that time, as one can. The
  // endpoint closes when the input is used up.
  int ReceiveUDP(ConnectionInfo* link, void* buffer, int length, int* received,
                 float) override {
    *received = 0;
    switch (phase_) {
      case kAdvance:
        if (next_ == count_) {
          server_.TEST_Link().TEST_EditEndpoint([](ConnectionInfo& e) { e.udpSocket = -1; });
          return 1;
        }
        fakeNow += datagrams_[next_].clockStep;
        phase_ = kHandOut;
        return 0;
      case kHandOut:
        phase_ = kCheck;
        HandOut(datagrams_[next_++], link, buffer, length, received);
        return 0;
      default:
        phase_ = kAdvance;
        CheckUnchanged();
        return 0;
    }
  }

  int SendUDP(ConnectionInfo* link, const void* data, int length, int* sent,
              float) override {
    *sent = 0;
    if (link->udpSocket != kServerSocket) return 1;
    const uint8_t* packet = static_cast<const uint8_t*>(data);
    if (length != kPacketSize) fuzz::Fail("a packet of %d bytes was sent", length);
    CheckPacket(packet);
    CheckDestination(packet, *link);
    ++sent_;
    *sent = length;
    return 0;
  }

 private:
  static bool OneOf(const uint8_t* tag, const char* const* tags, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (std::memcmp(tag, tags[i], 4) == 0) return true;
    }
    return false;
  }

  // The packet in hex, made only for a failure: every packet passes here.
  static std::string Hex(const uint8_t* packet, size_t size = kPacketSize) {
    return fuzz::Hex(packet, size);
  }

  static void CheckPacket(const uint8_t* packet) {
    if (Checksum(packet) != Word(packet + 8)) fuzz::Fail("wrong checksum: %s", Hex(packet).c_str());
    if (packet[4] != 0 || packet[5] != 0) fuzz::Fail("tag not ended: %s", Hex(packet).c_str());
    unsigned used = packet[6] | packet[7] << 8;
    if (used > kPayloadMax) fuzz::Fail("payload length %u: %s", used, Hex(packet).c_str());
    for (unsigned i = 16 + used; i < kPacketSize; ++i) {
      if (packet[i] != 0) fuzz::Fail("bytes behind the payload: %s", Hex(packet).c_str());
    }
  }

  void CheckDestination(const uint8_t* packet, const ConnectionInfo& link) const {
    if (OneOf(packet, kToManager, 7)) {
      bool manager = link.address == kManagerAddress;
      if (link.remotePort != server_.TEST_Settings().managerPort ||
          (Hardened() && !manager)) {
        fuzz::Fail("a packet for the manager went to %08x port %u: %s", link.address,
                   link.remotePort, Hex(packet, 16).c_str());
      }
    } else if (OneOf(packet, kToRenderer, 3)) {
      if (Hardened() && !IsLocal(link.address)) {
        fuzz::Fail("a packet for the renderer went to %08x: %s", link.address,
                   Hex(packet, 16).c_str());
      }
    } else {
      fuzz::Fail("a packet with an unknown tag was sent: %s", Hex(packet, 16).c_str());
    }
  }

  void HandOut(const Datagram& datagram, ConnectionInfo* link, void* buffer, int length,
               int* received) {
    checkPending_ = MustChangeNothing(datagram, server_.Renderer().Observe().state);
    if (checkPending_) before_ = State();
    // As a datagram socket does: a longer datagram is cut to the buffer.
    int n = std::min(static_cast<int>(datagram.size), length);
    if (n > 0) std::memcpy(buffer, datagram.bytes, static_cast<size_t>(n));
    *received = n;
    link->address = datagram.from;
    link->remotePort = datagram.port;
    std::memcpy(link->hostName, datagram.hostName, std::strlen(datagram.hostName) + 1);
  }

  void CheckUnchanged() {
    if (!checkPending_ || State() == before_) return;
    const Datagram& datagram = datagrams_[next_ - 1];
    fuzz::Fail("datagram %zu (%s from %08x) changed the server's state", next_ - 1,
               fuzz::Hex(datagram.bytes, datagram.size).c_str(), datagram.from);
  }

  ServerState State() const {
    ServerState state;
    std::memset(&state, 0, sizeof state);
    state.registration = server_.TEST_Link().TEST_RegistrationTimer().state;
    state.keepAlive = server_.TEST_Link().TEST_KeepAliveTimer().state;
    state.registrationRetries = server_.TEST_Link().TEST_RegistrationTimer().retries;
    state.keepAliveRetries = server_.TEST_Link().TEST_KeepAliveTimer().retries;
    state.registrationSeconds = server_.TEST_Link().TEST_RegistrationTimer().seconds;
    state.goingDown = server_.TEST_Link().ManagerGoingDown();
    RendererSnapshot renderer = server_.Renderer().Observe();
    state.renderer = renderer.state;
    state.rendererPort = renderer.rendererPort;
    state.job = renderer.job;
    state.frameStartTick = renderer.frameStartTick;
    state.processId = renderer.processId;
    state.rendererAddress = renderer.rendererAddress;
    state.currentFrame = renderer.frame;
    state.assignedFrame = renderer.assigned;
    state.cancelled = renderer.cancelled;
    state.sent = sent_;
    return state;
  }

  RenderServer& server_;
  const Datagram* datagrams_ = nullptr;
  size_t count_ = 0;
  enum Phase { kAdvance, kHandOut, kCheck };
  Phase phase_ = kAdvance;
  size_t next_ = 0;
  bool checkPending_ = false;
  ServerState before_{};
  size_t sent_ = 0;
};

// A renderer that runs until it is ended: a record of a process that does not
// exist, which the process layer below knows. Started again when a reset or
// the watchdog has ended it.
constexpr uintptr_t kFirstStandIn = 0x7fffff00;  // above every process id
uintptr_t standInId = kFirstStandIn;
bool standInRunning = false;

bool IsStandIn(const plat::ProcessRecord& record) { return record.process >= kFirstStandIn; }

plat::ProcessRecord RunningStandIn() {
  if (!standInRunning) {
    ++standInId;
    standInRunning = true;
  }
  plat::ProcessRecord record;
  record.process = standInId;
  record.processId = static_cast<uint32_t>(standInId);
  return record;
}

int PriorityAlwaysSet(const plat::ProcessRecord&, bool) { return 1; }
int StartStandIn(const char*, const char*, plat::ProcessRecord& record) {
  record = RunningStandIn();
  return 1;
}
int NoUser(char*, unsigned) { return 0; }
// The renderer's endpoint is its stand-in's socket, the other local address
// another program's; no socket of this machine sends from elsewhere.
plat::PortOwner OwnerByAddress(uint32_t address, uint16_t port, const plat::ProcessRecord& tree) {
  if (address == kRendererAddress && port == kRendererPort) {
    return IsStandIn(tree) ? plat::PortOwner::kTree : plat::PortOwner::kOther;
  }
  return address == kOtherLocalAddress ? plat::PortOwner::kOther : plat::PortOwner::kNone;
}

// The renderer's side in one of its states, reached through its events as
// the manager and the renderer lead there, with or without a running
// renderer and an announced endpoint, cancelled or not.
void Arrange(RenderServer& server, fuzz::Input& input) {
  RendererSupervisor& renderer = server.Renderer();
  const uint16_t state = kRendererStates[input.Choose(7)];
  const uint8_t flags = input.Byte();
  const int32_t current = static_cast<int8_t>(input.Byte());
  const int32_t assigned = static_cast<int8_t>(input.Byte());
  ConnectionInfo endpoint;
  endpoint.address = kRendererAddress;
  endpoint.remotePort = kRendererPort;
  endpoint.udpSocket = kServerSocket;
  uint32_t job = 0;
  if (state == kRendererIdle && !(flags & 4)) return;
  if (state == kRendererLoading && (flags & 8)) renderer.TEST_Apply(kCodeKvrd, endpoint);
  renderer.AdoptJob(JobHeader{}, "", &job);
  if (flags & 4) renderer.Launch();
  if (state == kRendererUserSession) renderer.TEST_Apply(kCodeKvup, endpoint);
  if (state != kRendererLoading && state != kRendererUserSession && (flags & 8)) {
    renderer.TEST_Apply(kCodeKvrd, endpoint);
  }
  if (state == kRendererIdle) renderer.OnAcknowledged(kAckReset);
  if (state >= kRendererRendering && state <= kRendererErrorSent) {
    renderer.Assign(current);
    if (assigned != current) renderer.Assign(assigned);
  }
  if (state == kRendererCompleteSent || state == kRendererErrorSent) {
    Packet result;
    FrameResult done = MakeFrameResult(current, 0, "done");
    BuildPacket(result, state == kRendererCompleteSent ? "KVFR" : "KVER", done.bytes,
                kFrameResultSize, 0);
    renderer.TEST_Apply(DecodePacketCode(result), endpoint, result);
  }
  if (flags & 1) renderer.OnCalledOff(false);
  server.TEST_Link().TEST_SetManagerGoingDown((flags >> 1) & 1);
}

// Where a launch runs: the debug command in a scratch home of its own, which
// also takes the log file.
ServerPaths scratchPaths{};

void ReadDatagram(fuzz::Input& input, Datagram& datagram) {
  static const uint32_t kSources[] = {kManagerAddress, kRendererAddress, kStrangerAddress,
                                      kOtherLocalAddress};
  static const char* const kSourceNames[] = {"host-c000020a", "host-7f000001", "host-c6336407",
                                             "host-7f000009"};
  unsigned source = input.Choose(4);
  datagram.from = kSources[source];
  datagram.hostName = kSourceNames[source];
  datagram.port = datagram.from == kRendererAddress ? kRendererPort : kManagerSendPort;
  uint8_t shape = input.Byte();
  datagram.clockStep = kClockSteps[(shape >> 2) % (sizeof kClockSteps / sizeof kClockSteps[0])];
  uint8_t* bytes = datagram.bytes;
  switch (shape & 3) {
    case 0: {  // well formed: tag, value and payload
      std::memset(bytes, 0, kPacketSize);
      std::memcpy(bytes, kTags[input.Choose(25)], 4);
      StoreWord(bytes + 12, input.U32());
      bytes[6] = static_cast<uint8_t>(input.Take(bytes + 16, input.Byte() % (kPayloadMax + 1)));
      StoreWord(bytes + 8, Checksum(bytes));
      datagram.size = kPacketSize;
      break;
    }
    case 1: {  // any 144 bytes with the right checksum
      size_t taken = input.Take(bytes, kPacketSize);
      std::memset(bytes + taken, 0, kPacketSize - taken);
      StoreWord(bytes + 8, Checksum(bytes));
      datagram.size = kPacketSize;
      break;
    }
    case 2:  // any size, any bytes; an empty one reads as a time-out
      datagram.size = input.Take(bytes, 1 + input.U16() % kDatagramMax);
      if (datagram.size == 0) bytes[datagram.size++] = 0;
      break;
    default:  // a right packet of 144 bytes with bytes behind it
      std::memset(bytes, 0, kPacketSize);
      std::memcpy(bytes, kTags[input.Choose(25)], 4);
      StoreWord(bytes + 8, Checksum(bytes));
      datagram.size = kPacketSize + input.Take(bytes + kPacketSize, 1 + input.Byte() % 16);
      break;
  }
}

int StartAtOnce() { return 0; }

// A recycle looks the name up again; it stays where it was.
int StaysPut(const char*, uint32_t* networkOrder) {
  *networkOrder = plat::HostToNetwork32(kManagerAddress);
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  // The log is no oracle, and opening it for each entry cost more than the
  // datagrams.
  SetLogFileWrites(false);
  debugLaunch = 1;
  plat::SetEnvironmentValue("SRVDBG", "debugger");
  plat::SetEnvironmentValue("SRVEXE", "kelvo");
  std::string home = fuzz::ScratchDirectory("datagrams") + "/";
  std::snprintf(scratchPaths.homeDir, kPathMax, "%s", home.c_str());
  std::snprintf(scratchPaths.networkDir, kPathMax, "%s", home.c_str());
  paths = &scratchPaths;
  return 0;
}

namespace {

int RunInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  fakeNow = 1000000;
  ServerSystem system = ServerSystem::WithRenderer(
      RendererSystem{FakeClock, NoSleep, StartStandIn, NoUser, PriorityAlwaysSet, OwnerByAddress});
  system.clock = FakeClock;
  system.startDelay = StartAtOnce;
  system.nameLookup = StaysPut;
  // A look-up's thread that ends after its input looks like a leak to
  // libFuzzer, whose search for it costs ten inputs.
  system.nameLookupOnCaller = true;
  RenderServer server(system);
  server.TEST_Link().SetManagerAddress(kManagerAddress);
  std::snprintf(server.TEST_Settings().managerName, sizeof server.TEST_Settings().managerName, "%s", "manager.farm");
  server.TEST_Settings().limits.ackTimeout = static_cast<float>(1 + input.Choose(30));
  server.TEST_Settings().limits.ackRetries = 1 + static_cast<int32_t>(input.Choose(8));
  server.TEST_Link().TEST_RegistrationTimer().state = kRegistrationStates[input.Choose(6)];
  server.TEST_Link().TEST_KeepAliveTimer().state = kKeepAliveStates[input.Choose(4)];
  DatagramComm* comm = new DatagramComm(server);
  server.TEST_UseComm(comm);
  server.TEST_Link().Open(comm);
  Arrange(server, input);
  // Read in full before the loop runs, into room made once.
  static Datagram datagrams[kMaxDatagrams];
  size_t count = 0;
  while (!input.Empty() && count < kMaxDatagrams) ReadDatagram(input, datagrams[count++]);
  comm->Feed(datagrams, count);
  server.TEST_Link().TEST_RunDatagramLoop();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RunInput(data, size);
  return 0;
}

// What the core asks of the system, put in place at link time (--wrap, see
// CMakeLists.txt): time passes only on the fake clock, so no sleep or wait
// lasts; the stand-in renderer lives here, since starting and reaping a real
// process cost far more than the datagrams; and the interfaces' addresses are
// read once, not once per input.
extern "C" {
int __real__ZN4plat18ProcessStillActiveERNS_13ProcessRecordE(plat::ProcessRecord& record);
int __real__ZN4plat11KillProcessERNS_13ProcessRecordE(plat::ProcessRecord& record);
void __real__ZN4plat12CloseProcessERNS_13ProcessRecordE(plat::ProcessRecord& record);
int __real__ZN4plat14LocalAddressesEPji(uint32_t* out, int max);
void __wrap__ZN4plat7SleepMsEj(unsigned) {}

// StopSignal::SleepFor: nothing here stops the server.
bool __wrap__ZN10StopSignal8SleepForEj(void*, unsigned) { return false; }

int __wrap__ZN4plat18ProcessStillActiveERNS_13ProcessRecordE(plat::ProcessRecord& record) {
  if (!IsStandIn(record)) return __real__ZN4plat18ProcessStillActiveERNS_13ProcessRecordE(record);
  if (record.exited) return 0;
  if (standInRunning && record.process == standInId) return 1;
  record.exited = 1;
  record.exitCode = plat::kKilledExitCode;
  return 0;
}

int __wrap__ZN4plat11KillProcessERNS_13ProcessRecordE(plat::ProcessRecord& record) {
  if (!IsStandIn(record)) return __real__ZN4plat11KillProcessERNS_13ProcessRecordE(record);
  if (!__wrap__ZN4plat18ProcessStillActiveERNS_13ProcessRecordE(record)) return 0;
  standInRunning = false;
  record.exited = 1;
  record.exitCode = plat::kKilledExitCode;
  return 1;
}

void __wrap__ZN4plat12CloseProcessERNS_13ProcessRecordE(plat::ProcessRecord& record) {
  if (!IsStandIn(record)) return __real__ZN4plat12CloseProcessERNS_13ProcessRecordE(record);
  record = plat::ProcessRecord{};
}

int __wrap__ZN4plat14LocalAddressesEPji(uint32_t* out, int max) {
  static std::vector<uint32_t> addresses;
  static bool read = false;
  if (!read) {
    addresses.resize(64);
    int count = __real__ZN4plat14LocalAddressesEPji(addresses.data(), 64);
    addresses.resize(static_cast<size_t>(std::max(count, 0)));
    read = true;
  }
  int count = std::min(max, static_cast<int>(addresses.size()));
  std::copy(addresses.begin(), addresses.begin() + count, out);
  return count;
}
}
