#include "env/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "env/paths.h"
#include "platform/disk.h"
#include "platform/mutex.h"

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

HeldEntry FormatEntry(const char* message) {
  plat::LocalTime now;
  sinks.localTime(now);
  HeldEntry entry;
  std::snprintf(entry.text, sizeof entry.text,
                "%02d/%02d/%02d %02d:%02d:%02d %s\n", now.year, now.month,
                now.day, now.hour, now.minute, now.second, message);
  return entry;
}

std::atomic<long> logFileLimit{kLogFileLimit};
// Entries come from every thread; the move of a full file is one step with
// the append that follows it.
plat::Mutex logFileLock;

// The Debian package's log rule, where the package puts it beside the
// server (/opt/kelvo-server/ and /etc/logrotate.d/): logrotate then owns the
// rotation, with the history it promises (eight generations, compressed).
bool PackageLogRuleOwnsTheLog() {
  if (paths->homeDir[0] == 0) return false;
  char rule[2 * kPathMax];
  std::snprintf(rule, sizeof rule, "%s../../etc/logrotate.d/kelvo-server", paths->homeDir);
  return plat::PathExists(rule) != 0;
}

// The size at which the server moves the file aside itself: where logrotate
// owns it, only far beyond logrotate's limit, should logrotate not run.
long RotationLimit(bool& ruleOwned) {
  ruleOwned = PackageLogRuleOwnsTheLog();
  return ruleOwned ? kLogBackstopFactor * logFileLimit.load() : logFileLimit.load();
}

// The file open for an append, moved aside first when the entry would take
// it past the limit. Where it cannot be moved (a folder the server may not
// write in) it is emptied instead: the limit holds either way.
FILE* OpenRoomyLogFile(const char* path, size_t entryLength) {
  FILE* file = std::fopen(path, "at");
  if (file == nullptr || std::fseek(file, 0, SEEK_END) != 0) return file;
  long size = std::ftell(file);
  if (size <= 0 || size + static_cast<long>(entryLength) <= logFileLimit.load()) return file;
  bool ruleOwned = false;
  if (size + static_cast<long>(entryLength) <= RotationLimit(ruleOwned)) return file;
  std::fclose(file);
  char old[2 * kPathMax];
  std::snprintf(old, sizeof old, "%sServer.old.log", paths->networkDir);
  if (plat::MoveFileOver(path, old)) {
    file = std::fopen(path, "at");
    if (file != nullptr && ruleOwned) {
      std::fputs(FormatEntry("Server.log outgrew what logrotate keeps it to and was moved to "
                             "Server.old.log: is logrotate running?")
                     .text,
                 file);
    }
    return file;
  }
  file = std::fopen(path, "wt");
  if (file != nullptr) {
    std::fputs(FormatEntry("Server.log could not be moved to Server.old.log at its limit: its "
                           "earlier entries are gone.")
                   .text,
               file);
  }
  return file;
}

std::atomic<bool> logFileWrites{true};
std::atomic<EventObserver> eventObserver{nullptr};

void AppendToLogFile(const char* entry) {
  if (paths == nullptr || !logFileWrites.load()) return;
  char path[2 * kPathMax];
  std::snprintf(path, sizeof path, "%sServer.log", paths->networkDir);
  plat::MutexLock guard(logFileLock);
  FILE* file = OpenRoomyLogFile(path, std::strlen(entry));
  if (file == nullptr) return;
  std::fputs(entry, file);
  std::fclose(file);
}

