// Collects the trace lines, console lines and log file entries of the code
// under test, with a fixed local time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "env/log.h"

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();

  std::vector<std::string> DebugLines() const;
  std::vector<std::string> ConsoleLines() const;
  // True when some trace line contains the text.
  bool Traced(const std::string& text) const;

  static plat::LocalTime fixedTime;

 private:
  int32_t savedLevel_;
  int savedConsole_;
};
