#include "env/metrics.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "server/render_server.h"

namespace {

const metrics::BuildInfo kBuild{"1.10", "linux"};
constexpr uint32_t kNow = 50000;

using Samples = std::map<std::string, std::string>;

Samples Parse(const std::string& text) {
  Samples samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

Samples Render() { return Parse(metrics::RenderText(kBuild, kNow)); }

std::string FamilyOf(const std::string& series) { return series.substr(0, series.find('{')); }

bool IsMetricName(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':') return false;
  }
  return true;
}

struct CounterCase {
  metrics::Counter counter;
  const char* series;
};

// The names are what dashboards and alerts are written against.
TEST(MetricsTest, EachCounterRisesInItsOwnSeriesAlone) {
  const CounterCase cases[] = {
      {metrics::kJobsReceived, "kelvo_jobs_received_total"},
      {metrics::kJobsRefusedBadName, "kelvo_jobs_refused_total{reason=\"bad_name\"}"},
      {metrics::kJobsRefusedPathTooLong, "kelvo_jobs_refused_total{reason=\"path_too_long\"}"},
      {metrics::kJobsRefusedArchiveOnJobFile,
       "kelvo_jobs_refused_total{reason=\"archive_on_job_file\"}"},
      {metrics::kJobsRefusedNoRoom, "kelvo_jobs_refused_total{reason=\"no_room\"}"},
      {metrics::kJobsRefusedWriteFailed, "kelvo_jobs_refused_total{reason=\"write_failed\"}"},
      {metrics::kJobsRefusedIncomplete, "kelvo_jobs_refused_total{reason=\"incomplete\"}"},
      {metrics::kJobsRefusedShuttingDown, "kelvo_jobs_refused_total{reason=\"shutting_down\"}"},
      {metrics::kJobsRefusedNoMemory, "kelvo_jobs_refused_total{reason=\"no_memory\"}"},
      {metrics::kJobBytesReceived, "kelvo_job_bytes_received_total"},
      {metrics::kRendererLaunches, "kelvo_renderer_launches_total"},
      {metrics::kRendererFailedStarts, "kelvo_renderer_failed_starts_total"},
      {metrics::kRenderersEndedByForce, "kelvo_renderers_ended_by_force_total"},
      {metrics::kFramesCompleted, "kelvo_frames_completed_total"},
      {metrics::kFramesInError, "kelvo_frames_in_error_total"},
      {metrics::kResultsResent, "kelvo_results_resent_total"},
      {metrics::kResultsGivenUp, "kelvo_results_given_up_total"},
      {metrics::kFramesLost, "kelvo_frames_lost_total"},
      {metrics::kDatagramsDroppedDamaged, "kelvo_datagrams_dropped_total{reason=\"damaged\"}"},
      {metrics::kDatagramsDroppedNotManager,
       "kelvo_datagrams_dropped_total{reason=\"not_manager\"}"},
      {metrics::kDatagramsDroppedNotThisMachine,
       "kelvo_datagrams_dropped_total{reason=\"not_this_machine\"}"},
      {metrics::kDatagramsDroppedImpostor, "kelvo_datagrams_dropped_total{reason=\"impostor\"}"},
      {metrics::kDatagramsDroppedNoFrameOutstanding,
       "kelvo_datagrams_dropped_total{reason=\"no_frame_outstanding\"}"},
      {metrics::kDatagramsDroppedWrongSize,
       "kelvo_datagrams_dropped_total{reason=\"wrong_size\"}"},
      {metrics::kDatagramsDroppedNotJudged,
       "kelvo_datagrams_dropped_total{reason=\"not_judged\"}"},
      {metrics::kConnectionsRefusedStranger,
       "kelvo_connections_refused_total{reason=\"not_manager\"}"},
      {metrics::kConnectionsRefusedTooMany,
       "kelvo_connections_refused_total{reason=\"too_many_sessions\"}"},
      {metrics::kArchiveCommandsRun, "kelvo_archive_commands_total"},
      {metrics::kArchiveCommandsFailed, "kelvo_archive_commands_failed_total"},
  };
  ASSERT_EQ(sizeof cases / sizeof cases[0], static_cast<size_t>(metrics::kCounterCount));
  for (const CounterCase& c : cases) {
    SCOPED_TRACE(c.series);
    Samples before = Render();
    ASSERT_EQ(before.count(c.series), 1u);
    metrics::Count(c.counter);
    metrics::Add(c.counter, 41);
    Samples after = Render();
    EXPECT_EQ(std::stoull(after[c.series]), std::stoull(before[c.series]) + 42);
    EXPECT_EQ(metrics::Read(c.counter), std::stoull(after[c.series]));
    after[c.series] = before[c.series];
    EXPECT_EQ(after, before);
  }
}

