// The manager's one address, for sending and for accepting: looked up at the
// start and again when registration starts over, through a scripted resolver
// on a fake clock, while the datagram loop runs on the fake library.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/name_refresh.h"
#include "platform/net.h"
#include "server/render_server.h"
#include "support/fake_comm.h"
#include "support/seams.h"
#include "support/server_fixture.h"
#include "support/until.h"

namespace {

constexpr uint32_t kOld = 0x0A000001;  // 10.0.0.1
constexpr uint32_t kNew = 0x0A000002;  // 10.0.0.2

// What the resolver answers, and whether it holds its answer back. Never
// destroyed: a lookup's thread may still be inside it at exit.
struct Resolver {
  std::mutex lock;
  std::condition_variable changed;
  bool silent = false;
  int found = 1;
  uint32_t answer = kOld;
  int calls = 0;
  int returned = 0;
};
Resolver& TheResolver() {
  static Resolver* resolver = new Resolver;
  return *resolver;
}
int ScriptedLookup(const char*, uint32_t* networkOrder) {
  Resolver& r = TheResolver();
  std::unique_lock<std::mutex> guard(r.lock);
  ++r.calls;
  r.changed.notify_all();
  r.changed.wait(guard, [&r] { return !r.silent; });
  ++r.returned;
  *networkOrder = plat::HostToNetwork32(r.answer);
  return r.found;
}

ServerSystem ScriptedSystem() {
  ServerSystem system = OnFakeClock(FakeCommSystem());
  system.nameLookup = ScriptedLookup;
  return system;
}

class ManagerAddressTest : public FakeCommServerTest {
 protected:
  ManagerAddressTest() : FakeCommServerTest(ScriptedSystem()) {}
  void SetUp() override {
    Script(false, 1, kOld);
    {
      Resolver& r = TheResolver();
      std::lock_guard<std::mutex> guard(r.lock);
      r.calls = r.returned = 0;
    }
    fakeNow = 100000;
    server_.TEST_Link().TEST_RegistrationTimer().Start();
    server_.TEST_Link().TEST_KeepAliveTimer().Start();
    InstallServer(ServerIni().Manager("manager.farm"));
    fake_->resolvedAddress = plat::HostToNetwork32(kOld);
    RunServer([this] { return SentTo("REGS", kOld) == 1; });
  }
  void TearDown() override {
    Script(false, 1, kOld);
    // No lookup thread of this test outlives it.
    StopServer([] {
      Until([] {
        Resolver& r = TheResolver();
        std::lock_guard<std::mutex> guard(r.lock);
        return r.returned == r.calls;
      });
    });
  }

  static void Script(bool silent, int found, uint32_t answer) {
    Resolver& r = TheResolver();
    std::lock_guard<std::mutex> guard(r.lock);
    r.silent = silent;
    r.found = found;
    r.answer = answer;
    r.changed.notify_all();
  }
  static int Lookups() {
    Resolver& r = TheResolver();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.calls;
  }
  static int LookupsReturned() {
    Resolver& r = TheResolver();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.returned;
  }


  // One packet, handled by the datagram thread before this returns; then
  // the loop has also gone round once more.
  void Deliver(const char* tag, uint32_t from) {
    Packet packet;
    BuildPacket(packet, tag, nullptr, 0, 0);
    fake_->QueueDatagram(std::vector<uint8_t>(packet.bytes, packet.bytes + kPacketSize), from);
    Until([this] { return fake_->AllDatagramsHandled(); });
  }

  // Lets the loop see the clock move: it has gone round once after this.
  void Advance(double seconds) {
    fakeNow += static_cast<uint32_t>(seconds * 1000.0);
    fake_->QueueDatagram({0x01}, kStrangerAddress);
    Until([this] { return fake_->AllDatagramsHandled(); });
  }

  int SentTo(const char* tag, uint32_t address) const {
    int n = 0;
    for (const FakeComm::Sent& sent : fake_->SentPackets()) {
      n += std::memcmp(sent.packet.bytes, tag, 4) == 0 && sent.address == address;
    }
    return n;
  }

