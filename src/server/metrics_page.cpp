// The server's side of the metrics endpoint: its start and stop, and the page,
// which reads the link's state machines from their atomics and the
// supervisor's published snapshot, so it never waits behind an event.
#include <chrono>
#include <cstdio>
#include <new>

#include "env/metrics.h"
#include "env/program.h"
#include "platform/listener.h"
#include "server/render_server.h"

void RenderServer::StartMetrics() {
  metrics::NoteStart(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  if (settings_.metrics.port == 0 || metricsEndpoint_ != nullptr) return;
  std::unique_ptr<MetricsEndpoint> endpoint(
      new (std::nothrow) MetricsEndpoint([this] { return MetricsPage(); }));
  if (endpoint == nullptr || !endpoint->Start(settings_.metrics.address, settings_.metrics.port)) {
    return;
  }
  metricsEndpoint_ = std::move(endpoint);
}

void RenderServer::StopMetrics() {
  if (metricsEndpoint_ == nullptr) return;
  metricsEndpoint_->Stop();
  metricsEndpoint_.reset();
}

std::string RenderServer::MetricsPage() {
  metrics::SetState(metrics::kRegistrationState, link_.RegistrationStateNow());
  metrics::SetState(metrics::kKeepAliveState, link_.KeepAliveStateNow());
  RendererSnapshot renderer = renderer_.Observe();
  metrics::SetState(metrics::kRendererState, renderer.state);
  // Jobs are numbered from 2 on: 1 stands for the time before the first.
  metrics::Set(metrics::kJobNumber, static_cast<int64_t>(renderer.job) - 1);
  metrics::Set(metrics::kFrame, renderer.frame);
  char version[16];
  std::snprintf(version, sizeof version, "%4.2f", kReleaseNumber);
  return metrics::RenderText(metrics::BuildInfo{version, plat::kSystemName}, TimerClockNow());
}
