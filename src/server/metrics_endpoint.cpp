#include "server/metrics_endpoint.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <system_error>
#include <vector>

#include "comm/comm.h"
#include "env/log.h"
#include "env/metrics.h"
#include "link/log_throttle.h"
#include "platform/listener.h"
#include "platform/mutex.h"
#include "platform/net.h"
#include "platform/platform.h"

// poll, not select: a socket number past FD_SETSIZE must not overrun a set.
#define CPPHTTPLIB_USE_POLL
#include <httplib.h>

namespace {

const char kIndexPage[] =
    "<!DOCTYPE html>\n<html><head><title>Kelvo render server</title></head>\n"
    "<body><h1>Kelvo render server</h1>\n<p><a href=\"/metrics\">Metrics</a></p></body></html>\n";

// The listener looks up from its accept this often, for the throttled
// reports (their interval) and, where closing the socket does not wake it,
// for the stop.
constexpr int kListenerWakeMs = 1000;
constexpr int kStartWaitMs = 5000;

// Set while a connection is to be closed unserved: the task queue cannot
// hand the library's task its socket, so the task learns it from here.
thread_local bool refusing = false;

// A bounded pool: at most `workers` connections served at once and `waiting`
// queued; a connection past those is closed at once, on the listener's
// thread, instead of piling up.
class Workers : public httplib::TaskQueue {
 public:
  // With 4 workers and 16 waiting the limit is 20 connections, queued and running ones counted
  // together.
  Workers(int workers, int waiting, std::function<void()> idle)
      : limit_(static_cast<size_t>(workers + waiting)), idle_(std::move(idle)) {
    // Started in the body, once the lock, condition and queue that the threads use have been
    // built.
    for (int i = 0; i < workers; ++i) Spawn();
  }
  // The threads use this object's members, so they must be joined before those are destroyed.
  ~Workers() override { shutdown(); }

  // The library calls this from its accept loop when an idle interval passes without a connection.
  void on_idle() override { idle_(); }

  void enqueue(std::function<void()> task) override {
    {
      plat::MutexLock hold(lock_);
      // Without a single started thread nothing would ever take a task from the queue, so the
      // connection is refused instead.
      if (!stopping_ && held_ < limit_ && !threads_.empty()) {
        ++held_;
        queue_.push_back(std::move(task));
        changed_.NotifyOne();
        return;
      }
    }
    // Reached with the lock released, so closing a socket here does not hold up the workers.
    Refuse(task);
  }

  // The workers empty the queue before they exit, so queued sockets are closed too. A second call
  // finds no joinable thread and does nothing more.
  void shutdown() override {
    {
      plat::MutexLock hold(lock_);
      stopping_ = true;
      changed_.NotifyAll();
    }
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  // Runs the task on the calling thread with the flag up, which makes process_and_close_socket
  // close the socket without reading it. The flag must drop again, or this thread's next
  // connection would be refused as well.
  static void Refuse(const std::function<void()>& task) {
    refusing = true;
    task();
    refusing = false;
  }

  void Spawn() {
    // A failed start leaves a smaller pool; the connection limit stays as it was.
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      LogEvent(kEventWarning, "A thread of the metrics endpoint could not be started.");
    }
  }

  void Work() {
    for (;;) {
      std::function<void()> task;
      bool stopping = false;
      {
        plat::MutexLock hold(lock_);
        while (!stopping_ && queue_.empty()) changed_.Wait(lock_);
        // The wait ends with an empty queue only on a stop, so this is the worker's exit.
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
        // Copied under the lock, because the task runs after the lock is released.
        stopping = stopping_;
      }
      // Queued connections are closed unserved once the stop has come.
      if (stopping) {
        Refuse(task);
      } else {
        task();
      }
      plat::MutexLock hold(lock_);
      // Given back after the task has ended, not when it leaves the queue, so a connection being
      // served still counts towards the limit.
      --held_;
    }
  }

