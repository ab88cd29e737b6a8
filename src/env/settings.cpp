#include "env/settings.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "env/log.h"
#include "env/paths.h"
#include "env/settings_checks.h"
#include "platform/listener.h"
#include "platform/platform.h"
#include "platform/profile.h"

namespace {

const char kSettingsFileName[] = "Server.ini";

const char kNetworkSection[] = "Network Configuration";
const char kTimersSection[] = "Timers";
const char kDebugSection[] = "Debug";
const char kArchiveSection[] = "Archive";
const char kMetricsSection[] = "Metrics";

const char kManagerKey[] = "Manager";
const char kVersionKey[] = "Version";
const char kPortKey[] = "Port";
const char kManagerPortKey[] = "Manager Port";
const char kAckTimeoutKey[] = "Acknowledgment Timeout";
const char kAckRetriesKey[] = "Acknowledgment Retries";
const char kRenderTimeoutKey[] = "Kelvo Rendering Timeout";
const char kLoadTimeoutKey[] = "Kelvo Loading Timeout";
const char kLevelKey[] = "Level";
const char kCommandKey[] = "Command";
const char kOptionsKey[] = "Options";
const char kAddressKey[] = "Address";

constexpr uint16_t kDefaultPort = 1700;
constexpr uint16_t kDefaultManagerPort = 1708;
constexpr int kNumberTextMax = 31;
constexpr uint32_t kShortRenderTimeout = 600;
constexpr uint32_t kShortLoadTimeout = 10;

// 0 when the path would not fit: a cut path would name some other file.
int SettingsPath(char* out) {
  // networkDir brings its own separator. On failure out still holds the cut, terminated path,
  // which LoadSettings puts into its error event.
  int n = std::snprintf(out, kPathMax, "%s%s", paths->networkDir, kSettingsFileName);
  return n >= 0 && n < kPathMax ? 1 : 0;
}

// The leading decimal integer with an optional sign; anything else is 0.
// Values beyond 32 bits stop at the nearest limit.
int32_t LeadingInteger(const char* text) {
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    // Held at 2147483648, one above INT32_MAX, after each digit, so a long run of digits cannot
    // overflow value and -2147483648 stays reachable. 9999999999 ends as 2147483647, -9999999999
    // as -2147483648, and 12ab as 12.
    if (value > INT32_MAX + int64_t{1}) value = INT32_MAX + int64_t{1};
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<int32_t>(value);
}

// The fallback goes through the same parser as text from the file. A stored value without a
// leading number yields 0, not the fallback, so callers that cannot use 0 correct it themselves.
int32_t ReadNumber(const char* section, const char* key, const char* fallback,
                   const char* file) {
  char text[kNumberTextMax + 1];
  plat::ReadProfileValue(section, key, fallback, text, sizeof text, file);
  return LeadingInteger(text);
}

int32_t ReadNumber(const char* section, const char* key, int32_t fallback,
                   const char* file) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(fallback));
  return ReadNumber(section, key, text, file);
}

int32_t AtLeastOne(int32_t value) { return value < 1 ? 1 : value; }

uint16_t PortOr(int32_t value, uint16_t fallback) {
  // Keeps the low 16 bits: 1700 stays, 65536 becomes 0 and so takes the fallback, and 70000
  // becomes 4464.
  uint16_t low = static_cast<uint16_t>(value);
  return low == 0 ? fallback : low;
}

// The field is its own default, so it is copied before it is overwritten.
void ReadText(const char* section, const char* key, char* field, const char* file) {
  char current[kPathMax];
  std::snprintf(current, sizeof current, "%s", field);
  plat::ReadProfileValue(section, key, current, field, kPathMax, file);
}

// The test for 0 is needed because strchr also finds the terminator of its search string.
bool IsProfileBlank(char c) { return c != 0 && std::strchr(" \t\r\n\v\f\x1a", c) != nullptr; }

