/*
 * Checks the text a metrics registry renders, by cutting it into a map from series to value. The
 * tests change a registry through its counting, setting and observing calls, render it and compare
 * the map with literal names and values, often against a render taken just before the change. A
 * table of cases runs on one registry, so what earlier rows left behind stays, and the checks look
 * at differences or at the latest value. One test reads the raw text instead, since the map drops
 * the HELP and TYPE lines and the order.
 */
#include "env/metrics.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "server/render_server.h"

namespace {

// Fixed for the whole run, as is the tick below, so that two renders of one registry differ only
// by what was done to it in between.
const metrics::BuildInfo kBuild{"1.10", "linux"};
constexpr uint32_t kNow = 50000;

using Samples = std::map<std::string, std::string>;

// Keys hold the labels too, so kelvo_jobs_refused_total{reason="no_room"} is an entry of its own.
// A series that came twice would leave only its last value here, so doubled samples do not show in
// the map.
Samples Parse(const std::string& text) {
  Samples samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The last space parts series from value, so a space inside a label value would stay with the
    // series.
    size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

// Passes no scrape readings, so the families fed by them, such as kelvo_temp_free_bytes, have no
// sample in this map.
Samples Render(const metrics::Registry& registry) {
  return Parse(registry.RenderText(kBuild, kNow));
}

// Without a brace, find gives npos and the whole name comes back. A histogram's sample keeps its
// suffix: kelvo_frame_seconds_bucket{le="1"} gives kelvo_frame_seconds_bucket, not the declared
// family.
std::string FamilyOf(const std::string& series) { return series.substr(0, series.find('{')); }

// Letters, digits, underscore and colon, with no digit in front. The casts matter because the
// cctype functions are undefined for a negative char.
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
  metrics::Registry registry;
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
  // A counter added without a row here stops the test at once. Only the number of rows is
  // compared, so the new row must name the new counter.
  ASSERT_EQ(sizeof cases / sizeof cases[0], static_cast<size_t>(metrics::kCounterCount));
  for (const CounterCase& c : cases) {
    SCOPED_TRACE(c.series);
    Samples before = Render(registry);
    // The series must be there before it is first counted. This also keeps the map's operator[]
    // below from making an empty entry, on which stoull would throw.
    ASSERT_EQ(before.count(c.series), 1u);
    registry.Count(c.counter);
    // One from Count and 41 from Add make the 42 expected below; both ways of counting must reach
    // the same series.
    registry.Add(c.counter, 41);
    Samples after = Render(registry);
    EXPECT_EQ(std::stoull(after[c.series]), std::stoull(before[c.series]) + 42);
    EXPECT_EQ(registry.Read(c.counter), std::stoull(after[c.series]));
    // With the old value put back, the two maps are equal only if no other series moved, appeared
    // or went away.
    after[c.series] = before[c.series];
    EXPECT_EQ(after, before);
  }
}

// Every reading known, so that every family shows its samples.
metrics::ScrapeReadings KnownReadings() {
  metrics::ScrapeReadings readings;
  readings.tempFreeBytes = 5000000000;
  readings.rendererInstalled = 1;
  readings.processKnown = true;
  // Microseconds, rendered as seconds with six decimals: 2500001 becomes 2.500001.
  readings.process.cpuMicros = 2500001;
  readings.process.residentBytes = 12345678;
  readings.process.openFds = 9;
  readings.process.maxFds = 1024;
  readings.process.startUnixSeconds = 1700000001;
  return readings;
}

// The conventional process families, as the Prometheus clients name them.
const std::set<std::string> kProcessFamilies = {
    "process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
    "process_max_fds", "process_start_time_seconds"};

TEST(MetricsTest, EachFamilyIsDeclaredOnceBeforeItsSamples) {
  metrics::Registry registry;
  registry.NoteManagerHeard(kNow);
  registry.NoteStart(1700000000);
  // A family can be without a sample: the frame's peak memory is left out after a frame whose peak
  // is 0. The frame seen here therefore has a peak of 1 << 20 bytes.
  registry.ObserveFrame(3, 2, 1 << 20, 1700000100, true);
  std::istringstream lines(registry.RenderText(kBuild, kNow, KnownReadings()));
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
      // help still holds the name from the latest HELP line, so a TYPE for another family, or one
      // with no HELP before it, fails.
      EXPECT_EQ(third, help) << "TYPE without its HELP";
      std::string type;
      words >> type;
      EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << line;
      // Compares two truths, so it holds both ways: a counter must end in _total, and nothing else
      // may. The size test comes first, as size() - 6 would wrap for a shorter name; it also
      // refuses a bare _total.
      EXPECT_EQ(type == "counter", third.size() > 6 && third.substr(third.size() - 6) == "_total")
          << third;
      if (type == "histogram") {
        EXPECT_EQ(third.find("_total"), std::string::npos) << third;
      }
      types[third] = type;
      current = third;
      continue;
    }
    ++samples;
    std::string family = FamilyOf(first);
    EXPECT_TRUE(IsMetricName(family)) << line;
    EXPECT_TRUE(family.compare(0, 6, "kelvo_") == 0 || kProcessFamilies.count(family) == 1)
        << line;
    // A histogram is declared under its bare name but its samples carry _bucket, _sum or _count. A
    // sample before the first TYPE would look up an empty name here, adding an entry that also
    // upsets the size check at the end.
    if (types[current] == "histogram") {
      EXPECT_TRUE(family == current + "_bucket" || family == current + "_sum" ||
                  family == current + "_count")
          << "sample outside its histogram: " << line;
    } else {
      EXPECT_EQ(family, current) << "sample outside its family: " << line;
    }
  }
  // A TYPE must match the HELP before it, so equal sizes mean no family was given a HELP alone.
  EXPECT_EQ(types.size(), declared.size());
  EXPECT_GT(samples, types.size());
}

