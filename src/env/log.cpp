#include "env/log.h"

#include <cstdarg>
#include <cstring>

#include "env/paths.h"

std::atomic<int32_t> debugLevel{255};
std::atomic<int> consoleMode{0};

namespace {

void WriteToConsole(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

LogSinks sinks = DefaultLogSinks();

struct HeldEntry {
  char text[kLogTextMax + 32];
};
constexpr int kHeldMax = 8;
HeldEntry held[kHeldMax];
int heldCount = 0;
bool holding = false;

const char* EventHeader(uint16_t type) {
  switch (type) {
    case kEventError:
      return "KelvoServer error:";
    case kEventWarning:
      return "KelvoServer warning:";
    default:
      return "KelvoServer Info:";
  }
}

void AppendToLogFile(const char* entry) {
  if (paths == nullptr) return;
  char path[2 * kPathMax];
  std::snprintf(path, sizeof path, "%sServer.log", paths->networkDir);
  FILE* file = std::fopen(path, "at");
  if (file == nullptr) return;
  std::fputs(entry, file);
  std::fclose(file);
}

void WriteEntry(const char* message) {
  plat::LocalTime now;
  sinks.localTime(now);
  HeldEntry entry;
  std::snprintf(entry.text, sizeof entry.text,
                "%02d/%02d/%02d %02d:%02d:%02d %s\n", now.year, now.month,
                now.day, now.hour, now.minute, now.second, message);
  if (holding && heldCount < kHeldMax) {
    held[heldCount++] = entry;
    return;
  }
  AppendToLogFile(entry.text);
}

void TraceLine(const char* text) {
  int level = debugLevel.load();
  if (level < 1) return;
  char line[kLogTextMax + 8];
  std::snprintf(line, sizeof line, "SRV: %s", text);
  sinks.debugger(line);
  if (level > 3 && consoleMode.load()) sinks.console(line);
}

}  // namespace

LogSinks DefaultLogSinks() {
  return LogSinks{plat::DebuggerOutput, WriteToConsole, plat::CurrentLocalTime};
}

void SetLogSinks(const LogSinks& replacement) { sinks = replacement; }

void LogDebug(const char* format, ...) {
  if (debugLevel.load() < 1) return;
  char text[kLogTextMax + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  TraceLine(text);
}

void LogEvent(uint16_t type, const char* format, ...) {
  char message[kLogTextMax + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  LogDebug("%s\n", EventHeader(type));
  LogDebug("%s\n", message);
  if (debugLevel.load() > 1 || type == kEventError) WriteEntry(message);
}

void HoldLogFileEntries() {
  holding = true;
  heldCount = 0;
}

void ReleaseLogFileEntries() {
  holding = false;
  for (int i = 0; i < heldCount; ++i) AppendToLogFile(held[i].text);
  heldCount = 0;
}
