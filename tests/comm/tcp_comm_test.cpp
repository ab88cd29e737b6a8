/*
 * Tests the TCP side of the communication object over real loopback connections. TcpCommTest runs
 * Serve on its own thread and watches the sessions through a SessionProbe, which counts them and
 * runs a body chosen by the test. ReceiveTest does without Serve and builds one connected pair, so
 * that Receive can be tested on its own. Waits on other threads are bounded, mostly to ten
 * seconds, so that a stall shows up as a failed check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm_fixture.h"

namespace {

using std::chrono::seconds;

// What the sessions of one serve loop saw; the callback finds it in user.
struct SessionProbe {
  // Guards started, finished and seen. body has no guard: a test sets it before serving begins,
  // and the sessions only read it.
  std::mutex lock;
  std::condition_variable changed;
  int started = 0;
  int finished = 0;
  std::vector<ConnectionInfo> seen;
  std::function<void(ConnectionInfo*)> body;

  static void Callback(ConnectionInfo* info) {
    auto* probe = static_cast<SessionProbe*>(info->user);
    {
      std::lock_guard<std::mutex> guard(probe->lock);
      // Stores a copy, so the test can look at the connection's data after the session has ended.
      probe->seen.push_back(*info);
      ++probe->started;
    }
    probe->changed.notify_all();
    // Called without the lock, so that sessions can overlap and a body may itself call
    // WaitStarted.
    if (probe->body) probe->body(info);
    {
      std::lock_guard<std::mutex> guard(probe->lock);
      ++probe->finished;
    }
    probe->changed.notify_all();
  }

  bool WaitStarted(int count) {
    std::unique_lock<std::mutex> guard(lock);
    // False after ten seconds without enough sessions. Testing the count first means a session
    // that started before the call is not missed.
    return changed.wait_for(guard, seconds(10), [&] { return started >= count; });
  }
  int Finished() {
    std::lock_guard<std::mutex> guard(lock);
    return finished;
  }
};

class TcpCommTest : public CommTest {
 protected:
  // The order matters: the stop lets Serve return, and the wait keeps comm and probe alive until
  // its thread is done with them. serving is not valid when nothing was served or a test has
  // already taken the result. The base class stops the server again, which does no harm.
  void TearDown() override {
    comm->StopServer();
    if (serving.valid()) serving.wait();
    for (int32_t client : clients) plat::SocketClose(client);
    CommTest::TearDown();
  }

  // Returns before the port is listening, which is why Connect retries. The port is set first
  // because the new thread reads it.
  void StartServing() {
    port = FreeTcpPort();
    serving = std::async(std::launch::async,
                         [this] { return comm->Serve(port, SessionProbe::Callback, &probe); });
  }

  // A client connection; retried while the serve loop starts to listen.
  int32_t Connect() {
    auto start = std::chrono::steady_clock::now();
    while (SecondsSince(start) < 10.0) {
      int32_t client = plat::TcpConnect(kLoopback, port);
      if (client != plat::kNoSocket) {
        clients.push_back(client);
        return client;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "could not connect";
    return plat::kNoSocket;
  }

  bool ServeReturnsWithin(int limit) {
    // Only looks at the state, so the result can still be fetched with get afterwards.
    return serving.wait_for(seconds(limit)) == std::future_status::ready;
  }

  SessionProbe probe;
  uint16_t port = 0;
  std::future<int> serving;
  std::vector<int32_t> clients;
};

TEST_F(TcpCommTest, CallbackGetsThePeerAndItsSocketIsClosedAfterwards) {
  probe.body = [this](ConnectionInfo* info) {
    char command[4];
    // Without the full command there is no answer, and the client's check for "PONG" fails.
    if (comm->Receive(info, command, 4, 5.0f) != 0) return;
    plat::SocketSend(info->socket, "PONG", 4);
  };
  StartServing();
  int32_t client = Connect();
  SendAll(client, "PING");
  EXPECT_EQ(ReceiveFor(client, 4, 5.0f), "PONG");
  // The library closes the connection once the callback has returned.
  EXPECT_TRUE(ClosedByPeer(client, 10.0f));
  ASSERT_TRUE(probe.WaitStarted(1));
  // Can be read without the lock: the only session stored its entry before WaitStarted saw it
  // counted, and no other connection adds one.
  ConnectionInfo seen = probe.seen[0];
  EXPECT_EQ(seen.user, &probe);
  EXPECT_NE(seen.socket, plat::kNoSocket);
  EXPECT_EQ(seen.address, kLoopback);
  EXPECT_STREQ(seen.hostName, "127.0.0.1");
}

TEST_F(TcpCommTest, EachConnectionRunsOnItsOwnThread) {
  // Each session waits for the other: one thread for both would stall.
  std::atomic<int> overlapped{0};
  probe.body = [this, &overlapped](ConnectionInfo*) {
    // With one thread for both, the first session would time out uncounted and only the second
    // would see two starts, so overlapped would end at 1.
    if (probe.WaitStarted(2)) ++overlapped;
  };
  StartServing();
  Connect();
  Connect();
  ASSERT_TRUE(probe.WaitStarted(2));
  std::unique_lock<std::mutex> guard(probe.lock);
  // Each body raises overlapped before its session counts as finished, so the value is complete
  // once finished is 2.
  probe.changed.wait_for(guard, seconds(10), [&] { return probe.finished == 2; });
  EXPECT_EQ(overlapped.load(), 2);
}

TEST_F(TcpCommTest, StopServerEndsServeAndTheSessionsBlockedInAReceive) {
  struct Case {
    const char* name;
    std::function<void(TCPcomm*, ConnectionInfo*)> wait;
  };
  // Neither wait can end by itself in time: the plain receive has no limit and the library's limit
  // is 60 seconds, beyond the 10 allowed for Serve to return.
  const Case cases[] = {
      {"plain receive",
       [](TCPcomm*, ConnectionInfo* info) {
         char buffer[16];
         plat::SocketReceive(info->socket, buffer, sizeof buffer);
       }},
      {"library receive",
       [](TCPcomm* c, ConnectionInfo* info) {
         char buffer[16];
         c->Receive(info, buffer, sizeof buffer, 60.0f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stopped object makes the next Serve return at once, so each case needs a new one. The base
    // versions are named on purpose: the clients of earlier cases stay open until the test's own
    // TearDown.
    CommTest::TearDown();
    CommTest::SetUp();
    // Otherwise the count of the previous case would satisfy WaitStarted before the new session
    // exists.
    probe.started = probe.finished = 0;
    probe.body = [this, &c](ConnectionInfo* info) { c.wait(comm.get(), info); };
    StartServing();
    Connect();
    ASSERT_TRUE(probe.WaitStarted(1));
    EXPECT_EQ(comm->StopServer(), 0);
    ASSERT_TRUE(ServeReturnsWithin(10));
    EXPECT_EQ(serving.get(), 0);
    // Sessions are joined before Serve returns.
    EXPECT_EQ(probe.Finished(), 1);
  }
}

TEST_F(TcpCommTest, StopServerIsHarmlessBeforeServeAndMakesItReturnAtOnce) {
  // The stop is remembered: a Serve that begins later returns 0 without running a session.
  EXPECT_EQ(comm->StopServer(), 0);
  EXPECT_EQ(comm->StopServer(), 0);
  StartServing();
  ASSERT_TRUE(ServeReturnsWithin(10));
  EXPECT_EQ(serving.get(), 0);
  EXPECT_EQ(probe.Finished(), 0);
}

TEST_F(TcpCommTest, CloseReturnsOnlyAfterServeAndItsSessionsHaveEnded) {
  probe.body = [](ConnectionInfo* info) {
    char buffer[16];
    plat::SocketReceive(info->socket, buffer, sizeof buffer);
  };
  StartServing();
  Connect();
  ASSERT_TRUE(probe.WaitStarted(1));
  comm->StopServer();
  comm->Close();
  // Nothing waited for Serve between StopServer and this line, so a finished session shows that
  // Close did the waiting.
  EXPECT_EQ(probe.Finished(), 1);
  ASSERT_TRUE(ServeReturnsWithin(10));
}

TEST_F(TcpCommTest, ServeOnATakenPortFailsAtOnce) {
  int32_t taken = plat::TcpListen(0);
  ASSERT_NE(taken, plat::kNoSocket);
  port = plat::LocalPort(taken);
  // StartServing would pick a free port of its own, so Serve is launched here directly with the
  // taken one.
  serving = std::async(std::launch::async,
                       [this] { return comm->Serve(port, SessionProbe::Callback, &probe); });
  ASSERT_TRUE(ServeReturnsWithin(10));
  EXPECT_NE(serving.get(), 0);
  EXPECT_TRUE(Complained(0, std::to_string(port)));
  plat::SocketClose(taken);
}

// Provides a connected pair: link.socket is the accepted end that Receive reads, client the peer
// that sends.
class ReceiveTest : public CommTest {
 protected:
  void SetUp() override {
    CommTest::SetUp();
    // A failed ASSERT leaves only the base SetUp, so this one has to stop by itself.
    if (HasFatalFailure()) return;
    int32_t listener = plat::TcpListen(0);
    ASSERT_NE(listener, plat::kNoSocket);
    client = plat::TcpConnect(kLoopback, plat::LocalPort(listener));
    ASSERT_NE(client, plat::kNoSocket);
    // Waiting first keeps a connection that never arrives from blocking the accept for good.
    ASSERT_EQ(plat::WaitReadable(listener, nullptr, 10000), plat::kWaitReady);
    link.socket = plat::TcpAccept(listener, nullptr, nullptr);
    plat::SocketClose(listener);
    ASSERT_NE(link.socket, plat::kNoSocket);
  }
  void TearDown() override {
    plat::SocketClose(client);
    plat::SocketClose(link.socket);
    CommTest::TearDown();
  }

  int32_t client = plat::kNoSocket;
  ConnectionInfo link;
};

TEST_F(ReceiveTest, SucceedsOnlyWhenTheWholeLengthArrivesInTime) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // sent 50 ms apart
    bool closeAfter;
    bool succeeds;
    int complaintType;  // -1: none
  };
  // Each case asks for 8 bytes within 0.6 seconds. The pieces of 3, 2 and 3 bytes add up to 8
  // after about 100 ms; the partial cases stop at 3.
  const Case cases[] = {
      {"all at once", {"ABCDEFGH"}, false, true, -1},
      {"in pieces", {"ABC", "DE", "FGH"}, false, true, -1},
      {"more than asked", {"ABCDEFGHIJ"}, false, true, -1},
      {"partial then silence", {"ABC"}, false, false, 1},
      {"partial then close", {"ABC"}, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair and an empty complaint list for each case. The "IJ" left over from "more than
    // asked" would otherwise come first in the next one.
    TearDown();
    SetUp();
    std::thread peer([&] {
      for (const std::string& chunk : c.chunks) {
        SendAll(client, chunk);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // Shut down rather than closed, because TearDown still closes this socket.
      if (c.closeAfter) plat::SocketShutdown(client);
    });
    char buffer[8] = {};
    int result = comm->Receive(&link, buffer, 8, 0.6f);
    peer.join();
    EXPECT_EQ(result == 0, c.succeeds);
    if (c.succeeds) {
      EXPECT_EQ(std::string(buffer, 8), "ABCDEFGH");
    }
    if (c.complaintType < 0) {
      EXPECT_TRUE(Complaints().empty());
    } else {
      EXPECT_TRUE(Complained(c.complaintType, "3 of 8 bytes"));
    }
  }
}

TEST_F(ReceiveTest, FailureWithinATransferCountsTheWholeTransfer) {
  // The 3 bytes that arrive are added to those already done: 32000 + 3 gives the 32003 of 70000 in
  // the complaint, not 3 of 8.
  link.transferDone = 32000;
  link.transferSize = 70000;
  SendAll(client, "ABC");
  plat::SocketShutdown(client);
  char buffer[8];
  EXPECT_NE(comm->Receive(&link, buffer, 8, 5.0f), 0);
  EXPECT_TRUE(Complained(1, "closed after 32003 of 70000 bytes"));
}

TEST_F(ReceiveTest, LeavesWhatFollowsForTheNextReceive) {
  SendAll(client, "ABCDEFGHIJ");
  char buffer[8];
  ASSERT_EQ(comm->Receive(&link, buffer, 8, 5.0f), 0);
  // Gets "IJ" only if the first call read no further than its 8 bytes.
  ASSERT_EQ(comm->Receive(&link, buffer, 2, 5.0f), 0);
  EXPECT_EQ(std::string(buffer, 2), "IJ");
}

TEST_F(ReceiveTest, ClosedLinkFails) {
  // A fresh ConnectionInfo has no open socket. The complaint is of type 0, while a transfer that
  // breaks off gives type 1.
  ConnectionInfo none;
  char buffer[4];
  EXPECT_NE(comm->Receive(&none, buffer, 4, 0.1f), 0);
  EXPECT_TRUE(Complained(0, "not open"));
}

}  // namespace