// A server's counts are its own: another registry does not see them.
TEST(MetricsTest, ARegistryCountsAloneOfAnother) {
  metrics::Registry registry;
  metrics::Registry other;
  registry.Count(metrics::kJobsReceived);
  registry.Set(metrics::kFrame, 3);
  registry.SetState(metrics::kRendererState, kRendererRendering);
  EXPECT_EQ(registry.Read(metrics::kJobsReceived), 1u);
  EXPECT_EQ(other.Read(metrics::kJobsReceived), 0u);
  // The frame gauge starts at -1 rather than 0, and the renderer state at idle.
  EXPECT_EQ(other.Read(metrics::kFrame), -1);
  EXPECT_EQ(other.ReadState(metrics::kRendererState), kRendererIdle);
  EXPECT_NE(Render(registry), Render(other));
}

struct StateCase {
  metrics::StateGauge gauge;
  uint16_t state;
  const char* family;
  const char* label;  // the series at 1, or null for none
};

// The server's own state numbers, so that a renumbering shows here.
TEST(MetricsTest, AStateGaugeShowsOneForTheCurrentStateAlone) {
  // One registry takes all the rows in turn, so the series of the state before must fall back to 0
  // when the next is set.
  metrics::Registry registry;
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
    registry.SetState(c.gauge, c.state);
    EXPECT_EQ(registry.ReadState(c.gauge), c.state);
    int ones = 0;
    for (const auto& sample : Render(registry)) {
      if (FamilyOf(sample.first) != c.family) continue;
      if (sample.second == "1") {
        ++ones;
        EXPECT_EQ(sample.first, std::string(c.family) + "{state=\"" + c.label + "\"}");
      } else {
        EXPECT_EQ(sample.second, "0");
      }
    }
    // A named state gives exactly one series at 1. Renderer state 6 has no label and gives none,
    // though ReadState still returns the 6.
    EXPECT_EQ(ones, c.label != nullptr ? 1 : 0);
  }
}

