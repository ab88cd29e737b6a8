// The metrics endpoint on real sockets of 127.0.0.1, asked in raw HTTP.
#include "server/metrics_endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "env/metrics.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "support/log_capture.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
// Generous: a loaded machine, or Wine.
constexpr int kPatienceMs = 20000;
const char kPage[] = "kelvo_test 1\n";
// Asks for no close, and HTTP/1.1 keeps connections open by default. That ReadToClose sees an end
// at all is therefore the endpoint's own doing.
const char kScrape[] = "GET /metrics HTTP/1.1\r\nHost: node\r\n\r\n";

struct Reply {
  bool closed;  // the endpoint closed the connection within the patience
  std::string text;
};

// The patience covers the whole reply, not each read: left shrinks with every round. When it runs
// out, the text received so far is returned with closed still false.
Reply ReadToClose(int32_t socket) {
  Reply reply{false, std::string()};
  uint32_t start = plat::TickCount();
  char buffer[4096];
  for (;;) {
    int left = kPatienceMs - static_cast<int>(plat::TickCount() - start);
    if (left <= 0 || plat::WaitReadable(socket, nullptr, left) != plat::kWaitReady) return reply;
    int n = plat::SocketReceive(socket, buffer, sizeof buffer);
    // An orderly end (0) and an error such as a reset both count as closed; an endpoint that drops
    // a request without reading all of it may cause either.
    if (n <= 0) {
      reply.closed = true;
      return reply;
    }
    reply.text.append(buffer, static_cast<size_t>(n));
  }
}

// Sends nothing, so the endpoint has a connection to hold without a request on it.
int32_t Open(uint16_t port) { return plat::TcpConnect(kLoopback, port); }

// The result of the send is ignored on purpose: the endpoint may close before it has taken the
// whole request, and what counts is the reply.
Reply Ask(uint16_t port, const std::string& request) {
  int32_t socket = Open(port);
  if (socket == plat::kNoSocket) return Reply{false, "no connection"};
  plat::SocketSendAll(socket, request.data(), static_cast<int>(request.size()));
  Reply reply = ReadToClose(socket);
  plat::SocketClose(socket);
  return reply;
}

// Gives 0 for anything without a status line, an empty reply included. The prefix is 9 characters
// long, so "HTTP/1.1 404 Not Found" is read from "404" on, and atoi stops at the space.
int StatusOf(const Reply& reply) {
  if (reply.text.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return std::atoi(reply.text.c_str() + 9);
}

std::string BodyOf(const Reply& reply) {
  size_t end = reply.text.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.text.substr(end + 4);
}

class MetricsEndpointTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which is then read back for the clients. The page
  // function counts its calls, so a test can tell a request that was cut from one whose page was
  // made and then not delivered.
  void StartWith(const MetricsLimits& limits) {
    endpoint_.reset(new MetricsEndpoint(
        [this] {
          ++pages_;
          return std::string(kPage);
        },
        limits));
    ASSERT_EQ(endpoint_->Start("127.0.0.1", 0), 1);
    port_ = endpoint_->Port();
    ASSERT_NE(port_, 0);
  }

  // A scrape that may meet connections still held from before; false when
  // none was answered within the patience.
  bool ScrapedWithin() {
    uint32_t start = plat::TickCount();
    // Bounds when a new attempt may begin, not when the last one ends: an attempt started just
    // before the 20 seconds are over may wait another 20 in Ask.
    while (static_cast<int>(plat::TickCount() - start) < kPatienceMs) {
      if (StatusOf(Ask(port_, kScrape)) == 200) return true;
      plat::SleepMs(20);
    }
    return false;
  }

  // The endpoint is declared last and so destroyed first, while the log capture and the counter
  // that its page function uses are still there.
  LogCapture capture_;
  std::atomic<int> pages_{0};
  uint16_t port_ = 0;
  std::unique_ptr<MetricsEndpoint> endpoint_;
};

struct RouteCase {
  const char* request;
  int status;
  const char* bodyHas;  // or null
};