  const size_t limit_;
  const std::function<void()> idle_;
  std::vector<std::thread> threads_;
  plat::Mutex lock_;
  plat::CondVar changed_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(lock_);
  size_t held_ GUARDED_BY(lock_) = 0;
  bool stopping_ GUARDED_BY(lock_) = false;
};

// The page names no peer: neither stream tells an address.
class AnonymousStream : public httplib::Stream {
 public:
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
};

// The request's lines are read a byte at a time: a byte is no call of
// memcpy, which costs many times more.
void CopyOut(char* to, const char* from, size_t n) {
  if (n == 1) {
    *to = *from;
  } else {
    std::memcpy(to, from, n);
  }
}

// One connection's bytes, within its limits: at most requestBytes read, no
// wait longer than the read time-out, nothing past the connection's time,
// and nothing at all once the endpoint stops.
class BoundedStream : public AnonymousStream {
 public:
  BoundedStream(int32_t socket, const MetricsLimits& limits, const plat::WakeSignal* stop)
      : socket_(socket), limits_(limits), stop_(stop), started_(plat::TickCount()),
        left_(limits.requestBytes) {
    // A reader that takes nothing must not hold a send past the connection's time.
    plat::SetSendTimeout(socket_, limits.connectionMs);
  }

  bool is_readable() const override { return Wait(false) == plat::kWaitReady; }
  bool is_writable() const override { return Wait(true) == plat::kWaitReady; }

  ssize_t read(char* ptr, size_t size) override {
    if (taken_ == filled_ && !Fill()) return filled_ == 0 && closed_ ? 0 : -1;
    size_t n = filled_ - taken_ < size ? filled_ - taken_ : size;
    CopyOut(ptr, buffer_ + taken_, n);
    taken_ += n;
    return static_cast<ssize_t>(n);
  }

  // A send may take part of the data, so the loop goes on until all is sent. Each round waits
  // again, which applies the connection's time limit to slow readers.
  ssize_t write(const char* ptr, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      if (Wait(true) != plat::kWaitReady) return -1;
      int n = plat::SocketSend(socket_, ptr + sent, static_cast<int>(size - sent));
      if (n <= 0) return -1;
      sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  socket_t socket() const override { return static_cast<socket_t>(socket_); }

  bool Oversized() const { return oversized_; }
  bool OutOfTime() const { return outOfTime_; }

 private:
  // False when nothing more may or did come.
  bool Fill() {
    taken_ = filled_ = 0;
    // Flagged when more is asked for after the budget is spent; a request that fits it exactly is
    // not oversized.
    if (left_ <= 0) {
      oversized_ = true;
      return false;
    }
    if (Wait(false) != plat::kWaitReady) return false;
    // With a budget of 1500, a full first read of 1024 leaves room for 476 in the next.
    int room = left_ < static_cast<int>(sizeof buffer_) ? left_ : static_cast<int>(sizeof buffer_);
    int n = plat::SocketReceive(socket_, buffer_, room);
    if (n <= 0) {
      closed_ = n == 0;
      return false;
    }
    left_ -= n;
    filled_ = static_cast<size_t>(n);
    return true;
  }

  int Wait(bool forWrite) const {
    // The unsigned difference stays right when the tick counter wraps.
    int spent = static_cast<int>(plat::TickCount() - started_);
    int left = limits_.connectionMs - spent;
    if (left <= 0) {
      outOfTime_ = true;
      return plat::kWaitTimeout;
    }
    // A read waits for the shorter of its time-out and the time left: with 10000 ms per
    // connection, a 3000 ms read time-out and 8000 ms spent, it waits 2000. A write may use all
    // the time left.
    int wait = forWrite || left < limits_.readTimeoutMs ? left : limits_.readTimeoutMs;
    int result = forWrite ? plat::WaitWritable(socket_, stop_, wait)
                          : plat::WaitReadable(socket_, stop_, wait);
    if (result == plat::kWaitTimeout) outOfTime_ = true;
    return result;
  }

  const int32_t socket_;
  const MetricsLimits limits_;
  const plat::WakeSignal* const stop_;
  const uint32_t started_;
  int left_;
  char buffer_[1024];
  size_t filled_ = 0;
  size_t taken_ = 0;
  bool closed_ = false;
  bool oversized_ = false;
  // Mutable because the const readiness checks also go through Wait.
  mutable bool outOfTime_ = false;
};

// A connection's bytes held in memory, within the same request limit; what
// is written back is kept.
class MemoryStream : public AnonymousStream {
 public:
  MemoryStream(const std::string& bytes, int limit)
      : bytes_(bytes), readable_(std::min(bytes.size(), static_cast<size_t>(std::max(limit, 0)))) {}