  // A connection from address, as the library would hand it over.
  void Connect(uint32_t address) {
    ConnectionInfo info;
    info.user = &server_.TEST_Sessions();
    info.socket = 5;
    info.address = address;
    plat::DottedAddress(address, info.hostName);
    server_.TEST_Sessions().HandleSession(&info);
  }
};

TEST_F(ManagerAddressTest, AMovedNameIsFollowedForSendingAndAcceptingOnceRegistrationStartsOver) {
  const char* refused = "Connection attempt from unknown manager";
  Script(false, 1, kNew);
  // Until registration starts over, the address of the start holds.
  Deliver("PING", kNew);
  EXPECT_EQ(SentTo("AACK", kNew), 0);
  Deliver("PING", kOld);
  EXPECT_EQ(SentTo("AACK", kOld), 1);
  Connect(kNew);
  EXPECT_EQ(Count(refused), 1u);
  EXPECT_EQ(Lookups(), 0);

  Deliver("DOWN", kOld);
  Until([this] { return server_.TEST_Link().ManagerAddress() == kNew; });
  EXPECT_EQ(Count("The manager manager.farm is now at 10.0.0.2 (was 10.0.0.1)."), 1u);
  Advance(60.5);
  Until([this] { return SentTo("REGS", kNew) == 1; });
  Deliver("PING", kOld);
  EXPECT_EQ(SentTo("AACK", kOld), 1);
  Deliver("PING", kNew);
  EXPECT_EQ(SentTo("AACK", kNew), 1);
  Connect(kOld);
  EXPECT_EQ(Count(refused), 2u);
  Connect(kNew);
  EXPECT_EQ(Count(refused), 2u);
  EXPECT_EQ(Lookups(), 1);
  // Every send went to a numeric address, never to a name.
  for (const FakeComm::Sent& sent : fake_->SentPackets()) EXPECT_NE(sent.address, 0u);
}

// Its REGS retries are one round: only once they have run out is the name
// looked for anew, before the next REGS.
TEST_F(ManagerAddressTest, AManagerThatStopsAnsweringIsLookedForAnew) {
  Script(false, 1, kNew);
  while (Count("Manager Not Responding") == 0) {
    EXPECT_EQ(Lookups(), 0);
    Advance(10.0);
  }
  EXPECT_EQ(SentTo("REGS", kOld), 7);
  Until([this] { return server_.TEST_Link().ManagerAddress() == kNew; });
  Advance(30.5);
  Until([this] { return SentTo("REGS", kNew) == 1; });
  EXPECT_EQ(SentTo("REGS", kOld), 7);
}

TEST_F(ManagerAddressTest, AResolverThatDoesNotAnswerHoldsUpNothingAndIsToldOnce) {
  const char* silent = "The manager's name manager.farm was not resolved within 3 s; its "
                       "packets still go to 10.0.0.1.";
  Script(true, 1, kNew);
  Deliver("DOWN", kOld);
  Until([] { return Lookups() == 1; });
  for (int second = 1; second <= 10; ++second) {
    Advance(1.0);
    Deliver("PING", kOld);
    EXPECT_EQ(SentTo("AACK", kOld), second);
    EXPECT_EQ(Count(silent), second < 3 ? 0u : 1u) << second;
  }
  // A new round while the lookup still hangs starts no second one.
  Deliver("DOWN", kOld);
  Advance(10.0);
  EXPECT_EQ(Lookups(), 1);
  EXPECT_EQ(Count(silent), 1u);

  // An answer after the bound is not taken.
  Script(false, 1, kNew);
  Until([] { return LookupsReturned() == 1; });
  Advance(1.0);
  EXPECT_EQ(server_.TEST_Link().ManagerAddress(), kOld);

  // A failure after a success is told again.
  Script(false, 1, kOld);
  Deliver("DOWN", kOld);
  Until([] { return LookupsReturned() == 2; });
  Advance(1.0);
  Script(false, 0, kNew);
  Deliver("DOWN", kOld);
  Until([] { return LookupsReturned() == 3; });
  Advance(1.0);
  EXPECT_EQ(Count("The manager's name manager.farm did not resolve; its packets still go to "
                  "10.0.0.1."),
            1u);
  EXPECT_EQ(server_.TEST_Link().ManagerAddress(), kOld);
}

// A resolver that says it found the name but gives 0.0.0.0 has found
// nowhere to send to.
TEST_F(ManagerAddressTest, AnAnswerOfNoAddressKeepsTheLastOneWithAWarning) {
  Script(false, 1, 0);
  Deliver("DOWN", kOld);
  Until([] { return LookupsReturned() == 1; });
  Advance(1.0);
  EXPECT_EQ(server_.TEST_Link().ManagerAddress(), kOld);
  EXPECT_EQ(Count("The manager's name manager.farm did not resolve; its packets still go to "
                  "10.0.0.1."),
            1u);
  EXPECT_EQ(Count("is now at"), 0u);
  Advance(60.5);
  Until([this] { return SentTo("REGS", kOld) == 2; });
  EXPECT_EQ(SentTo("REGS", 0), 0);
}

// The system's resolver, as the lookup again uses it: a name or a dotted
// address answers, a name no one knows fails.
TEST(NameRefreshTest, TheSystemsResolverAnswersNamesAndFailsUnknownOnes) {
  struct Case {
    const char* name;
    NameRefresh::Outcome outcome;
  };
  const Case cases[] = {{"127.0.0.1", NameRefresh::kAnswered},
                        {"localhost", NameRefresh::kAnswered},
                        {"no-such-host.invalid", NameRefresh::kFailed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NameRefresh refresh(SystemNameLookup);
    ASSERT_TRUE(refresh.Start(c.name, 0));
    uint32_t address = 0;
    NameRefresh::Outcome outcome = NameRefresh::kPending;
    // Always "now" for the bound: the real resolver has its own time-outs.
    for (int i = 0; i < 30000 && outcome == NameRefresh::kPending; ++i) {
      outcome = refresh.Take(0, &address);
      if (outcome == NameRefresh::kPending) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(outcome, c.outcome);
    if (c.outcome == NameRefresh::kAnswered) {
      EXPECT_EQ(address, 0x7F000001u);
    }
  }
}

}  // namespace
