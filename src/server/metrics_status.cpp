/*
 * Turns the text of a metrics page into a short report for an operator. Parse reads the page into
 * a map from series name, labels included, to value, and DescribeNode builds its lines from that
 * map through the lookup and formatting helpers. The build info series is looked for first, and
 * without it the result is empty. Nothing is kept between calls.
 */
#include "server/metrics_status.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace {

// Each sample by its name with labels, as the page writes it.
using Samples = std::map<std::string, double>;

Samples Parse(const std::string& text) {
  Samples samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The last space is the separator, because a quoted label value may hold spaces itself.
    size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    // A series that appears twice keeps its later value, and a value that is no number becomes 0.
    samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return samples;
}

// The value of a label in a series name: name{key="value",...}.
std::string LabelOf(const std::string& series, const char* key) {
  std::string marker = std::string(key) + "=\"";
  size_t at = series.find(marker);
  if (at == std::string::npos) return std::string();
  at += marker.size();
  size_t end = series.find('"', at);
  // A value without its closing quote runs to the end of the name.
  return series.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The name must end or open its labels right after the prefix, so kelvo_frame does not match
// kelvo_frames_lost_total, where an 's' follows.
bool InFamily(const std::string& series, const std::string& family) {
  return series.compare(0, family.size(), family) == 0 &&
         (series.size() == family.size() || series[family.size()] == '{');
}

// The state whose series stands at 1; "unknown" when none does.
std::string StateOf(const Samples& samples, const std::string& family) {
  for (const auto& sample : samples) {
    if (InFamily(sample.first, family) && sample.second == 1) return LabelOf(sample.first, "state");
  }
  return "unknown";
}

// Adds up a family over its label sets: two series at 3 and 4 give 7, and an absent family gives
// 0.
double SumOf(const Samples& samples, const std::string& family) {
  double sum = 0;
  for (const auto& sample : samples) {
    if (InFamily(sample.first, family)) sum += sample.second;
  }
  return sum;
}

// Ask this before reading with operator[], which inserts a missing series as 0 and so makes it
// look present.
bool Has(const Samples& samples, const std::string& series) {
  return samples.find(series) != samples.end();
}

std::string Whole(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

std::string Duration(double seconds) {
  // A negative span, as when the node's clock runs ahead of the caller's, shows as 0 s.
  long total = seconds > 0 ? static_cast<long>(seconds) : 0;
  char text[48];
  if (total < 60) {
    std::snprintf(text, sizeof text, "%ld s", total);
  } else if (total < 3600) {
    std::snprintf(text, sizeof text, "%ld min %ld s", total / 60, total % 60);
  } else if (total < 86400) {
    // 3725 seconds give 1 h 02 min: the seconds are dropped, not rounded.
    std::snprintf(text, sizeof text, "%ld h %02ld min", total / 3600, total % 3600 / 60);
  } else {
    // 93784 seconds give 1 d 2 h.
    std::snprintf(text, sizeof text, "%ld d %ld h", total / 86400, total % 86400 / 3600);
  }
  return text;
}

std::string Bytes(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // Stops at the last unit, so larger amounts stay in TiB; 1536 becomes 1.5 KiB.
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

}  // namespace

std::string DescribeNode(const std::string& text, int64_t nowSeconds) {
  Samples samples = Parse(text);
  std::string build;
  for (const auto& sample : samples) {
    // Keeps the whole series name, since version and system are in its labels and not in its
    // value.
    if (InFamily(sample.first, "kelvo_build_info")) build = sample.first;
  }
  if (build.empty()) return std::string();
  std::ostringstream out;
  out << "Server " << LabelOf(build, "version") << " on " << LabelOf(build, "system");
  if (Has(samples, "kelvo_start_time_seconds")) {
    out << ", up " << Duration(static_cast<double>(nowSeconds) - samples["kelvo_start_time_seconds"]);
  }
  out << "\nManager: " << StateOf(samples, "kelvo_registration_state") << ", keep-alive "
      << StateOf(samples, "kelvo_keepalive_state") << ", ";
  if (Has(samples, "kelvo_manager_last_heard_seconds")) {
    out << "last heard " << Duration(samples["kelvo_manager_last_heard_seconds"]) << " ago";
  } else {
    out << "never heard";
  }
  out << "\nRenderer: " << StateOf(samples, "kelvo_renderer_state") << ", job "
      << Whole(samples["kelvo_job_number"]);
  // Zero counts as a frame; only a negative value means there is none.
  double frame = samples["kelvo_frame"];
  out << (frame >= 0 ? ", frame " + Whole(frame) : std::string(", no frame"));
  // From here on, a counter the page lacks prints as 0. Refusals are summed because their family
  // may be split by labels.
  out << "\nJobs: " << Whole(samples["kelvo_jobs_received_total"]) << " received ("
      << Bytes(samples["kelvo_job_bytes_received_total"]) << "), "
      << Whole(SumOf(samples, "kelvo_jobs_refused_total")) << " refused; renderer "
      << Whole(samples["kelvo_renderer_launches_total"]) << " launched, "
      << Whole(samples["kelvo_renderer_failed_starts_total"]) << " failed to start, "
      << Whole(samples["kelvo_renderers_ended_by_force_total"]) << " ended";
  out << "\nFrames: " << Whole(samples["kelvo_frames_completed_total"]) << " completed, "
      << Whole(samples["kelvo_frames_in_error_total"]) << " in error, "
      << Whole(samples["kelvo_frames_lost_total"]) << " lost; results "
      << Whole(samples["kelvo_results_resent_total"]) << " resent, "
      << Whole(samples["kelvo_results_given_up_total"]) << " given up";
  out << "\nSessions open: " << Whole(samples["kelvo_sessions_open"]) << "; refused: "
      << Whole(SumOf(samples, "kelvo_connections_refused_total"))
      << " connections, " << Whole(SumOf(samples, "kelvo_datagrams_dropped_total"))
      << " datagrams; archive commands " << Whole(samples["kelvo_archive_commands_total"])
      << " run, " << Whole(samples["kelvo_archive_commands_failed_total"]) << " failed\n";
  return out.str();
}
