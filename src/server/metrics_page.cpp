// The server's side of the metrics endpoint: its start and stop, and the page,
// which reads the link's state machines from their atomics and the
// supervisor's published snapshot, so it never waits behind an event.
#include <chrono>
#include <cstdio>
#include <new>

#include "env/metrics.h"
#include "env/paths.h"
#include "env/program.h"
#include "platform/disk.h"
#include "platform/listener.h"
#include "platform/platform.h"
#include "server/render_server.h"

void RenderServer::StartMetrics() {
  metrics_.NoteStart(std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  if (settings_.metrics.port == 0 || metricsEndpoint_ != nullptr) return;
  std::unique_ptr<MetricsEndpoint> endpoint(
      new (std::nothrow) MetricsEndpoint([this] { return MetricsPage(); }, MetricsLimits(), system_.clock));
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

namespace {

// Read from the system at each scrape: a few calls, none that waits for the
// server.
metrics::ScrapeReadings ReadSystem() {
  metrics::ScrapeReadings readings;
  readings.process = plat::ProcessSelfUsage();
  readings.processKnown = true;
  if (paths == nullptr) return readings;
  char temp[kPathMax];
  uint64_t free = 0;
  // Before its first job the folder may not be there yet: its disk is the
  // Network folder's.
  if (std::snprintf(temp, sizeof temp, "%sTemp", paths->networkDir) < kPathMax &&
      (plat::FreeDiskBytes(temp, &free) || plat::FreeDiskBytes(paths->networkDir, &free))) {
    readings.tempFreeBytes = static_cast<int64_t>(free);
  }
  char renderer[kPathMax];
  RendererExecutablePath(paths->homeDir, renderer);
  readings.rendererInstalled = plat::IsStartableFile(renderer) ? 1 : 0;
  return readings;
}

}  // namespace

std::string RenderServer::MetricsPage() {
  metrics_.SetState(metrics::kRegistrationState, link_.RegistrationStateNow());
  metrics_.SetState(metrics::kKeepAliveState, link_.KeepAliveStateNow());
  RendererSnapshot renderer = renderer_.Observe();
  metrics_.SetState(metrics::kRendererState, renderer.state);
  metrics_.Set(metrics::kJobNumber, RendererSupervisor::ShownJob(renderer.job));
  metrics_.Set(metrics::kFrame, renderer.frame);
  char version[16];
  std::snprintf(version, sizeof version, "%4.2f", kReleaseNumber);
  return metrics_.RenderText(metrics::BuildInfo{version, plat::kSystemName}, system_.clock(),
                             ReadSystem());
}