TEST(MetricsTest, GaugesSilenceAndBuildInfoReadAsSet) {
  metrics::Registry registry;
  registry.Set(metrics::kFrame, 17);
  registry.Set(metrics::kJobNumber, 4);
  // Read first, since the gauge's starting value is not taken for granted: 2 up and 1 down must
  // leave it one higher.
  int64_t open = registry.Read(metrics::kSessionsOpen);
  registry.Shift(metrics::kSessionsOpen, 2);
  registry.Shift(metrics::kSessionsOpen, -1);
  registry.NoteStart(1700000000);
  // Heard 4.4 s before now, across a wrap of the tick counter.
  registry.NoteManagerHeard(0xFFFFFA24u);
  // 0xFFFFFA24 lies 1500 below 2^32, so at tick 2900 the time gone by is 1500 + 2900 = 4400
  // milliseconds, shown as 4.400.
  Samples samples = Parse(registry.RenderText(kBuild, 2900));
  EXPECT_EQ(samples["kelvo_frame"], "17");
  EXPECT_EQ(samples["kelvo_job_number"], "4");
  EXPECT_EQ(samples["kelvo_sessions_open"], std::to_string(open + 1));
  EXPECT_EQ(samples["kelvo_start_time_seconds"], "1700000000");
  EXPECT_EQ(samples["kelvo_manager_last_heard_seconds"], "4.400");
  EXPECT_EQ(samples["kelvo_build_info{version=\"1.10\",system=\"linux\"}"], "1");
}

struct FrameCase {
  double wallSeconds;
  bool completed;
  const char* bucket;  // the lowest bucket it falls in, null for none
};

// The bounds include their own value (le); only completed frames count, and
// a time that is not one adds nothing.
TEST(MetricsTest, EachCompletedFrameFallsInTheBucketsFromItsBoundOn) {
  metrics::Registry registry;
  const FrameCase cases[] = {
      {0.25, true, "1"},          {1, true, "1"},
      {1.000001, true, "5"},      {29.9, true, "30"},
      {3600, true, "3600"},       {3600.5, true, "7200"},
      {14400, true, "14400"},     {14400.000001, true, "+Inf"},
      {90000, true, "+Inf"},      {12, false, nullptr},
      {-3, true, "1"},            {std::nan(""), true, nullptr},
  };
  // Must stay in rising order with +Inf last: the loop below takes all bounds after the frame's
  // own as reached.
  const char* bounds[] = {"1",   "5",    "15",   "30",   "60",   "120",   "300", "600",
                          "1200", "1800", "3600", "7200", "14400", "+Inf"};
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.wallSeconds);
    Samples before = Render(registry);
    registry.ObserveFrame(c.wallSeconds, 0, 0, 0, c.completed);
    Samples after = Render(registry);
    bool reached = false;
    for (const char* bound : bounds) {
      std::string series = std::string("kelvo_frame_seconds_bucket{le=\"") + bound + "\"}";
      // Buckets are cumulative, so once the frame's bound is met the flag stays set. A frame of
      // 29.9 s leaves 1, 5 and 15 as they were and adds one to 30 and to all bounds after it.
      reached = reached || (c.bucket != nullptr && std::string(c.bucket) == bound);
      ASSERT_EQ(after.count(series), 1u) << series;
      EXPECT_EQ(std::stoull(after[series]), std::stoull(before[series]) + (reached ? 1 : 0))
          << series;
    }
    const bool counted = c.bucket != nullptr;
    EXPECT_EQ(std::stoull(after["kelvo_frame_seconds_count"]),
              std::stoull(before["kelvo_frame_seconds_count"]) + (counted ? 1 : 0));
    EXPECT_EQ(after["kelvo_frame_seconds_count"], after["kelvo_frame_seconds_bucket{le=\"+Inf\"}"]);
    double added = std::stod(after["kelvo_frame_seconds_sum"]) -
                   std::stod(before["kelvo_frame_seconds_sum"]);
    // A wall time of -3 is counted, in the lowest bucket, yet adds nothing to the sum; a NaN and a
    // frame that was not completed are not counted at all. The sums come back from decimal text,
    // hence the tolerance.
    EXPECT_NEAR(added, counted && c.wallSeconds > 0 ? c.wallSeconds : 0, 1e-6);
  }
}

// cpuAdded is the rise expected in the running total, which differs from cpuSeconds for a negative
// time: -1 adds 0.
struct FrameEndCase {
  double cpuSeconds;
  uint64_t peakBytes;
  int64_t endUnixSeconds;
  bool completed;
  double cpuAdded;
};

