#include "support/fake_peers.h"

#include <cstdio>

int FakePeers::Record(const Packet& packet, bool toManager, uint16_t port) {
  std::lock_guard<std::mutex> guard(lock_);
  int result = 1;
  if (!results_.empty()) {
    result = results_.front();
    results_.erase(results_.begin());
  }
  // A scripted 0 stands for a failed send: the packet is dropped, so Count and Tags do not show
  // it.
  if (result) sent_.push_back(Sent{packet, toManager, port});
  return result;
}

int FakePeers::ToManager(uint16_t tagIndex, const void* payload, uint16_t length,
                         int32_t value) {
  Packet packet;
  BuildPacket(packet, kManagerTags[tagIndex], payload, length, value);
  return Record(packet, true, 0);
}

int FakePeers::ToRenderer(const ConnectionInfo& renderer, uint16_t tagIndex, const void* payload,
                          uint16_t length, int32_t value) {
  Packet packet;
  BuildPacket(packet, kRendererTags[tagIndex], payload, length, value);
  return Record(packet, false, renderer.remotePort);
}

void FakePeers::Withdraw() {
  std::lock_guard<std::mutex> guard(lock_);
  ++withdrawals_;
}

void FakePeers::Recycle(float seconds) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    recycles_.push_back(seconds);
  }
  // The lock is released first because the callback may lead back into this object, where Record
  // or Withdraw would wait for a mutex their own thread holds.
  if (onRecycle) onRecycle();
}

bool FakePeers::ManagerGoingDown() { return goingDown; }

void FakePeers::QueueSendResults(std::vector<int> results) {
  std::lock_guard<std::mutex> guard(lock_);
  results_.insert(results_.end(), results.begin(), results.end());
}

std::vector<FakePeers::Sent> FakePeers::SentPackets() {
  std::lock_guard<std::mutex> guard(lock_);
  return sent_;
}

size_t FakePeers::Count() {
  std::lock_guard<std::mutex> guard(lock_);
  return sent_.size();
}

std::vector<std::string> FakePeers::Tags(size_t from) {
  std::vector<std::string> tags;
  // Working on a copy keeps the lock out of the formatting; a start at or past the end yields no
  // tags.
  std::vector<Sent> sent = SentPackets();
  for (size_t i = from; i < sent.size(); ++i) {
    const Packet& packet = sent[i].packet;
    std::string tag(reinterpret_cast<const char*>(packet.bytes), 4);
    if (!sent[i].toManager) {
      tags.push_back("Kelvo: " + tag);
    } else if (tag == "FRER" || tag == "FRCM") {
      // The frame number is the payload's first word and the text starts at byte 8; the word
      // between them is left out.
      const uint8_t* result = PacketPayload(packet);
      tags.push_back(tag + " " + std::to_string(static_cast<int32_t>(ReadU32(result))) + " " +
                     reinterpret_cast<const char*>(result + 8));
    } else {
      int32_t value = PacketValue(packet);
      tags.push_back(value != 0 ? tag + " " + std::to_string(value) : tag);
    }
  }
  return tags;
}

std::vector<float> FakePeers::Recycles() {
  std::lock_guard<std::mutex> guard(lock_);
  return recycles_;
}

int FakePeers::Withdrawals() {
  std::lock_guard<std::mutex> guard(lock_);
  return withdrawals_;
}

plat::PortOwner OwnersUnknown(uint32_t, uint16_t, const plat::ProcessRecord&) {
  return plat::PortOwner::kUnknown;
}

ConnectionInfo RendererEndpoint(uint32_t address, uint16_t port) {
  ConnectionInfo endpoint;
  endpoint.address = address;
  endpoint.remotePort = port;
  endpoint.udpSocket = 7;
  std::snprintf(endpoint.hostName, sizeof endpoint.hostName, "%u.%u.%u.%u", address >> 24,
                (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
  return endpoint;
}

JobHeader HeaderWithWords(const int32_t words[4]) {
  JobHeader header = {};
  // The four words land at bytes 12, 16, 20 and 24; the rest of the header stays zero.
  for (int i = 0; i < 4; ++i) WriteU32(header.bytes + 12 + 4 * i, static_cast<uint32_t>(words[i]));
  return header;
}

PacketVerdict Deliver(RendererSupervisor& supervisor, uint16_t code, const ConnectionInfo& from) {
  static const char* const kTags[] = {"KVUP", "KVDN", "KVRD", "KVFR", "KVER"};
  Packet packet;
  BuildPacket(packet, kTags[code - kCodeKvup], nullptr, 0, 0);
  return supervisor.OnRendererPacket(code, packet, from);
}
