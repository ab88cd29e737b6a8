/*
 * Scripts the server's communication layer in memory. A test installs a fake, and the server takes
 * it through the factory set in FakeCommSystem. Server threads then call the overridden methods
 * while the test queues datagrams or send results and reads back what was recorded. One mutex
 * guards the queues, records and flags, and one condition variable wakes the blocked receive and
 * serve calls. The last lookup's answer is kept outside the object, so it outlasts a fake that the
 * server has deleted.
 */
#include "support/fake_comm.h"

#include <chrono>
#include <condition_variable>
#include <cstring>

#include "platform/local_addresses.h"
#include "support/seams.h"

namespace {
FakeComm* pending = nullptr;
// Clearing the pointer passes ownership on: RemoveFakeComm then deletes null, which does nothing,
// and a second take without a new install gets null.
TCPcomm* TakePending(int) {
  FakeComm* comm = pending;
  pending = nullptr;
  return comm;
}

// A later lookup answers as the fake's start-up lookup last did, so that a
// recycle neither reaches a real resolver nor moves the manager.
std::atomic<int> lastResolveResult{1};
std::atomic<uint32_t> lastResolvedAddress{0};
int AsAtTheStart(const char*, uint32_t* networkOrder) {
  // The two lookups report success in opposite ways: GetHostAddress gives 0 for it, this one gives
  // 1.
  if (lastResolveResult.load() != 0) return 0;
  *networkOrder = lastResolvedAddress.load();
  return 1;
}
}  // namespace

FakeComm* InstallFakeComm() {
  pending = new FakeComm();
  // Back to failure, so an address resolved for an earlier fake is not given out before this one
  // has resolved its own.
  lastResolveResult = 1;
  return pending;
}

void RemoveFakeComm() {
  delete pending;
  pending = nullptr;
}

ServerSystem FakeCommSystem(const RendererSystem& renderer) {
  ServerSystem system = ServerSystem::WithRenderer(renderer);
  system.createComm = TakePending;
  system.nameLookup = AsAtTheStart;
  return PromptStart(system);
}

void FakeComm::Record(const std::string& call) {
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back(call);
}

FakeComm::~FakeComm() {
  if (destroyed != nullptr) ++*destroyed;
}

int FakeComm::Init(int) {
  Record("Init");
  return initResult;
}

void FakeComm::Close() { Record("Close"); }

int FakeComm::RegisterErrorHandler(CommErrorCallback callback) {
  Record("RegisterErrorHandler");
  errorHandler = callback;
  return 0;
}

int FakeComm::GetHostAddress(uint32_t* address, const char* name, const char*) {
  Record(std::string("GetHostAddress ") + name);
  if (whileResolving != nullptr) whileResolving();
  if (resolveResult == 0) *address = resolvedAddress;
  // Stored before the result, so a lookup on another thread that sees this success also finds its
  // address.
  lastResolvedAddress = resolvedAddress;
  lastResolveResult = resolveResult;
  return resolveResult;
}

int FakeComm::CreateUDPServer(ConnectionInfo* link, int) {
  if (beforeUdpServer != nullptr) beforeUdpServer();
  // Record takes the mutex itself, which is not recursive, so it has to come before the guard.
  Record("CreateUDPServer " + std::to_string(link->localPort));
  if (createResult != 0) return createResult;
  std::lock_guard<std::mutex> guard(lock_);
  udpOpen_ = true;
  link->udpSocket = 7;
  return 0;
}

int FakeComm::ReceiveUDP(ConnectionInfo* link, void* buffer, int length, int* received,
                         float seconds) {
  std::unique_lock<std::mutex> guard(lock_);
  // Coming back for more shows that the datagram from the previous call is done with. With two
  // queued, the first three calls note 0, 1 and 2; only the third matches the queued count in
  // AllDatagramsHandled.
  takenBeforeLastReceive_ = taken_;
  *received = 0;
  changed_.wait_for(guard, std::chrono::milliseconds(static_cast<int>(seconds * 1000)),
                    [this] { return !udpOpen_ || !datagrams_.empty(); });
  // Closing wins over datagrams still queued; a plain timeout returns 0 with nothing received.
  if (!udpOpen_) return 1;
  if (datagrams_.empty()) return 0;
  Datagram next = datagrams_.front();
  datagrams_.pop_front();
  ++taken_;
  int n = static_cast<int>(next.bytes.size()) < length ? static_cast<int>(next.bytes.size())
                                                       : length;
  std::memcpy(buffer, next.bytes.data(), static_cast<size_t>(n));
  *received = n;
  link->address = next.from;
  link->remotePort = next.port;
  // The address is in host order, top byte first: 0xC0000209 becomes 192.0.2.9.
  std::snprintf(link->hostName, sizeof link->hostName, "%u.%u.%u.%u", next.from >> 24,
                (next.from >> 16) & 0xFF, (next.from >> 8) & 0xFF, next.from & 0xFF);
  return 0;
}

