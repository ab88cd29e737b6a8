#include "platform/process.h"
#include "platform/posix/spawn_defaults.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace plat {

const int kKilledExitCode = -1;

namespace {

constexpr int kIdleNice = 19;

void NoteExit(ProcessRecord& record, int status) {
  record.exited = 1;
  record.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for our own child; the blocking form only for one that was killed.
// 1 when it was reaped now.
int Reap(ProcessRecord& record, int options) {
  pid_t pid = static_cast<pid_t>(record.process);
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(pid, &status, options);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != pid) return 0;
  NoteExit(record, status);
  return 1;
}

// The threads of a process: a priority on Linux belongs to each of them.
std::vector<pid_t> ThreadsOf(pid_t pid) {
  std::vector<pid_t> threads;
  char dir[64];
  std::snprintf(dir, sizeof dir, "/proc/%d/task", static_cast<int>(pid));
  if (DIR* tasks = opendir(dir)) {
    while (dirent* entry = readdir(tasks)) {
      int tid = std::atoi(entry->d_name);
      if (tid > 0) threads.push_back(static_cast<pid_t>(tid));
    }
    closedir(tasks);
  }
  if (threads.empty()) threads.push_back(pid);
  return threads;
}

}  // namespace

int ProcessStillActive(ProcessRecord& record) {
  if (record.process == 0 || record.exited) return 0;
  pid_t pid = static_cast<pid_t>(record.process);
  int status = 0;
  pid_t reaped = waitpid(pid, &status, WNOHANG);
  if (reaped == 0) return 1;
  if (reaped == pid) {
    NoteExit(record, status);
    return 0;
  }
  // Not our child: it runs while it exists.
  if (errno == ECHILD && kill(pid, 0) == 0) return 1;
  record.exited = 1;
  return 0;
}

ProcessRecord CurrentProcessRecord() {
  ProcessRecord record;
  record.process = static_cast<uintptr_t>(getpid());
  record.processId = static_cast<uint32_t>(getpid());
  return record;
}

int StartProcess(const char* commandLine, const char* workingDir,
                 ProcessRecord& record) {
  // Each argument is at most the line's length, plus its terminator.
  size_t length = std::strlen(commandLine);
  std::vector<char> words(2 * length + 2);
  int count = SplitCommandLine(commandLine, words.data(),
                               static_cast<unsigned>(words.size()));
  if (count < 1 || words[0] == 0) return 0;
  std::vector<char*> argv;
  for (char* word = words.data(); static_cast<int>(argv.size()) < count;
       word += std::strlen(word) + 1) {
    argv.push_back(word);
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return 0;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return 0;
  }
  int failed = 0;
  failed |= posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  failed |= posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  failed |= posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing of the server's (sockets, files) passes to the child.
  failed |= posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (workingDir != nullptr && workingDir[0] != 0) {
    failed |= posix_spawn_file_actions_addchdir_np(&actions, workingDir);
  }
  // In a group of its own, so that it can be ended whole.
  failed |= GiveDefaultSignals(attributes, POSIX_SPAWN_SETPGROUP);
  failed |= posix_spawnattr_setpgroup(&attributes, 0);

  pid_t pid = 0;
  if (failed == 0) {
    failed = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    errno = failed;
    return 0;
  }
  record = ProcessRecord{};
  record.process = static_cast<uintptr_t>(pid);
  record.processId = static_cast<uint32_t>(pid);
  record.threadId = static_cast<uint32_t>(pid);
  return 1;
}

int KillProcess(ProcessRecord& record) {
  pid_t pid = static_cast<pid_t>(record.process);
  // A reaped id may belong to another process by now.
  if (pid == getpid() || !ProcessStillActive(record)) return 0;
  int sent = 0;
  if (getpgid(pid) == pid) sent = killpg(pid, SIGKILL) == 0;
  if (!sent) sent = kill(pid, SIGKILL) == 0;
  if (sent) Reap(record, 0);
  return sent;
}

int SetProcessPriority(const ProcessRecord& record, bool idle) {
  if (record.process == 0 || record.exited) return 0;
  int ok = 1;
  for (pid_t tid : ThreadsOf(static_cast<pid_t>(record.process))) {
    sched_param param{};
    param.sched_priority = 0;
    if (idle) {
      if (sched_setscheduler(tid, SCHED_IDLE, &param) != 0 &&
          setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kIdleNice) != 0) {
        ok = 0;
      }
    } else {
      if (sched_setscheduler(tid, SCHED_OTHER, &param) != 0) ok = 0;
      if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 0) != 0) ok = 0;
    }
  }
  return ok;
}

int ProcessPriorityIsIdle(const ProcessRecord& record) {
  if (record.process == 0 || record.exited) return -1;
  pid_t pid = static_cast<pid_t>(record.process);
  int policy = sched_getscheduler(pid);
  if (policy < 0) return -1;
  if (policy == SCHED_IDLE) return 1;
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  if (errno != 0) return -1;
  return nice >= kIdleNice ? 1 : 0;
}

void CloseProcessThread(ProcessRecord& record) { record.thread = 0; }

void CloseProcess(ProcessRecord& record) {
  // A child that has ended but was not yet waited for leaves no zombie.
  if (record.process != 0 && !record.exited) Reap(record, WNOHANG);
  record = ProcessRecord{};
}

ProcessRecord OpenProcessRecord(uint32_t processId) {
  ProcessRecord record;
  if (processId == 0 || kill(static_cast<pid_t>(processId), 0) != 0) return record;
  record.process = processId;
  record.processId = processId;
  return record;
}

int CurrentUserName(char* out, unsigned size) {
  passwd entry;
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) != 0 ||
      found == nullptr || found->pw_name == nullptr) {
    return 0;
  }
  size_t length = std::strlen(found->pw_name);
  if (length + 1 > size) return 0;
  std::memcpy(out, found->pw_name, length + 1);
  return 1;
}

void SetEnvironmentValue(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace plat
