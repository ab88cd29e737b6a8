/*
 * Keeps the server's counters, gauges, states and frame-time histogram, and writes them as text in
 * the Prometheus exposition format. Methods such as Count, Set, SetState and ObserveFrame update
 * atomics without taking a lock; RenderText later loads them and walks constant tables for the
 * names, help and labels of counters, gauges and states. Readings that belong to the moment of the
 * scrape, such as free disk space and process usage, are not stored here but handed to RenderText
 * by its caller. Where a reading can be unknown, its family gets a header without a sample instead
 * of a misleading zero. Durations are summed as whole microseconds and turned back into seconds in
 * the text.
 */
#include "env/metrics.h"

#include <cmath>
#include <cstddef>
#include <cstdio>

namespace metrics {

// Names the text format and its version, so it has to change together with what RenderText writes.
const char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

namespace {

constexpr double kMicros = 1e6;

// Negative and undefined times add nothing.
uint64_t Micros(double seconds) {
  // Written as a negated comparison so that NaN, which compares false with everything, also ends
  // here.
  if (!(seconds > 0)) return 0;
  // The cap keeps the product at 1e18 at most, which fits a 64-bit integer; llround has no defined
  // result for a value beyond its range, and infinity is caught here too.
  if (seconds > 1e12) seconds = 1e12;
  return static_cast<uint64_t>(std::llround(seconds * kMicros));
}

// Integer division and remainder keep each microsecond exact however large the sum grows, where a
// double would start to round. The fraction is padded to six digits: 1500000 gives "1.500000" and
// 1234 gives "0.001234".
std::string Seconds(uint64_t micros) {
  char text[32];
  std::snprintf(text, sizeof text, "%llu.%06llu",
                static_cast<unsigned long long>(micros / 1000000),
                static_cast<unsigned long long>(micros % 1000000));
  return text;
}

// Rows in the order of their enum; a family's help stands on its first row.
// Label values are these constants only: none needs escaping.
struct CounterRow {
  Counter counter;
  const char* family;
  // Null on the later rows of a family, which tells RenderCounters not to write the header again.
  const char* help;
  const char* reason;  // null for a family without labels
};
// Rows of one family must stay next to each other, with the help on the first: the header is
// written once, where the help stands, and the format wants a family's samples in one group
// beneath it.
constexpr CounterRow kCounterRows[] = {
    {kJobsReceived, "kelvo_jobs_received_total", "Jobs that arrived whole and were stored.",
     nullptr},
    {kJobsRefusedBadName, "kelvo_jobs_refused_total", "Jobs refused, by reason.", "bad_name"},
    {kJobsRefusedPathTooLong, "kelvo_jobs_refused_total", nullptr, "path_too_long"},
    {kJobsRefusedArchiveOnJobFile, "kelvo_jobs_refused_total", nullptr, "archive_on_job_file"},
    {kJobsRefusedNoRoom, "kelvo_jobs_refused_total", nullptr, "no_room"},
    {kJobsRefusedWriteFailed, "kelvo_jobs_refused_total", nullptr, "write_failed"},
    {kJobsRefusedIncomplete, "kelvo_jobs_refused_total", nullptr, "incomplete"},
    {kJobsRefusedShuttingDown, "kelvo_jobs_refused_total", nullptr, "shutting_down"},
    {kJobsRefusedNoMemory, "kelvo_jobs_refused_total", nullptr, "no_memory"},
    {kJobBytesReceived, "kelvo_job_bytes_received_total",
     "Bytes of job files and archives taken from manager sessions.", nullptr},
    {kRendererLaunches, "kelvo_renderer_launches_total", "Renderers started.", nullptr},
    {kRendererFailedStarts, "kelvo_renderer_failed_starts_total",
     "Renderers that could not be started or went down while loading.", nullptr},
    {kRenderersEndedByForce, "kelvo_renderers_ended_by_force_total",
     "Renderers the server ended.", nullptr},
    {kFramesCompleted, "kelvo_frames_completed_total", "Frames the renderer completed.",
     nullptr},
    {kFramesInError, "kelvo_frames_in_error_total", "Frames the renderer reported in error.",
     nullptr},
    {kResultsResent, "kelvo_results_resent_total",
     "Frame results sent again for want of an acknowledgement.", nullptr},
    {kResultsGivenUp, "kelvo_results_given_up_total",
     "Frame results given up after the last retry.", nullptr},
    {kFramesLost, "kelvo_frames_lost_total",
     "Frames reported lost to the manager (Kelvo rebooted).", nullptr},
    {kDatagramsDroppedDamaged, "kelvo_datagrams_dropped_total", "Datagrams dropped, by reason.",
     "damaged"},
    {kDatagramsDroppedNotManager, "kelvo_datagrams_dropped_total", nullptr, "not_manager"},
    {kDatagramsDroppedNotThisMachine, "kelvo_datagrams_dropped_total", nullptr,
     "not_this_machine"},
    {kDatagramsDroppedImpostor, "kelvo_datagrams_dropped_total", nullptr, "impostor"},
    {kDatagramsDroppedNoFrameOutstanding, "kelvo_datagrams_dropped_total", nullptr,
     "no_frame_outstanding"},
    {kDatagramsDroppedWrongSize, "kelvo_datagrams_dropped_total", nullptr, "wrong_size"},
    {kDatagramsDroppedNotJudged, "kelvo_datagrams_dropped_total", nullptr, "not_judged"},
    {kConnectionsRefusedStranger, "kelvo_connections_refused_total",
     "Manager-port connections refused, by reason.", "not_manager"},
    {kConnectionsRefusedTooMany, "kelvo_connections_refused_total", nullptr,
     "too_many_sessions"},
    {kArchiveCommandsRun, "kelvo_archive_commands_total",
     "Archive commands run, or tried where they could not start.", nullptr},
    {kArchiveCommandsFailed, "kelvo_archive_commands_failed_total",
     "Archive commands that could not start or ended with a non-zero exit code.", nullptr},
};
static_assert(sizeof kCounterRows / sizeof kCounterRows[0] == kCounterCount,
              "one row a counter");

// Evaluated at compile time. Together with the row count checked above, it proves that no counter
// is missing from the table or listed twice.
constexpr bool CountersInOrder() {
  for (size_t i = 0; i < kCounterCount; ++i) {
    if (kCounterRows[i].counter != i) return false;
  }
  return true;
}
static_assert(CountersInOrder(), "counter rows in the order of their enum");

struct GaugeRow {
  Gauge gauge;
  const char* family;
  const char* help;
};
constexpr GaugeRow kGaugeRows[] = {
    {kSessionsOpen, "kelvo_sessions_open", "Manager sessions open now."},
    {kJobNumber, "kelvo_job_number", "Number of the job on hand since the start; 0 before the first."},
    {kFrame, "kelvo_frame", "Frame being rendered; -1 for none."},
};
// A new gauge without a row stops the build here. The order of the rows is free, because
// RenderGauges finds the value through the row's gauge and not through its position.
static_assert(sizeof kGaugeRows / sizeof kGaugeRows[0] == kGaugeCount, "one row a gauge");

// The number is matched by value and never used as an index, so a list may have gaps, as the
// renderer's has between 5 and 7.
struct StateName {
  uint16_t value;
  const char* label;
};
constexpr StateName kRegistrationStates[] = {
    {0, "unregistered"}, {1, "registering"},     {2, "not_responding"},
    {3, "registered"},   {4, "register_failed"}, {5, "withdrawn"},
};
constexpr StateName kKeepAliveStates[] = {
    {0, "watching"}, {1, "pinging"}, {2, "off"}, {3, "in_session"}};
constexpr StateName kRendererStates[] = {
    {0, "idle"},          {1, "loading"},    {2, "ready"},        {3, "rendering"},
    {4, "complete_sent"}, {5, "error_sent"}, {7, "user_session"},
};

// The lists of names differ in length, so each row carries its own count beside the pointer.
struct StateRow {
  StateGauge gauge;
  const char* family;
  const char* help;
  const StateName* names;
  size_t count;
};
constexpr StateRow kStateRows[] = {
    {kRegistrationState, "kelvo_registration_state",
     "Registration with the manager; 1 for the current state.", kRegistrationStates,
     sizeof kRegistrationStates / sizeof kRegistrationStates[0]},
    {kKeepAliveState, "kelvo_keepalive_state",
     "Keep-alive with the manager; 1 for the current state.", kKeepAliveStates,
     sizeof kKeepAliveStates / sizeof kKeepAliveStates[0]},
    {kRendererState, "kelvo_renderer_state", "The renderer; 1 for the current state.",
     kRendererStates, sizeof kRendererStates / sizeof kRendererStates[0]},
};
static_assert(sizeof kStateRows / sizeof kStateRows[0] == kStateGaugeCount,
              "one row a state gauge");

// The help goes out as it stands, so it must hold no line break, which would end the comment line
// early.
void Header(std::string& out, const char* family, const char* type, const char* help) {
  out += "# HELP ";
  out += family;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += family;
  out += ' ';
  out += type;
  out += '\n';
}

// Labels come with their braces already on, as Label builds them; null stands for a sample without
// labels.
void Sample(std::string& out, const char* family, const char* labels, const std::string& value) {
  out += family;
  if (labels != nullptr) out += labels;
  out += ' ';
  out += value;
  out += '\n';
}

std::string Label(const char* key, const char* value) {
  return std::string("{") + key + "=\"" + value + "\"}";
}

}  // namespace

void Registry::RenderBuild(std::string& out, const BuildInfo& build) const {
  Header(out, "kelvo_build_info", "gauge", "Version and system of this server; always 1.");
  std::string labels =
      std::string("{version=\"") + build.version + "\",system=\"" + build.system + "\"}";
  Sample(out, "kelvo_build_info", labels.c_str(), "1");
  Header(out, "kelvo_start_time_seconds", "gauge",
         "When the server started, in seconds since 1970.");
  // Zero means NoteStart has not been called; the sample is then left out, as it would read as a
  // start in 1970.
  int64_t started = startSeconds_.load();
  if (started != 0) Sample(out, "kelvo_start_time_seconds", nullptr, std::to_string(started));
}

void Registry::RenderStates(std::string& out) const {
  for (const StateRow& row : kStateRows) {
    Header(out, row.family, "gauge", row.help);
    // Loaded once per family, so that a change of state during the loop cannot show two states as
    // current, or none. A value without a name in the list gives 0 on every line.
    uint16_t current = states_[row.gauge].load();
    for (size_t i = 0; i < row.count; ++i) {
      Sample(out, row.family, Label("state", row.names[i].label).c_str(),
             row.names[i].value == current ? "1" : "0");
    }
  }
}

// Left out until the manager has been heard: no silence has been measured.
void Registry::RenderSilence(std::string& out, uint32_t nowTick) const {
  const char* family = "kelvo_manager_last_heard_seconds";
  Header(out, family, "gauge", "Seconds since the manager was last heard.");
  // The flag is read before the tick, the reverse of the order in NoteManagerHeard: once the flag
  // is seen set, a tick has been stored.
  if (!managerHeard_.load()) return;
  char value[32];
  // Ticks are milliseconds here: a difference of 2500 is written as "2.500".
  std::snprintf(value, sizeof value, "%.3f", (nowTick - managerHeardTick_.load()) / 1000.0);
  Sample(out, family, nullptr, value);
}

void Registry::RenderGauges(std::string& out) const {
  for (const GaugeRow& row : kGaugeRows) {
    Header(out, row.family, "gauge", row.help);
    Sample(out, row.family, nullptr, std::to_string(gauges_[row.gauge].load()));
  }
}

void Registry::RenderCounters(std::string& out) const {
  for (const CounterRow& row : kCounterRows) {
    if (row.help != nullptr) Header(out, row.family, "counter", row.help);
    // Held in a named string because the pointer passed to Sample must stay valid during the call.
    std::string labels = row.reason != nullptr ? Label("reason", row.reason) : std::string();
    Sample(out, row.family, row.reason != nullptr ? labels.c_str() : nullptr,
           std::to_string(counters_[row.counter].load()));
  }
}

void Registry::RenderFrames(std::string& out) const {
  const char* family = "kelvo_frame_seconds";
  Header(out, family, "histogram", "Wall time of the frames the renderer completed.");
  uint64_t cumulative = 0;
  // The buckets are stored apart but the format wants running totals: stored counts of 2, 3 and 1
  // come out as 2, 5 and 6. The loop goes one past the last bound to take in the frames longer
  // than every bound, under "+Inf".
  for (size_t i = 0; i <= kFrameBucketCount; ++i) {
    cumulative += frameBuckets_[i].load(std::memory_order_relaxed);
    std::string bound = i < kFrameBucketCount ? std::to_string(kFrameBuckets[i]) : "+Inf";
    Sample(out, "kelvo_frame_seconds_bucket", Label("le", bound.c_str()).c_str(),
           std::to_string(cumulative));
  }
  Sample(out, "kelvo_frame_seconds_sum", nullptr, Seconds(frameMicrosSum_.load()));
  // Uses the total just added up, not a counter of its own, so it equals the "+Inf" bucket even if
  // frames end during the scrape. The sum is loaded separately and may already include a frame
  // that the buckets do not.
  Sample(out, "kelvo_frame_seconds_count", nullptr, std::to_string(cumulative));

  family = "kelvo_renderer_cpu_seconds_total";
  Header(out, family, "counter",
         "Processor time of the renderer's process tree over its frames, added as each ends.");
  Sample(out, family, nullptr, Seconds(rendererCpuMicros_.load()));
  family = "kelvo_renderer_memory_bytes";
  Header(out, family, "gauge", "Memory the renderer's process tree uses now.");
  Sample(out, family, nullptr, std::to_string(rendererMemory_.load()));
  family = "kelvo_frame_peak_memory_bytes";
  Header(out, family, "gauge", "Peak memory of the renderer's process tree by the last frame's end.");
  // Zero stands for no figure, so the sample is left out until a frame brings a peak.
  uint64_t peak = framePeakBytes_.load();
  if (peak != 0) Sample(out, family, nullptr, std::to_string(peak));
  family = "kelvo_last_frame_end_timestamp_seconds";
  Header(out, family, "gauge", "When the last frame ended, in seconds since 1970.");
  int64_t ended = lastFrameEnd_.load();
  if (ended != 0) Sample(out, family, nullptr, std::to_string(ended));
}

namespace {

void RenderReadings(std::string& out, const ScrapeReadings& readings) {
  const char* family = "kelvo_temp_free_bytes";
  Header(out, family, "gauge", "Bytes free on the disk of the job folder Temp.");
  // A negative reading means unknown; zero is a real answer, a full disk, and is reported.
  if (readings.tempFreeBytes >= 0) {
    Sample(out, family, nullptr, std::to_string(readings.tempFreeBytes));
  }
  family = "kelvo_renderer_installed";
  Header(out, family, "gauge", "1 when the renderer's program is where jobs start it, else 0.");
  // Three-valued: negative for unknown, zero for absent, anything else for installed.
  if (readings.rendererInstalled >= 0) {
    Sample(out, family, nullptr, readings.rendererInstalled != 0 ? "1" : "0");
  }
}

// The names and help of the Prometheus clients' process collector.
void RenderProcess(std::string& out, const ScrapeReadings& readings) {
  const plat::SelfUsage& self = readings.process;
  const bool known = readings.processKnown;
  Header(out, "process_cpu_seconds_total", "counter",
         "Total user and system CPU time spent in seconds.");
  // Kept out of the table below because it is a counter and has to be converted from microseconds.
  if (known) Sample(out, "process_cpu_seconds_total", nullptr, Seconds(self.cpuMicros));
  struct Figure {
    const char* family;
    const char* help;
    int64_t value;
  };
  // The loop below leaves out negative figures, so a start time of zero or less is turned into -1
  // to be left out as well.
  const Figure figures[] = {
      {"process_resident_memory_bytes", "Resident memory size in bytes.", self.residentBytes},
      {"process_open_fds", "Number of open file descriptors.", self.openFds},
      {"process_max_fds", "Maximum number of open file descriptors.", self.maxFds},
      {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
       self.startUnixSeconds > 0 ? self.startUnixSeconds : -1},
  };
  for (const Figure& figure : figures) {
    Header(out, figure.family, "gauge", figure.help);
    if (known && figure.value >= 0) {
      Sample(out, figure.family, nullptr, std::to_string(figure.value));
    }
  }
}

}  // namespace

// Frames that did not complete stay out of the histogram, but the processor time they used is
// still added, and their peak memory and end time still replace the last ones.
void Registry::ObserveFrame(double wallSeconds, double cpuSeconds, uint64_t peakBytes,
                            int64_t endUnixSeconds, bool completed) {
  // NaN is tested here because Micros would turn it into 0 and the frame would be counted as an
  // instant one.
  if (completed && !std::isnan(wallSeconds)) {
    uint64_t micros = Micros(wallSeconds);
    // Finds the first bound that is not below the time, which relies on ascending bounds. Bounds
    // are inclusive: with a bound of 10 seconds, 10000000 microseconds falls in that bucket and
    // 10000001 in the next. A time beyond the last bound ends at kFrameBucketCount, the "+Inf"
    // slot.
    size_t bucket = 0;
    while (bucket < kFrameBucketCount && micros > kFrameBuckets[bucket] * 1000000) ++bucket;
    frameMicrosSum_.fetch_add(micros, std::memory_order_relaxed);
    frameBuckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  }
  rendererCpuMicros_.fetch_add(Micros(cpuSeconds), std::memory_order_relaxed);
  // Replaced, not raised to a maximum: the figure is about the last frame, and a 0 removes the
  // sample from the text.
  framePeakBytes_.store(peakBytes, std::memory_order_relaxed);
  // Without a usable clock reading the previous end time stays.
  if (endUnixSeconds > 0) lastFrameEnd_.store(endUnixSeconds, std::memory_order_relaxed);
}

void Registry::SetRendererMemory(uint64_t bytes) {
  rendererMemory_.store(bytes, std::memory_order_relaxed);
}

void Registry::Count(Counter counter) { Add(counter, 1); }

// An out-of-range counter is ignored instead of writing past the array. Relaxed order is enough,
// as each total stands alone and no other data is published through it.
void Registry::Add(Counter counter, uint64_t amount) {
  if (counter < kCounterCount) counters_[counter].fetch_add(amount, std::memory_order_relaxed);
}

void Registry::Set(Gauge gauge, int64_t value) {
  if (gauge < kGaugeCount) gauges_[gauge].store(value, std::memory_order_relaxed);
}

// One atomic addition, so threads that raise and lower the same gauge at once lose no change, as
// they could with Read followed by Set.
void Registry::Shift(Gauge gauge, int64_t delta) {
  if (gauge < kGaugeCount) gauges_[gauge].fetch_add(delta, std::memory_order_relaxed);
}

// The gauge is checked but the state is not: any number is stored, and RenderStates matches it
// against the names.
void Registry::SetState(StateGauge gauge, uint16_t state) {
  if (gauge < kStateGaugeCount) states_[gauge].store(state, std::memory_order_relaxed);
}

void Registry::NoteManagerHeard(uint32_t tick) {
  // The tick goes first. With the flag set first, a scrape in between would measure the silence
  // from a tick that was never noted.
  managerHeardTick_.store(tick);
  managerHeard_.store(true);
}

void Registry::NoteStart(int64_t unixSeconds) { startSeconds_.store(unixSeconds); }

// An out-of-range counter reads as 0, the same as one that has not counted yet.
uint64_t Registry::Read(Counter counter) const {
  return counter < kCounterCount ? counters_[counter].load() : 0;
}

int64_t Registry::Read(Gauge gauge) const {
  return gauge < kGaugeCount ? gauges_[gauge].load() : 0;
}

uint16_t Registry::ReadState(StateGauge gauge) const {
  return gauge < kStateGaugeCount ? states_[gauge].load() : 0;
}

// Each value is loaded on its own, so the text is not a snapshot of one instant: related figures
// may differ by an event that came during the rendering.
std::string Registry::RenderText(const BuildInfo& build, uint32_t nowTick,
                                 const ScrapeReadings& readings) const {
  std::string out;
  // Room set aside in advance to save repeated growth while appending; it is no limit, and a
  // longer text still fits.
  out.reserve(12288);
  RenderProcess(out, readings);
  RenderBuild(out, build);
  RenderStates(out);
  RenderSilence(out, nowTick);
  RenderGauges(out);
  RenderCounters(out);
  RenderFrames(out);
  RenderReadings(out, readings);
  return out;
}

}  // namespace metrics
