#include "support/seams.h"

#include "comm/comm.h"

std::atomic<uint32_t> fakeNow{0};
uint32_t FakeClock() { return fakeNow.load(); }

void NoSleep(unsigned) {}
int NoUser(char*, unsigned) { return 0; }
int PriorityAllowed(const plat::ProcessRecord&, bool) { return 1; }
int StartSelf(const char*, const char*, plat::ProcessRecord& record) {
  record = plat::CurrentProcessRecord();
  return 1;
}

ServerSystem OnFakeClock(ServerSystem system) {
  system.clock = FakeClock;
  system.renderer.now = FakeClock;
  return system;
}

ServerSystem PromptStart(ServerSystem system) {
  system.startDelay = [] { return 0; };
  return system;
}