int FakeComm::SendUDP(ConnectionInfo* link, const void* data, int length, int* sent,
                      float) {
  // Runs before the mutex is taken, so the callback may call this object's locking methods.
  if (duringSend && length == kPacketSize) {
    Packet packet;
    std::memcpy(packet.bytes, data, kPacketSize);
    duringSend(packet);
  }
  std::lock_guard<std::mutex> guard(lock_);
  ++sendCalls_;
  SendResult result{0, length};
  if (!sendResults_.empty()) {
    result = sendResults_.front();
    sendResults_.pop_front();
  }
  *sent = result.sent;
  // Only complete sends are kept: a scripted {0, 100} for 144 bytes raises the call count but
  // leaves no packet.
  if (result.result == 0 && result.sent == length) {
    Sent record;
    std::memcpy(record.packet.bytes, data, kPacketSize);
    record.address = link->address;
    record.hostName = link->hostName;
    record.remotePort = link->remotePort;
    record.udpSocket = link->udpSocket;
    sent_.push_back(record);
  }
  return result.result;
}

int FakeComm::Listen(uint16_t port) {
  Record("Listen " + std::to_string(port));
  return listenResult;
}

int FakeComm::Serve(uint16_t port, SessionCallback, void*) {
  Record("Serve " + std::to_string(port));
  std::unique_lock<std::mutex> guard(lock_);
  // The flag is never reset, so a stop that comes before this call is not missed.
  changed_.wait(guard, [this] { return stopped_; });
  return 0;
}

int FakeComm::Receive(ConnectionInfo*, void*, int, float) { return 1; }

int FakeComm::CloseUDPServer(ConnectionInfo* link) {
  Record("CloseUDPServer");
  std::lock_guard<std::mutex> guard(lock_);
  udpOpen_ = false;
  link->udpSocket = -1;
  changed_.notify_all();
  return 0;
}

int FakeComm::StopServer() {
  Record("StopServer");
  std::lock_guard<std::mutex> guard(lock_);
  stopped_ = true;
  changed_.notify_all();
  return 0;
}

void FakeComm::QueueSendResults(std::vector<SendResult> results) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const SendResult& r : results) sendResults_.push_back(r);
}

void FakeComm::QueueDatagram(const std::vector<uint8_t>& bytes, uint32_t fromAddress,
                             uint16_t fromPort) {
  std::lock_guard<std::mutex> guard(lock_);
  datagrams_.push_back(Datagram{bytes, fromAddress, fromPort});
  ++queued_;
  changed_.notify_all();
}

bool FakeComm::AllDatagramsHandled() {
  std::lock_guard<std::mutex> guard(lock_);
  // Also true while nothing has been queued (0 equals 0), so queue first and then wait for it.
  return takenBeforeLastReceive_ == queued_;
}

size_t FakeComm::PendingDatagrams() {
  std::lock_guard<std::mutex> guard(lock_);
  return datagrams_.size();
}

uint32_t ThisMachineAddress() {
  uint32_t found[64];
  int count = plat::LocalAddresses(found, 64);
  for (int i = 0; i < count; ++i) {
    if ((found[i] >> 24) != 127) return found[i];
  }
  return 0x7F000002;
}

std::vector<FakeComm::Sent> FakeComm::SentPackets() {
  std::lock_guard<std::mutex> guard(lock_);
  return sent_;
}

int FakeComm::SendCalls() {
  std::lock_guard<std::mutex> guard(lock_);
  return sendCalls_;
}

std::vector<std::string> FakeComm::Calls() {
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}
