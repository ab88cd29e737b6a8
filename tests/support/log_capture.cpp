/*
 * Redirects the log sinks into two lists that tests read back as copies. The sinks are plain
 * functions with no object to refer to, so the lists belong to the whole process and linesLock
 * guards them. Only one capture should live at a time, since a new one empties both lists.
 */
#include "support/log_capture.h"

namespace {
std::mutex linesLock;
std::vector<std::string> debugLines;
std::vector<std::string> consoleLines;

void ToDebug(const char* line) {
  std::lock_guard<std::mutex> guard(linesLock);
  debugLines.emplace_back(line);
}
void ToConsole(const char* line) {
  std::lock_guard<std::mutex> guard(linesLock);
  consoleLines.emplace_back(line);
}
void FixedTime(plat::LocalTime& out) { out = LogCapture::fixedTime; }
}  // namespace

plat::LocalTime LogCapture::fixedTime = {1997, 3, 5, 9, 7, 3};

LogCapture::LogCapture()
    : savedLevel_(debugLevel.load()), savedConsole_(consoleMode.load()) {
  std::lock_guard<std::mutex> guard(linesLock);
  debugLines.clear();
  consoleLines.clear();
  SetLogSinks(LogSinks{ToDebug, ToConsole, FixedTime});
}

LogCapture::~LogCapture() {
  // The default sinks come back, not whichever were set before; level and console mode return to
  // their values at construction.
  SetLogSinks(DefaultLogSinks());
  debugLevel = savedLevel_;
  consoleMode = savedConsole_;
}

std::vector<std::string> LogCapture::DebugLines() const {
  std::lock_guard<std::mutex> guard(linesLock);
  return debugLines;
}

std::vector<std::string> LogCapture::ConsoleLines() const {
  std::lock_guard<std::mutex> guard(linesLock);
  return consoleLines;
}

bool LogCapture::Traced(const std::string& text) const {
  for (const std::string& line : DebugLines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}