void WriteEntry(const char* message) {
  HeldEntry entry = FormatEntry(message);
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

// A line end is added as LogDebug("%s\n") would add it: lost with a cut.
void TraceWithLineEnd(const char* text) {
  char line[kLogTextMax + 1];
  size_t length = std::strlen(text);
  if (length > kLogTextMax) length = kLogTextMax;
  std::memcpy(line, text, length);
  if (length < kLogTextMax) line[length++] = '\n';
  line[length] = 0;
  TraceLine(line);
}

bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// The characters of IsControl, for the library's scans, which are faster
// than a loop over every character of a line.
constexpr char kControlCharacters[] =
    "\x01\x02\x03\x04\x05\x06\x07\x08\x0a\x0b\x0c\x0d\x0e\x0f\x10"
    "\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f";

size_t ControlCount(const char* text) {
  size_t count = 0;
  for (text += std::strcspn(text, kControlCharacters); *text != 0;
       text += 1 + std::strcspn(text + 1, kControlCharacters)) {
    ++count;
  }
  return count;
}

// Formats like vsnprintf into kLogTextMax + 1 bytes, but a control character
// that an argument brings (a name with a line break or an escape sequence)
// comes out as '?', so that no one can forge entries or steer a terminal;
// those of the format itself, its line ends, are kept. The format is
// formatted a second time with its own control characters made printable:
// where the two texts differ, the character came from the format.
void FormatPrintable(char* out, const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  int length = std::vsnprintf(out, kLogTextMax + 1, format, args);
  // A whole text holds each of the format's own control characters once:
  // with no more than those, the arguments brought none (the common case,
  // which then needs no second formatting).
  if (length >= 0 && length <= kLogTextMax && ControlCount(out) == ControlCount(format)) {
    va_end(again);
    return;
  }
  char marked[kLogTextMax + 1];
  char markedFormat[4 * (kLogTextMax + 1)];
  bool comparable = std::strlen(format) < sizeof markedFormat;
  if (comparable) {
    size_t i = 0;
    for (; format[i] != 0; ++i) {
      markedFormat[i] = IsControl(static_cast<unsigned char>(format[i])) ? ' ' : format[i];
    }
    markedFormat[i] = 0;
    // The same arguments, so the same length: only the marks differ.
    std::vsnprintf(marked, sizeof marked, markedFormat, again);
  }
  va_end(again);
  for (size_t i = 0; out[i] != 0; ++i) {
    bool fromFormat = comparable && marked[i] != out[i];
    if (IsControl(static_cast<unsigned char>(out[i])) && !fromFormat) out[i] = '?';
  }
}

}  // namespace

LogSinks DefaultLogSinks() {
  return LogSinks{plat::DebuggerOutput, WriteToConsole, plat::CurrentLocalTime};
}

void SetLogSinks(const LogSinks& replacement) { sinks = replacement; }

void SetLogFileLimit(long bytes) { logFileLimit = bytes > 0 ? bytes : kLogFileLimit; }

void LogDebug(const char* format, ...) {
  if (debugLevel.load() < 1) return;
  char text[kLogTextMax + 1];
  va_list args;
  va_start(args, format);
  FormatPrintable(text, format, args);
  va_end(args);
  TraceLine(text);
}

void LogEvent(uint16_t type, const char* format, ...) {
  char message[kLogTextMax + 1];
  va_list args;
  va_start(args, format);
  FormatPrintable(message, format, args);
  va_end(args);
  TraceWithLineEnd(EventHeader(type));
  // The message is printable already: its own line breaks stay.
  TraceWithLineEnd(message);
  if (debugLevel.load() > 1 || type == kEventError) WriteEntry(message);
  if (EventObserver observer = eventObserver.load()) observer(type, message);
}

void SetEventObserver(EventObserver observer) { eventObserver = observer; }
bool EventObserverSet() { return eventObserver.load() != nullptr; }
void SetLogFileWrites(bool on) { logFileWrites = on; }

void HoldLogFileEntries() {
  holding = true;
  heldCount = 0;
}

void ReleaseLogFileEntries() {
  holding = false;
  for (int i = 0; i < heldCount; ++i) AppendToLogFile(held[i].text);
  heldCount = 0;
}

void SystemCause(uint32_t code, char* out, size_t size) {
  char text[160];
  int length = plat::SystemMessage(code, text, sizeof text);
  if (length < 0) text[0] = 0;
  size_t end = std::strlen(text);
  while (end > 0 && std::strchr("\r\n .", text[end - 1]) != nullptr) --end;
  text[end] = 0;
  if (end == 0) {
    std::snprintf(out, size, "error %u", static_cast<unsigned>(code));
  } else {
    std::snprintf(out, size, "%s", text);
  }
}
