#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/platform.h"
#include "platform/shell.h"

namespace plat {

namespace {

// How soon a running command notices a stop.
constexpr unsigned kStopPollMs = 20;

std::atomic<bool> stopped{false};

// The commands that run, named in one record file while any runs.
class CommandTrees {
 public:
  void RecordIn(const char* path) {
    plat::MutexLock guard(lock_);
    path_ = path != nullptr ? path : "";
  }
  void Add(const ProcessRecord& record) {
    plat::MutexLock guard(lock_);
    running_.push_back(record);
    Write();
  }
  void Remove(const ProcessRecord& record) {
    plat::MutexLock guard(lock_);
    running_.erase(std::remove_if(running_.begin(), running_.end(),
                                  [&](const ProcessRecord& r) {
                                    return r.processId == record.processId;
                                  }),
                   running_.end());
    Write();
  }

 private:
  // The file written last is the one to clear, even when the place for new
  // records has changed since (a server that stopped).
  void Write() REQUIRES(lock_) {
    if (running_.empty()) {
      if (!written_.empty()) ForgetProcessTree(written_.c_str());
      written_.clear();
      return;
    }
    const std::string& target = path_.empty() ? written_ : path_;
    if (target.empty()) return;
    if (!written_.empty() && written_ != target) ForgetProcessTree(written_.c_str());
    if (RecordProcessTrees(target.c_str(), running_.data(), static_cast<int>(running_.size()))) {
      written_ = target;
    }
  }

  Mutex lock_;
  std::string path_ GUARDED_BY(lock_);
  std::string written_ GUARDED_BY(lock_);
  std::vector<ProcessRecord> running_ GUARDED_BY(lock_);
};

CommandTrees& Trees() {
  // Never destroyed: a command may still end while the process exits.
  static CommandTrees* trees = new CommandTrees;
  return *trees;
}

}  // namespace

void StopShellCommands() { stopped = true; }

void AllowShellCommands() { stopped = false; }

void RecordShellCommandsIn(const char* recordPath) { Trees().RecordIn(recordPath); }

namespace {

ShellRun RunUnless(const char* commandLine, const std::function<bool()>& abandon,
                   bool endLeftovers) {
  ProcessRecord record;
  if (stopped || !StartShellProcess(commandLine, record)) return {ShellEnd::kNotStarted, -1};
  Trees().Add(record);
  bool ended = false;
  while (ProcessStillActive(record)) {
    if (stopped || (abandon && abandon())) {
      KillProcess(record);
      ended = true;
      break;
    }
    SleepMs(kStopPollMs);
  }
  if (endLeftovers) EndProcessTreeLeftovers(record);
  Trees().Remove(record);
  ShellRun run{ended ? ShellEnd::kEnded : ShellEnd::kExited, ended ? -1 : record.exitCode};
  CloseProcess(record);
  return run;
}

}  // namespace

ShellRun RunShellCommandUnless(const char* commandLine, const std::function<bool()>& abandon) {
  return RunUnless(commandLine, abandon, true);
}

int RunShellCommand(const char* commandLine) {
  ShellRun run = RunUnless(commandLine, nullptr, false);
  return run.end == ShellEnd::kExited ? run.exitCode : -1;
}

}  // namespace plat