// A text that reading would change (blanks at its ends, or quotes around it)
// goes inside quotes, which reading takes off: it survives a save and reload.
int WriteText(const char* section, const char* key, const char* value, const char* file) {
  size_t length = std::strlen(value);
  // The length tests come first so that an empty text is not read before its start. A lone quote
  // character is no pair and is written as it is.
  bool blankEnds = length > 0 && (IsProfileBlank(value[0]) || IsProfileBlank(value[length - 1]));
  bool quoted = length >= 2 && (value[0] == '"' || value[0] == '\'') && value[length - 1] == value[0];
  if (!blankEnds && !quoted) return plat::WriteProfileValue(section, key, value, file);
  // Two more than a full field: 259 characters, two quotes and the terminator make 262.
  char guarded[kPathMax + 2];
  std::snprintf(guarded, sizeof guarded, "\"%s\"", value);
  return plat::WriteProfileValue(section, key, guarded, file);
}

int WriteNumber(const char* section, const char* key, int32_t value, const char* file) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
  return plat::WriteProfileValue(section, key, text, file);
}

// Toward zero, held inside 32 bits where a cast would be undefined.
int32_t WholeSeconds(float seconds) {
  // 2147483648 is exact as a float while INT32_MAX is not, so the limit is tested at that value.
  // 20.9 gives 20, and 3e9 gives 2147483647.
  if (seconds >= 2147483648.0f) return INT32_MAX;
  if (seconds <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(seconds);
}

// Read, never written: the defaults file stays as it was. A value that is
// not a whole port number, or the server's own port, leaves the endpoint off;
// an address that is not numeric too, as the listener would refuse it.
void ReadMetricsSettings(const char* file, uint16_t serverPort, MetricsSettings& out) {
  MetricsSettings defaults;
  char text[kPathMax];
  plat::ReadProfileValue(kMetricsSection, kPortKey, kAbsentValue, text, sizeof text, file);
  bool absent = std::strcmp(text, kAbsentValue) == 0;
  uint16_t port = 0;
  out.port = 0;
  if (!absent && text[0] == 0) {
    LogEvent(kEventWarning, "[Metrics] Port is empty: the metrics endpoint is off.");
  } else if (!absent && !ParsePortNumber(text, &port)) {
    LogEvent(kEventWarning,
             "[Metrics] Port=%s is not a port number (a whole number from 0 to 65535): the "
             "metrics endpoint is off.",
             text);
  } else if (port != 0 && port == serverPort) {
    LogEvent(kEventWarning, "[Metrics] Port=%d is the server's own port: the metrics endpoint is off.",
             static_cast<int>(port));
  } else {
    out.port = port;
  }
  plat::ReadProfileValue(kMetricsSection, kAddressKey, kAbsentValue, out.address,
                         sizeof out.address, file);
  if (std::strcmp(out.address, kAbsentValue) == 0 || out.address[0] == 0) {
    std::snprintf(out.address, sizeof out.address, "%s", defaults.address);
  } else if (!plat::IsNumericAddress(out.address)) {
    LogEvent(kEventWarning,
             "[Metrics] Address=%s is not a numeric IPv4 or IPv6 address: the metrics endpoint "
             "is off.",
             out.address);
    out.port = 0;
  }
}

// Random bytes, or another program's file, would otherwise pass for a
// configured server running on the defaults.
void WarnOfUnknownContent(const char* file) {
  char cause[160];
  switch (JudgeSettingsFile(file, cause, sizeof cause)) {
    case SettingsContent::kUnreadable:
      LogEvent(kEventWarning, "%s cannot be read (%s): the defaults are used.", file, cause);
      break;
    case SettingsContent::kNothingKnown:
      LogEvent(kEventWarning,
               "%s holds none of the server's sections and keys: the defaults are used.", file);
      break;
    case SettingsContent::kKnown:
      break;
  }
}

void NoteDefaultsFailure(const char* file, char* out, size_t size) {
  char cause[160];
  SystemCause(plat::LastErrorCode(), cause, sizeof cause);
  std::snprintf(out, size, "%s: %s", file, cause);
  LogEvent(kEventError, "The default settings could not be written to %s.", out);
}

}  // namespace

const char kDefaultManagerName[] = "localhost";