TEST_F(MetricsEndpointTest, OnlyMetricsAndItsIndexAreServed) {
  StartWith(MetricsLimits());
  const RouteCase cases[] = {
      {kScrape, 200, kPage},
      {"GET /metrics?ask=1 HTTP/1.0\r\n\r\n", 200, kPage},
      {"GET / HTTP/1.1\r\n\r\n", 200, "<a href=\"/metrics\">"},
      {"GET /other HTTP/1.1\r\n\r\n", 404, nullptr},
      {"GET /metrics/more HTTP/1.1\r\n\r\n", 404, nullptr},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 404, nullptr},
      {"POST /metrics HTTP/1.1\r\n\r\n", 404, nullptr},
      {"DELETE / HTTP/1.1\r\n\r\n", 404, nullptr},
      {"PUT /metrics HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n", 404, nullptr},
      {"not http at all\r\n\r\n", 400, nullptr},
      // No body is read, so no "100 Continue" is owed, and never to HTTP/1.0.
      {"GET /metrics HTTP/1.0\r\nExpect: 100-continue\r\n\r\n", 200, kPage},
      {"POST /metrics HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", 404, nullptr},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.request);
    Reply reply = Ask(port_, c.request);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(StatusOf(reply), c.status);
    if (c.bodyHas != nullptr) {
      EXPECT_NE(BodyOf(reply).find(c.bodyHas), std::string::npos);
    }
  }
  Reply scrape = Ask(port_, kScrape);
  EXPECT_NE(scrape.text.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos);
  Reply head = Ask(port_, "HEAD /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(StatusOf(head), 200);
  EXPECT_EQ(BodyOf(head), "");
  std::string fetched;
  EXPECT_EQ(FetchMetricsPage("127.0.0.1", port_, "/metrics", kPatienceMs, &fetched), 200);
  EXPECT_EQ(fetched, kPage);
}

TEST_F(MetricsEndpointTest, AnOversizedRequestIsCutAndTheNextIsServed) {
  MetricsLimits limits;
  // The request below comes to 16417 bytes: 23 for the request line, 10 for the header's name and
  // 16384 of filler.
  limits.requestBytes = 1024;
  StartWith(limits);
  int32_t socket = Open(port_);
  ASSERT_NE(socket, plat::kNoSocket);
  // One header line that never ends: no line end for the library to stop at.
  std::string request = "GET /metrics HTTP/1.1\r\nX-Filler: " + std::string(16384, 'a');
  plat::SocketSendAll(socket, request.data(), static_cast<int>(request.size()));
  Reply reply = ReadToClose(socket);
  plat::SocketClose(socket);
  EXPECT_TRUE(reply.closed);
  // Leaves open whether the endpoint sends an error or closes without a word; only a served page
  // would be wrong.
  EXPECT_NE(StatusOf(reply), 200);
  EXPECT_EQ(pages_.load(), 0);
  EXPECT_EQ(StatusOf(Ask(port_, kScrape)), 200);
  EXPECT_TRUE(capture_.Traced("Metrics request over 1024 bytes: the connection was closed."));
}

TEST_F(MetricsEndpointTest, ASilentClientHoldsNoOtherScrapeAndIsClosed) {
  MetricsLimits limits;
  limits.readTimeoutMs = 300;
  StartWith(limits);
  int32_t silent = Open(port_);
  ASSERT_NE(silent, plat::kNoSocket);
  // Asked while the silent connection is open: a client that says nothing must not keep the others
  // from being served.
  EXPECT_EQ(StatusOf(Ask(port_, kScrape)), 200);
  Reply reply = ReadToClose(silent);
  plat::SocketClose(silent);
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.text, "");
}