TEST(MetricsTest, EachFamilyIsDeclaredOnceBeforeItsSamples) {
  metrics::NoteManagerHeard(kNow);
  metrics::NoteStart(1700000000);
  std::istringstream lines(metrics::RenderText(kBuild, kNow));
  std::string line;
  std::set<std::string> declared;
  std::map<std::string, std::string> types;
  std::string help;
  std::string current;
  size_t samples = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, second, third;
    words >> first >> second >> third;
    if (first == "#" && second == "HELP") {
      EXPECT_TRUE(declared.insert(third).second) << third << " declared twice";
      help = third;
      continue;
    }
    if (first == "#" && second == "TYPE") {
      EXPECT_EQ(third, help) << "TYPE without its HELP";
      std::string type;
      words >> type;
      EXPECT_TRUE(type == "counter" || type == "gauge") << line;
      EXPECT_EQ(type == "counter", third.size() > 6 && third.substr(third.size() - 6) == "_total")
          << third;
      types[third] = type;
      current = third;
      continue;
    }
    ++samples;
    std::string family = FamilyOf(first);
    EXPECT_TRUE(IsMetricName(family)) << line;
    EXPECT_EQ(family.compare(0, 6, "kelvo_"), 0) << line;
    EXPECT_EQ(family, current) << "sample outside its family: " << line;
  }
  EXPECT_EQ(types.size(), declared.size());
  EXPECT_GT(samples, types.size());
}

struct StateCase {
  metrics::StateGauge gauge;
  uint16_t state;
  const char* family;
  const char* label;  // the series at 1, or null for none
};

// The server's own state numbers, so that a renumbering shows here.
TEST(MetricsTest, AStateGaugeShowsOneForTheCurrentStateAlone) {
  const StateCase cases[] = {
      {metrics::kRegistrationState, kUnregistered, "kelvo_registration_state", "unregistered"},
      {metrics::kRegistrationState, kRegistering, "kelvo_registration_state", "registering"},
      {metrics::kRegistrationState, kNotResponding, "kelvo_registration_state", "not_responding"},
      {metrics::kRegistrationState, kRegistered, "kelvo_registration_state", "registered"},
      {metrics::kRegistrationState, kRegisterFailed, "kelvo_registration_state", "register_failed"},
      {metrics::kRegistrationState, kWithdrawn, "kelvo_registration_state", "withdrawn"},
      {metrics::kKeepAliveState, kWatching, "kelvo_keepalive_state", "watching"},
      {metrics::kKeepAliveState, kPinging, "kelvo_keepalive_state", "pinging"},
      {metrics::kKeepAliveState, kKeepAliveOff, "kelvo_keepalive_state", "off"},
      {metrics::kKeepAliveState, kInSession, "kelvo_keepalive_state", "in_session"},
      {metrics::kRendererState, kRendererIdle, "kelvo_renderer_state", "idle"},
      {metrics::kRendererState, kRendererLoading, "kelvo_renderer_state", "loading"},
      {metrics::kRendererState, kRendererReady, "kelvo_renderer_state", "ready"},
      {metrics::kRendererState, kRendererRendering, "kelvo_renderer_state", "rendering"},
      {metrics::kRendererState, kRendererCompleteSent, "kelvo_renderer_state", "complete_sent"},
      {metrics::kRendererState, kRendererErrorSent, "kelvo_renderer_state", "error_sent"},
      {metrics::kRendererState, kRendererUserSession, "kelvo_renderer_state", "user_session"},
      {metrics::kRendererState, 6, "kelvo_renderer_state", nullptr},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + std::to_string(c.state));
    metrics::SetState(c.gauge, c.state);
    EXPECT_EQ(metrics::ReadState(c.gauge), c.state);
    int ones = 0;
    for (const auto& sample : Render()) {
      if (FamilyOf(sample.first) != c.family) continue;
      if (sample.second == "1") {
        ++ones;
        EXPECT_EQ(sample.first, std::string(c.family) + "{state=\"" + c.label + "\"}");
      } else {
        EXPECT_EQ(sample.second, "0");
      }
    }
    EXPECT_EQ(ones, c.label != nullptr ? 1 : 0);
  }
}

TEST(MetricsTest, GaugesSilenceAndBuildInfoReadAsSet) {
  metrics::Set(metrics::kFrame, 17);
  metrics::Set(metrics::kJobNumber, 4);
  int64_t open = metrics::Read(metrics::kSessionsOpen);
  metrics::Shift(metrics::kSessionsOpen, 2);
  metrics::Shift(metrics::kSessionsOpen, -1);
  metrics::NoteStart(1700000000);
  // Heard 4.4 s before now, across a wrap of the tick counter.
  metrics::NoteManagerHeard(0xFFFFFA24u);
  Samples samples = Parse(metrics::RenderText(kBuild, 2900));
  EXPECT_EQ(samples["kelvo_frame"], "17");
  EXPECT_EQ(samples["kelvo_job_number"], "4");
  EXPECT_EQ(samples["kelvo_sessions_open"], std::to_string(open + 1));
  EXPECT_EQ(samples["kelvo_start_time_seconds"], "1700000000");
  EXPECT_EQ(samples["kelvo_manager_last_heard_seconds"], "4.400");
  EXPECT_EQ(samples["kelvo_build_info{version=\"1.10\",system=\"linux\"}"], "1");
}

}  // namespace