int LoadSettings(Settings& settings, char* defaultsFailure, size_t size) {
  char file[kPathMax];
  if (!SettingsPath(file)) {
    LogEvent(kEventError, "Settings file path too long: %s...", file);
    return 0;
  }
  defaultsFailure[0] = 0;
  if (!plat::ProfileExists(file)) {
    if (SettingsReadOnly()) {
      LogEvent(kEventError, "%s not found: a start would write the defaults there and stop.", file);
      return 0;
    }
    if (!SaveSettings(settings)) NoteDefaultsFailure(file, defaultsFailure, size);
    LogEvent(kEventError, "Server.ini not found. Aborting service.");
    return 0;
  }
  WarnOfUnknownContent(file);

  plat::ReadProfileValue(kNetworkSection, kManagerKey, kDefaultManagerName, settings.managerName,
                         sizeof settings.managerName, file);
  settings.port = PortOr(ReadNumber(kNetworkSection, kPortKey, "1700", file), kDefaultPort);
  settings.managerPort = PortOr(ReadNumber(kNetworkSection, kManagerPortKey, "1708", file),
                       kDefaultManagerPort);
  settings.limits.ackTimeout = static_cast<float>(
      AtLeastOne(ReadNumber(kTimersSection, kAckTimeoutKey, "20", file)));
  settings.limits.ackRetries = AtLeastOne(ReadNumber(kTimersSection, kAckRetriesKey, "6", file));
  settings.limits.renderTimeout = static_cast<uint32_t>(AtLeastOne(ReadNumber(
      kTimersSection, kRenderTimeoutKey, static_cast<int32_t>(settings.limits.renderTimeout), file)));
  settings.limits.loadTimeout = static_cast<uint32_t>(AtLeastOne(ReadNumber(
      kTimersSection, kLoadTimeoutKey, static_cast<int32_t>(settings.limits.loadTimeout), file)));
  debugLevel = ReadNumber(kDebugSection, kLevelKey, debugLevel.load(), file);
  ReadText(kArchiveSection, kCommandKey, settings.archiveCommand, file);
  ReadText(kArchiveSection, kOptionsKey, settings.archiveOptions, file);
  ReadMetricsSettings(file, settings.port, settings.metrics);

  if (settings.limits.renderTimeout < kShortRenderTimeout) {
    LogEvent(kEventWarning, "Kelvo rendering timeout set to %d seconds!",
             static_cast<int>(settings.limits.renderTimeout));
  }
  if (settings.limits.loadTimeout < kShortLoadTimeout) {
    LogEvent(kEventWarning, "Kelvo loading timeout set to %d seconds!",
             static_cast<int>(settings.limits.loadTimeout));
  }
  if (ReadNumber(kNetworkSection, kVersionKey, kSettingsVersion, file) !=
      kSettingsVersion) {
    if (SettingsReadOnly()) {
      LogEvent(kEventWarning, "Server.ini is of another version: a start would rewrite it.");
      return 1;
    }
    SaveSettings(settings);
    LogEvent(kEventWarning, "Server.ini updated.");
  }
  return 1;
}

// Writing stops at the first key that fails: the rest would fail alike.
int SaveSettings(const Settings& settings) {
  char file[kPathMax];
  if (!SettingsPath(file)) return 0;
  return WriteText(kNetworkSection, kManagerKey, settings.managerName, file) &&
         WriteNumber(kNetworkSection, kVersionKey, kSettingsVersion, file) &&
         WriteNumber(kNetworkSection, kPortKey, settings.port, file) &&
         WriteNumber(kNetworkSection, kManagerPortKey, settings.managerPort, file) &&
         WriteNumber(kTimersSection, kAckTimeoutKey, WholeSeconds(settings.limits.ackTimeout), file) &&
         WriteNumber(kTimersSection, kAckRetriesKey, settings.limits.ackRetries, file) &&
         WriteNumber(kTimersSection, kRenderTimeoutKey, static_cast<int32_t>(settings.limits.renderTimeout),
                     file) &&
         WriteNumber(kTimersSection, kLoadTimeoutKey, static_cast<int32_t>(settings.limits.loadTimeout), file) &&
         WriteNumber(kDebugSection, kLevelKey, debugLevel.load(), file) &&
         WriteText(kArchiveSection, kCommandKey, settings.archiveCommand, file) &&
         WriteText(kArchiveSection, kOptionsKey, settings.archiveOptions, file);
}