TEST_F(MetricsEndpointTest, ATrickleIsCutAtTheConnectionsTime) {
  MetricsLimits limits;
  limits.connectionMs = 500;
  StartWith(limits);
  int32_t socket = Open(port_);
  ASSERT_NE(socket, plat::kNoSocket);
  // A byte every 50 ms, each well within the read time-out, for up to the
  // patience: only the connection's time can end it.
  std::string request = std::string("GET /metrics HTTP/1.1\r\nX-Slow: ") + std::string(400, 'a');
  bool closed = false;
  // The request has 431 bytes, so at 50 ms each it would take over 21 seconds, against the 500 ms
  // that a connection is given.
  for (size_t sent = 0; sent < request.size() && !closed; ++sent) {
    plat::SocketSend(socket, request.data() + sent, 1);
    // The wait sets the pace and also watches for the end, since a closed connection becomes
    // readable. A byte that does arrive belongs to an answer and is not taken for the close.
    if (plat::WaitReadable(socket, nullptr, 50) == plat::kWaitReady) {
      char byte;
      closed = plat::SocketReceive(socket, &byte, 1) <= 0;
    }
  }
  plat::SocketClose(socket);
  EXPECT_TRUE(closed);
  EXPECT_EQ(pages_.load(), 0);
  EXPECT_TRUE(capture_.Traced("Metrics request not whole in time: the connection was closed."));
}

TEST_F(MetricsEndpointTest, ConnectionsPastTheCapAreClosedAtOnce) {
  MetricsLimits limits;
  limits.workers = 1;
  limits.waiting = 1;
  // Ten minutes, so that no time-out can free a place while the test runs and only the cap
  // decides.
  limits.readTimeoutMs = limits.connectionMs = 600000;
  StartWith(limits);
  // Accepted in turn: the first is served, the second waits, the third finds
  // no room.
  int32_t served = Open(port_);
  int32_t waiting = Open(port_);
  ASSERT_NE(served, plat::kNoSocket);
  ASSERT_NE(waiting, plat::kNoSocket);
  Reply third = Ask(port_, kScrape);
  EXPECT_TRUE(third.closed);
  EXPECT_EQ(third.text, "");
  EXPECT_TRUE(capture_.Traced("Metrics endpoint busy: a connection was closed unserved."));
  plat::SocketClose(served);
  plat::SocketClose(waiting);
  // The endpoint learns of the two closed sockets in its own time, so the first scrapes may still
  // be refused; hence the repeated attempts.
  EXPECT_TRUE(ScrapedWithin());
}

// Held connections would keep a stop waiting for their time (ten minutes).
TEST_F(MetricsEndpointTest, StopEndsTheConnectionsItHolds) {
  MetricsLimits limits;
  limits.workers = 1;
  limits.waiting = 1;
  limits.readTimeoutMs = limits.connectionMs = 600000;
  StartWith(limits);
  int32_t served = Open(port_);
  int32_t waiting = Open(port_);
  ASSERT_NE(served, plat::kNoSocket);
  ASSERT_NE(waiting, plat::kNoSocket);
  // The first is in a worker's hands once the cap refuses a third.
  EXPECT_TRUE(Ask(port_, kScrape).closed);
  endpoint_->Stop();
  EXPECT_EQ(endpoint_->Port(), 0);
  for (int32_t socket : {served, waiting}) {
    // Both must see the end: the connection being served and the one that no worker had taken up
    // yet.
    EXPECT_TRUE(ReadToClose(socket).closed);
    plat::SocketClose(socket);
  }
  // The fixture's port_ is a copy made at the start, so it still names the old port although
  // Port() now gives 0.
  EXPECT_EQ(plat::TcpConnect(kLoopback, port_), plat::kNoSocket);
}

TEST_F(MetricsEndpointTest, APortHeldByAnotherListenerOrAnAddressNotNumericIsRefused) {
  int32_t other = plat::TcpListen(0);
  ASSERT_NE(other, plat::kNoSocket);
  uint16_t taken = plat::LocalPort(other);
  // An endpoint of its own, because StartWith demands that the start succeeds.
  MetricsEndpoint endpoint([] { return std::string(kPage); });
  EXPECT_EQ(endpoint.Start("127.0.0.1", taken), 0);
  EXPECT_EQ(endpoint.Port(), 0);
  EXPECT_TRUE(capture_.Traced("The metrics endpoint could not listen on 127.0.0.1 port " +
                                std::to_string(taken) + ": the address must be"));
  // A documentation address, on no machine of ours; and a name, which would
  // have the start wait for a name server.
  EXPECT_EQ(endpoint.Start("192.0.2.1", 0), 0);
  EXPECT_EQ(endpoint.Start("localhost", 0), 0);
  plat::SocketClose(other);
}

}  // namespace
