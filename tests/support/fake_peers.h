// The supervisor's peers as a test sees them: each packet kept with where it
// went, send results from a script, the recycles and withdrawals counted.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "renderer/renderer_supervisor.h"

class FakePeers : public RendererPeers {
 public:
  struct Sent {
    Packet packet;
    bool toManager;
    uint16_t remotePort;  // the renderer's
  };

  int ToManager(uint16_t tagIndex, const void* payload, uint16_t length, int32_t value) override;
  int ToRenderer(const ConnectionInfo& renderer, uint16_t tagIndex, const void* payload,
                 uint16_t length, int32_t value) override;
  void Withdraw() override;
  void Recycle(float seconds) override;
  bool ManagerGoingDown() override;

  // Script: results of the next sends, either way (then: 1).
  void QueueSendResults(std::vector<int> results);
  std::vector<Sent> SentPackets();
  // What went out since the first `from`: "AACK 7", "FRER 8 Kelvo rebooted"
  // for a frame result, "Kelvo: NEWF" for the renderer's.
  std::vector<std::string> Tags(size_t from = 0);
  size_t Count();
  std::vector<float> Recycles();
  int Withdrawals();

  bool goingDown = false;
  // What the server's recycle also does (it cancels the renderer).
  std::function<void()> onRecycle;

 private:
  int Record(const Packet& packet, bool toManager, uint16_t port);
  std::mutex lock_;
  std::vector<int> results_;
  std::vector<Sent> sent_;
  std::vector<float> recycles_;
  int withdrawals_ = 0;
};

// A system that names no socket's owner (as Wine): renderer tags count by
// their sender's address.
plat::PortOwner OwnersUnknown(uint32_t address, uint16_t port, const plat::ProcessRecord& tree);

// A renderer tag as the datagram loop hands it over: judged, and applied
// when it counts. Null when it counted, else why not.
PacketVerdict Deliver(RendererSupervisor& supervisor, uint16_t code, const ConnectionInfo& from);

// A renderer's endpoint as a receive leaves it.
ConnectionInfo RendererEndpoint(uint32_t address, uint16_t port);
// A job header whose job words are these.
JobHeader HeaderWithWords(const int32_t words[4]);