  bool is_readable() const override { return taken_ < readable_; }
  bool is_writable() const override { return true; }

  // The library reads its lines a byte at a time: the common case is
  // decided first.
  ssize_t read(char* ptr, size_t size) override {
    if (taken_ < readable_) {
      size_t n = std::min(size, readable_ - taken_);
      CopyOut(ptr, bytes_.data() + taken_, n);
      taken_ += n;
      return static_cast<ssize_t>(n);
    }
    if (taken_ == bytes_.size()) return 0;
    oversized_ = true;
    return -1;
  }

  ssize_t write(const char* ptr, size_t size) override {
    written_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  socket_t socket() const override { return INVALID_SOCKET; }

  bool Oversized() const { return oversized_; }
  bool OutOfTime() const { return false; }
  std::string& Written() { return written_; }

 private:
  const std::string& bytes_;
  const size_t readable_;  // within the request limit
  size_t taken_ = 0;
  bool oversized_ = false;
  std::string written_;
};

}  // namespace

class MetricsEndpoint::Server : public httplib::Server {
 public:
  Server(Page page, const MetricsLimits& limits, ClockFunction clock)
      : page_(std::move(page)), limits_(limits), clock_(clock) {
    wakeOpen_ = plat::WakeOpen(stop_) == 1;
    new_task_queue = [this] {
      return new Workers(limits_.workers, limits_.waiting, [this] { FlushReports(false); });
    };
    set_socket_options([](socket_t s) { plat::PrepareListener(static_cast<int32_t>(s)); });
    set_idle_interval(0, kListenerWakeMs * 1000);
    set_payload_max_length(0);
    // Before any body is read: a method other than GET (and HEAD, its
    // header alone) is answered 404 at once.
    // Several ranges would give the page once each, in one answer: a short
    // request could ask for any multiple of it. They are refused.
    set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (req.ranges.size() > 1) {
        res.status = 416;
        return HandlerResponse::Handled;
      }
      if (req.method == "GET" || req.method == "HEAD") return HandlerResponse::Unhandled;
      res.status = 404;
      return HandlerResponse::Handled;
    });
    Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(page_(), metrics::kContentType);
    });
    Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kIndexPage, "text/html; charset=utf-8");
    });
  }
  ~Server() override {
    if (wakeOpen_) plat::WakeClose(stop_);
  }

  bool Usable() const { return wakeOpen_; }
  void EndConnections() {
    if (wakeOpen_) plat::WakeRaise(stop_);
  }
  void FlushReports(bool final) {
    uint32_t now = clock_();
    refused_.Flush(now, final);
    cut_.Flush(now, final);
  }

  std::string AnswerInMemory(const std::string& bytes) {
    MemoryStream stream(bytes, limits_.requestBytes);
    Handle(stream);
    return std::move(stream.Written());
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    int32_t socket = static_cast<int32_t>(sock);
    bool served = false;
    if (refusing) {
      if (refused_.Admit(clock_())) {
        LogEvent(kEventWarning, "Metrics endpoint busy: a connection was closed unserved.");
      }
    } else {
      served = Serve(socket);
    }
    plat::SocketShutdown(socket);
    plat::SocketClose(socket);
    return served;
  }

  bool Serve(int32_t socket) {
    BoundedStream stream(socket, limits_, &stop_);
    return Handle(stream);
  }

  // One request on a connection, whatever carries its bytes.
  template <class BoundStream>
  bool Handle(BoundStream& stream) {
    bool closed = true;
    // The endpoint reads no body, so it owes no "100 Continue": an
    // expectation is dropped and the answer goes out at once.
    bool served = process_request(stream, true, closed,
                                  [](httplib::Request& request) { request.headers.erase("Expect"); });
    if ((stream.Oversized() || stream.OutOfTime()) && cut_.Admit(clock_())) {
      if (stream.Oversized()) {
        LogEvent(kEventWarning, "Metrics request over %d bytes: the connection was closed.",
                 limits_.requestBytes);
      } else {
        LogEvent(kEventWarning, "Metrics request not whole in time: the connection was closed.");
      }
    }
    return served;
  }

  Page page_;
  const MetricsLimits limits_;
  const ClockFunction clock_;
  plat::WakeSignal stop_;
  bool wakeOpen_ = false;
  LogThrottle refused_{"Metrics endpoint busy", LogThrottle::kWarnings};
  LogThrottle cut_{"Metrics request cut", LogThrottle::kWarnings};
};

