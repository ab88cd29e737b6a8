// A supervisor on its own for the supervisor's tests: its peers, its metrics
// and its job files in a stand-in home, on the fake clock. Each launch
// starts the process the test gives it.
#pragma once

#include <cstdint>
#include <string>

#include "comm/packet.h"
#include "env/metrics.h"
#include "renderer/renderer_supervisor.h"
#include "renderer/stand_in_home.h"
#include "support/fake_peers.h"
#include "support/seams.h"

// What the next launch starts; a test that leaves one behind clears it.
extern plat::ProcessRecord nextRenderer;

struct Supervised {
  // sleep: the waits for a renderer to end; NoSleep costs no time.
  explicit Supervised(StandInHome& inHome,
                      decltype(RendererSystem::portOwner) owners = OwnersUnknown,
                      void (*sleep)(unsigned) = NoSleep);

  uint32_t Adopt(const std::string& name = "job.scn", bool archived = false);
  // A job whose renderer runs (the given process), announced from
  // announcedFrom when given.
  void Launch(const plat::ProcessRecord& renderer, const ConnectionInfo* announcedFrom = nullptr);
  static Packet Result(const char* tag, int32_t frame);

  StandInHome& home;
  FakePeers peers;
  RendererLimits limits;
  metrics::Registry registry;
  RendererSupervisor supervisor;
};
