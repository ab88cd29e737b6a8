// Trace lines and operator events: the only ways the running server reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

#if defined(__MINGW_PRINTF_FORMAT)
#define KELVO_PRINTF(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#else
#define KELVO_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif

// 255 until the settings are read, so start-up reports everything.
extern std::atomic<int32_t> debugLevel;
// Set by the console host; trace lines then reach standard output too.
extern std::atomic<int> consoleMode;

enum EventType : uint16_t {
  kEventError = 1,
  kEventWarning = 2,
  kEventInfo = 4,
};

constexpr int kLogTextMax = 511;

void LogDebug(const char* format, ...) KELVO_PRINTF(1, 2);
void LogEvent(uint16_t type, const char* format, ...) KELVO_PRINTF(2, 3);

// Where trace lines and time stamps come from; tests replace them.
struct LogSinks {
  void (*debugger)(const char* line);
  void (*console)(const char* line);
  void (*localTime)(plat::LocalTime& out);
};
LogSinks DefaultLogSinks();
void SetLogSinks(const LogSinks& sinks);

// Told of each event as it is logged (the console host's start, the check of
// the settings); null for none. Not for tests' capture: that is LogSinks.
using EventObserver = void (*)(uint16_t type, const char* message);
void SetEventObserver(EventObserver observer);
bool EventObserverSet();
// Off: no entry reaches Server.log, so that a check of the settings writes
// nothing.
void SetLogFileWrites(bool on);

// While the Network directory is being settled the log path is not final:
// entries are held and written to the final file on release.
void HoldLogFileEntries();
void ReleaseLogFileEntries();

// Server.log grows to about this size; the entry that would pass it first
// moves the file to "Server.old.log" (one generation, replaced each time), so
// that the log takes at most twice this on disk. Where the package's log rule
// owns the rotation, the server moves it only at kLogBackstopFactor times
// this, should logrotate not run.
constexpr long kLogFileLimit = 8L * 1024 * 1024;
constexpr long kLogBackstopFactor = 8;
// Tests make it small; 0 restores the default.
void SetLogFileLimit(long bytes);

// The system's text for an error code as a fragment of a sentence: no line
// end, no closing period.
void SystemCause(uint32_t code, char* out, size_t size);
