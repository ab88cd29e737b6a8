// The HTTP endpoint that monitoring scrapes: GET /metrics gives the page,
// GET / a short page that links to it, anything else 404. Each connection
// takes one request and is closed; what a slow or hostile client can hold is
// bounded by the limits below, on threads of the endpoint's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "comm/comm.h"
#include "env/settings.h"

struct MetricsLimits {
  int workers = 2;           // connections served at once
  int waiting = 2;           // accepted connections that wait for a worker
  int requestBytes = 8192;   // the request line and headers together
  int readTimeoutMs = 2000;  // silence allowed within a request
  int connectionMs = 5000;   // one connection's whole life, request and answer
};

class MetricsEndpoint {
 public:
  // Gives the exposition text; called on the endpoint's threads.
  using Page = std::function<std::string()>;

  explicit MetricsEndpoint(Page page, MetricsLimits limits = MetricsLimits(),
                           ClockFunction clock = plat::TickCount);
  ~MetricsEndpoint();  // stops it
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // 1 once it listens on address (numeric, IPv4 or IPv6) and port (0: a
  // free one); 0, with the reason logged, when it cannot.
  int Start(const char* address, uint16_t port);
  // Ends the connections it serves and stops listening; harmless when it
  // does not run.
  void Stop();
  // The port it listens on; 0 when it does not.
  uint16_t Port() const { return port_; }
  // What the endpoint writes back to a connection that sends bytes and
  // then closes, handled as on a socket but in memory; empty when it closes
  // the connection unanswered. Needs no Start.
  std::string Answer(const std::string& bytes);

  class Server;

 private:
  std::unique_ptr<Server> server_;
  std::thread listener_;
  uint16_t port_ = 0;
};

// One GET of path from an endpoint, for the tools and the tests: the HTTP
// status with the body in body (may be null), or 0 when no answer came
// within timeoutMs for each step (connect, send, receive).
int FetchMetricsPage(const char* host, uint16_t port, const char* path, int timeoutMs,
                     std::string* body);
