/*
 * Runs the server's registration and keep-alive timers on a fake clock, with a fake communication
 * object, and compares the times of packets and warnings with expected lists. RunUntil moves the
 * clock, Step runs the timers once, and Collect turns new packets and log lines into timed events,
 * which Only filters and Series spells out. The tests set timer states directly between runs; time
 * carries over from one RunUntil to the next, so such a change takes effect at the clock of the
 * last step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "link/name_refresh.h"
#include "platform/net.h"
#include "server/render_server.h"
#include "support/fake_comm.h"
#include "support/log_capture.h"
#include "support/seams.h"
#include "support/server_fixture.h"

namespace {

int AtLoopback(const char*, uint32_t* networkOrder) {
  *networkOrder = plat::HostToNetwork32(0x7F000001);
  return 1;
}

struct Event {
  double at;  // seconds
  std::string what;
  // Exact comparison of the times works because they are multiples of half a second, which a
  // double holds and adds without rounding.
  bool operator==(const Event& other) const { return at == other.at && what == other.what; }
};

std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << e.what << "@" << e.at;
}

// Steps both machines as the datagram loop does on a quiet line, every half
// second of a fake clock, and notes each packet and warning with its time.
class RegistrationTest : public ::testing::Test {
 protected:
  RegistrationTest() {
    fakeNow = 0;
    ServerSystem system = OnFakeClock(ServerSystem::Real());
    system.nameLookup = AtLoopback;
    node_.reset(new FakeCommServer(system));
    server_ = &node_->server;
    fake_ = node_->fake;
    server_->TEST_Link().SetManagerAddress(0x7F000001);
  }
  ~RegistrationTest() override {
    node_.reset();
  }

  void At(double seconds) { fakeNow = static_cast<uint32_t>(seconds * 1000.0 + 0.5); }

  // While registered, only the keep-alive is stepped. Events are gathered after both timers, so
  // whatever one step causes carries the same time.
  void Step() {
    if (server_->TEST_Link().TEST_RegistrationTimer().state != kRegistered) server_->TEST_Link().TEST_RunRegistration();
    server_->TEST_Link().TEST_RunKeepAlive();
    Collect();
  }

  // Leaves now_ half a second past the end, so the next call repeats no step: after RunUntil(30)
  // it goes on at 30.5, while the clock still stands at 30.
  void RunUntil(double end) {
    for (; now_ <= end + 1e-9; now_ += 0.5) {
      At(now_);
      Step();
    }
  }

  // Takes only what came since the last call; the two indexes remember how much of each list was
  // seen. A packet is noted by its four-byte tag.
  void Collect() {
    std::vector<FakeComm::Sent> sent = fake_->SentPackets();
    for (; sentSeen_ < sent.size(); ++sentSeen_) {
      events_.push_back({now_, std::string(reinterpret_cast<char*>(sent[sentSeen_].packet.bytes), 4)});
    }
    std::vector<std::string> lines = capture_.DebugLines();
    for (; linesSeen_ < lines.size(); ++linesSeen_) {
      const std::string& line = lines[linesSeen_];
      for (const char* text : {"Manager Not Responding", "Error Registering to Manager",
                               "Manager is down.", "Recycling"}) {
        if (line.find(text) != std::string::npos) events_.push_back({now_, text});
      }
    }
  }

  std::vector<Event> Only(const std::string& what) const {
    std::vector<Event> picked;
    for (const Event& e : events_) {
      if (e.what == what) picked.push_back(e);
    }
    return picked;
  }

  static std::vector<Event> Series(const std::string& what, std::vector<double> times) {
    std::vector<Event> series;
    for (double t : times) series.push_back({t, what});
    return series;
  }

  LogCapture capture_;
  std::unique_ptr<FakeCommServer> node_;
  RenderServer* server_;
  FakeComm* fake_;  // owned by the server
  double now_ = 0;
  size_t sentSeen_ = 0, linesSeen_ = 0;
  std::vector<Event> events_;
};

TEST_F(RegistrationTest, SilentManagerGetsSevenRegsThenOneEveryThirtySeconds) {
  RunUntil(230);
  // The first REGS goes out at once and six retries follow, 20 seconds apart. The countdown of the
  // last one ends at 140, and from then on a REGS goes out every 30 seconds.
  EXPECT_EQ(Only("REGS"), Series("REGS", {0, 20, 40, 60, 80, 100, 120, 170, 200, 230}));
  EXPECT_EQ(Only("Manager Not Responding"), Series("Manager Not Responding", {140}));
  EXPECT_EQ(server_->TEST_Link().TEST_RegistrationTimer().state.load(), kNotResponding);
  EXPECT_STREQ(server_->TEST_Link().TEST_Endpoint().hostName, "localhost");
}

TEST_F(RegistrationTest, OneRetryGivesUpAfterTwiceTheTimeout) {
  server_->TEST_Settings().limits.ackRetries = 1;
  RunUntil(45);
  EXPECT_EQ(Only("REGS"), Series("REGS", {0, 20}));
  EXPECT_EQ(Only("Manager Not Responding"), Series("Manager Not Responding", {40}));
}

TEST_F(RegistrationTest, FailedSendsBackOffAndOnlyASecondFailureWarns) {
  // The sends at 0 and 180 seconds fail, and each failure puts the next try off by 180 seconds.
  // Once a send succeeds, the usual 20 seconds apply again.
  fake_->QueueSendResults({{1, 0}, {1, 0}});
  RunUntil(400);
  EXPECT_EQ(Only("Error Registering to Manager"),
            Series("Error Registering to Manager", {180}));
  // The third try, at 360 seconds, is the first to go out.
  EXPECT_EQ(Only("REGS"), Series("REGS", {360, 380, 400}));
  EXPECT_EQ(server_->TEST_Link().TEST_RegistrationTimer().state.load(), kRegistering);
}

TEST_F(RegistrationTest, OpenSessionHoldsTheCountdownAtMostForTheIdleLimitPerRegs) {
  RunUntil(30);
  // The session lasts from 30 to 75 seconds, less than the 60 it can hold the countdown, so the
  // REGS due at 40 stays out.
  server_->TEST_Link().TEST_KeepAliveTimer().state = kInSession;
  RunUntil(75);
  EXPECT_EQ(Only("REGS"), Series("REGS", {0, 20}));
  int16_t retriesLeft = server_->TEST_Link().TEST_RegistrationTimer().retries.load();
  // The session ends without EXIT: a fresh period, the same retries.
  server_->TEST_Link().TEST_ManagerHeardFrom();
  server_->TEST_Link().TEST_KeepAliveTimer().state = kKeepAliveOff;
  RunUntil(96);
  // The clock stood at 75 when the session ended: 75 + 20 = 95.
  EXPECT_EQ(Only("REGS").back(), (Event{95, "REGS"}));
  EXPECT_EQ(server_->TEST_Link().TEST_RegistrationTimer().retries.load(), retriesLeft - 1);
  // Sessions that stay open (from 96.5 s on) hold each countdown for 60 s,
  // then the REGS goes out and uses up a retry.
  server_->TEST_Link().TEST_KeepAliveTimer().state = kInSession;
  RunUntil(600);
  // The session opens at 96, and 96 + 60 held + 20 of countdown = 176; each further retry takes 80
  // seconds. The seventh REGS, at 416, is the last retry, its countdown ends at 496, and the
  // 30-second rhythm after that is not held.
  EXPECT_EQ(Only("REGS"), Series("REGS", {0, 20, 95, 176, 256, 336, 416, 526, 556, 586}));
  EXPECT_EQ(Only("Manager Not Responding"), Series("Manager Not Responding", {496}));
}

TEST_F(RegistrationTest, RegisteredAndWithdrawnAreNotStepped) {
  // Events add up over both rounds, so the second check covers the first as well. For kRegistered,
  // Step itself skips the registration timer; for kWithdrawn the timer runs and must send nothing.
  for (uint16_t state : {kRegistered, kWithdrawn}) {
    server_->TEST_Link().TEST_RegistrationTimer().state = state;
    RunUntil(now_ + 300);
    EXPECT_TRUE(Only("REGS").empty()) << state;
  }
}

TEST_F(RegistrationTest, SilentManagerIsProbedThenRecycled) {
  server_->TEST_Link().TEST_RegistrationTimer().state = kRegistered;
  server_->TEST_Link().TEST_ManagerHeardFrom();
  RunUntil(545);
  std::vector<double> pings;
  // Thirteen probes, from 30 to 390 seconds; at 420, where a fourteenth would fall, the manager is
  // given up instead.
  for (int i = 1; i <= 13; ++i) pings.push_back(30.0 * i);
  EXPECT_EQ(Only("PING"), Series("PING", pings));
  EXPECT_EQ(Only("Manager is down."), Series("Manager is down.", {420}));
  EXPECT_EQ(Only("Recycling"), Series("Recycling", {420}));
  EXPECT_EQ(server_->TEST_Link().TEST_KeepAliveTimer().state.load(), kKeepAliveOff);
  // The recycle's delay, then every acknowledgement time-out.
  EXPECT_EQ(Only("REGS"), Series("REGS", {480, 500, 520, 540}));
}

TEST_F(RegistrationTest, ManagerTrafficDuringProbingStopsTheCountdown) {
  server_->TEST_Link().TEST_RegistrationTimer().state = kRegistered;
  server_->TEST_Link().TEST_ManagerHeardFrom();
  RunUntil(100);
  EXPECT_EQ(server_->TEST_Link().TEST_KeepAliveTimer().state.load(), kPinging);
  // Heard from at 100 seconds, after probes at 30, 60 and 90: the silence is counted afresh, so
  // the next probe comes at 130, not 120.
  server_->TEST_Link().TEST_ManagerHeardFrom();
  RunUntil(129);
  EXPECT_EQ(Only("PING").size(), 3u);
  EXPECT_EQ(server_->TEST_Link().TEST_KeepAliveTimer().state.load(), kWatching);
  RunUntil(130);
  EXPECT_EQ(Only("PING").back(), (Event{130, "PING"}));
}

TEST_F(RegistrationTest, WithdrawnServerRegistersAgainAfterSilence) {
  // A withdrawn server sends no REGS of its own accord; it is the running keep-alive that finds
  // the manager down and recycles.
  server_->TEST_Link().TEST_RegistrationTimer().state = kWithdrawn;
  server_->TEST_Link().TEST_ManagerHeardFrom();
  RunUntil(481);
  EXPECT_EQ(Only("Manager is down."), Series("Manager is down.", {420}));
  EXPECT_EQ(Only("REGS"), Series("REGS", {480}));
}

TEST_F(RegistrationTest, RecycleAfterDownWaitsItsDelay) {
  server_->TEST_Link().TEST_RegistrationTimer().state = kRegistered;
  {
    // Makes the endpoint differ from the manager, to show what a recycle puts back: the address,
    // but not the port.
    server_->TEST_Link().TEST_EditEndpoint([](ConnectionInfo& e) { e.address = 0x7F000002; });
    server_->TEST_Link().TEST_EditEndpoint([](ConnectionInfo& e) { e.remotePort = 4444; });
  }
  server_->TEST_Link().Recycle(60.0f);
  {
    EXPECT_EQ(server_->TEST_Link().TEST_Endpoint().address, 0x7F000001u);
    EXPECT_EQ(server_->TEST_Link().TEST_Endpoint().remotePort, 4444);
    EXPECT_EQ(server_->TEST_Link().TEST_Endpoint().udpSocket, 7);
  }
  EXPECT_EQ(server_->TEST_Link().TEST_RegistrationTimer().retries.load(), 6);
  RunUntil(181);
  // The first REGS after the delay uses up a retry itself, so six retries give six packets, not
  // the seven of a fresh start.
  EXPECT_EQ(Only("REGS"), Series("REGS", {60, 80, 100, 120, 140, 160}));
  EXPECT_EQ(Only("Manager Not Responding"), Series("Manager Not Responding", {180}));
  EXPECT_EQ(server_->TEST_Link().TEST_KeepAliveTimer().state.load(), kKeepAliveOff);
}

// Only a change away from Registered is said: a recycle or withdrawal while
// registering again is not a second loss.
TEST_F(RegistrationTest, ARegistrationLostOrWithdrawnIsSaidOnceNamingTheManager) {
  const std::string lost = "Registration with the manager localhost (127.0.0.1) at port 1708 lost.";
  const std::string withdrawn =
      "Registration with the manager localhost (127.0.0.1) at port 1708 withdrawn.";
  struct Case {
    RegistrationState before;
    bool withdraw;  // else a recycle
    const std::string* said;
  };
  const Case cases[] = {
      {kRegistered, false, &lost},       {kRegistering, false, nullptr},
      {kNotResponding, false, nullptr},  {kRegistered, true, &withdrawn},
      {kWithdrawn, true, nullptr},       {kRegisterFailed, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    SCOPED_TRACE(c.withdraw);
    // The cases share one log, so each looks only at the lines added from here on.
    size_t from = capture_.DebugLines().size();
    server_->TEST_Link().TEST_RegistrationTimer().state = c.before;
    if (c.withdraw) {
      server_->TEST_Link().SendUnregister();
    } else {
      server_->TEST_Link().Recycle(60.0f);
    }
    std::vector<std::string> lines = capture_.DebugLines();
    std::vector<std::string> told;
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find("Registration with") != std::string::npos) told.push_back(lines[i]);
    }
    if (c.said == nullptr) {
      EXPECT_EQ(told, std::vector<std::string>{});
    } else {
      EXPECT_EQ(told, std::vector<std::string>{"SRV: " + *c.said + "\n"});
    }
  }
}

}  // namespace