MetricsEndpoint::MetricsEndpoint(Page page, MetricsLimits limits, ClockFunction clock)
    : server_(new Server(std::move(page), limits, clock)) {}

// Stops first, since the accept thread uses server_ and a thread still joinable at destruction
// would end the process.
MetricsEndpoint::~MetricsEndpoint() { Stop(); }

int MetricsEndpoint::Start(const char* address, uint16_t port) {
  // A second call while the listener runs changes nothing and reports failure.
  if (listener_.joinable()) return 0;
  if (!server_->Usable()) {
    LogEvent(kEventError, "The metrics endpoint could not be set up.");
    return 0;
  }
  int bound = -1;
  // Port 0 lets the system choose; the port it chose is what gets logged and stored.
  if (port == 0) {
    bound = server_->bind_to_any_port(address, plat::kNumericAddressOnly);
  } else if (server_->bind_to_port(address, port, plat::kNumericAddressOnly)) {
    bound = port;
  }
  if (bound <= 0) {
    LogEvent(kEventError,
             "The metrics endpoint could not listen on %s port %u: the address must be one of "
             "this machine's, in numbers, and the port free.",
             address, static_cast<unsigned>(port));
    return 0;
  }
  try {
    // The call blocks until the server is stopped, hence a thread of its own.
    listener_ = std::thread([this] { server_->listen_after_bind(); });
  } catch (const std::system_error&) {
    LogEvent(kEventError, "The thread of the metrics endpoint could not be started.");
    return 0;
  }
  // The library's stop closes the listener only once the loop has begun.
  for (int waited = 0; !server_->is_running() && waited < kStartWaitMs; ++waited) plat::SleepMs(1);
  port_ = static_cast<uint16_t>(bound);
  LogEvent(kEventInfo, "Metrics endpoint listening on %s port %u.", address,
           static_cast<unsigned>(port_));
  return 1;
}

std::string MetricsEndpoint::Answer(const std::string& bytes) {
  return server_->AnswerInMemory(bytes);
}

void MetricsEndpoint::Stop() {
  if (!listener_.joinable()) return;
  // Raised before the join: the accept loop ends by joining the workers, and one waiting on a slow
  // client would otherwise hold it up until its time ran out.
  server_->EndConnections();
  server_->stop();
  listener_.join();
  // After the join no worker can add to the reports, so this flush is the last.
  server_->FlushReports(true);
  port_ = 0;
}

// Returns the HTTP status, or 0 when no response came. The body is filled for any status, a 404
// included, and left untouched on 0.
int FetchMetricsPage(const char* host, uint16_t port, const char* path, int timeoutMs,
                     std::string* body) {
  httplib::Client client(host, port);
  // 2500 ms becomes 2 s and 500000 microseconds. Connecting, reading and writing get this limit
  // separately, so the whole call can take longer than timeoutMs.
  time_t seconds = timeoutMs / 1000;
  time_t micros = (timeoutMs % 1000) * 1000;
  client.set_connection_timeout(seconds, micros);
  client.set_read_timeout(seconds, micros);
  client.set_write_timeout(seconds, micros);
  httplib::Result result = client.Get(path);
  if (!result) return 0;
  if (body != nullptr) *body = result->body;
  return result->status;
}