// Processor time counts for frames in error too; the last frame's gauges
// are the last frame's, a peak the system did not give shows no sample.
TEST(MetricsTest, AFrameEndAddsItsProcessorTimeAndSetsTheLastFrameGauges) {
  metrics::Registry registry;
  const FrameEndCase cases[] = {
      {12.5, 3ull << 30, 1700000200, true, 12.5},
      {0.000001, 1 << 20, 1700000300, false, 0.000001},
      {-1, 0, 1700000400, true, 0},
      {7200.25, 6ull << 30, 1700000500, true, 7200.25},
  };
  for (const FrameEndCase& c : cases) {
    SCOPED_TRACE(c.cpuSeconds);
    Samples before = Render(registry);
    registry.ObserveFrame(1, c.cpuSeconds, c.peakBytes, c.endUnixSeconds, c.completed);
    Samples after = Render(registry);
    EXPECT_NEAR(std::stod(after["kelvo_renderer_cpu_seconds_total"]) -
                    std::stod(before["kelvo_renderer_cpu_seconds_total"]),
                c.cpuAdded, 1e-6);
    if (c.peakBytes != 0) {
      EXPECT_EQ(after["kelvo_frame_peak_memory_bytes"], std::to_string(c.peakBytes));
    } else {
      // Rows before this one set a peak, so a value left over from an earlier frame would be found
      // here.
      EXPECT_EQ(after.count("kelvo_frame_peak_memory_bytes"), 0u);
    }
    EXPECT_EQ(after["kelvo_last_frame_end_timestamp_seconds"], std::to_string(c.endUnixSeconds));
  }
  const uint64_t memories[] = {0, 1, 5ull << 30};
  for (uint64_t bytes : memories) {
    // Unlike the frame's peak, a renderer memory of 0 is shown as 0. The last value, 5368709120,
    // does not fit in 32 bits.
    registry.SetRendererMemory(bytes);
    EXPECT_EQ(Render(registry)["kelvo_renderer_memory_bytes"], std::to_string(bytes));
  }
}

struct ReadingCase {
  const char* series;
  const char* known;  // its value with KnownReadings
};

// A reading the system did not give shows no sample, not a zero.
TEST(MetricsTest, ScrapeReadingsShowAsReadAndUnknownOnesAreLeftOut) {
  metrics::Registry registry;
  const ReadingCase cases[] = {
      {"kelvo_temp_free_bytes", "5000000000"},
      {"kelvo_renderer_installed", "1"},
      {"process_cpu_seconds_total", "2.500001"},
      {"process_resident_memory_bytes", "12345678"},
      {"process_open_fds", "9"},
      {"process_max_fds", "1024"},
      {"process_start_time_seconds", "1700000001"},
  };
  Samples known = Parse(registry.RenderText(kBuild, kNow, KnownReadings()));
  Samples unknown = Render(registry);
  // The third render is of a process that is known while its figures are left at their defaults,
  // so that each figure's own absence can be seen.
  metrics::ScrapeReadings unset;
  unset.processKnown = true;
  Samples partly = Parse(registry.RenderText(kBuild, kNow, unset));
  for (const ReadingCase& c : cases) {
    SCOPED_TRACE(c.series);
    EXPECT_EQ(known[c.series], c.known);
    EXPECT_EQ(unknown.count(c.series), 0u);
  }
  // Known process, but none of its figures but the time.
  EXPECT_EQ(partly["process_cpu_seconds_total"], "0.000000");
  EXPECT_EQ(partly.count("process_max_fds"), 0u);
  EXPECT_EQ(partly.count("process_start_time_seconds"), 0u);
  metrics::ScrapeReadings missing = KnownReadings();
  // Not installed is a reading in its own right and shows as 0; only an unknown one has no sample.
  missing.rendererInstalled = 0;
  EXPECT_EQ(Parse(registry.RenderText(kBuild, kNow, missing))["kelvo_renderer_installed"], "0");
}

}  // namespace
