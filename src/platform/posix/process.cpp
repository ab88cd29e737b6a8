#include "platform/process.h"

#include "platform/mutex.h"
#include "platform/posix/marked_start.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace plat {

const int kKilledExitCode = -1;

namespace {

constexpr int kIdleNice = 19;
// A killed process is gone within milliseconds unless it is stuck in the
// kernel; the wait for it is bounded all the same.
constexpr int kReapPolls = 500;
constexpr unsigned kReapPollMs = 10;
constexpr char kTreeMarkName[] = "KELVO_RENDER_TREE";
// How often a renderer's watcher looks whether its group is still there.
constexpr time_t kWatchPollSeconds = 1;

void NoteExit(ProcessRecord& record, int status) {
  record.exited = 1;
  record.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool IsZombie(pid_t pid);

// Waits for our own child without blocking; 1 when it was reaped now, or
// when a process that is not ours has gone.
int ReapNow(ProcessRecord& record) {
  pid_t pid = static_cast<pid_t>(record.process);
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(pid, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0 && errno == ECHILD && (kill(pid, 0) != 0 || IsZombie(pid))) {
    record.exited = 1;
    return 1;
  }
  if (reaped != pid) return 0;
  NoteExit(record, status);
  return 1;
}

// Reaps a child that was told to end, polling up to a bound.
void ReapWithin(ProcessRecord& record) {
  for (int poll = 0; poll < kReapPolls && !ReapNow(record); ++poll) {
    usleep(kReapPollMs * 1000);
  }
}

// 1 when our child has ended; it is left a zombie, so that its id (and its
// process group's) cannot pass to another process yet.
int EndedButNotReaped(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int result;
  do {
    result = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return -1;
  return info.si_pid == pid ? 1 : 0;
}

// A process that has ended but that its parent has not reaped (an orphan
// whose reaper does not reap) no longer runs.
bool IsZombie(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  char text[512];
  size_t got = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[got] = 0;
  // The state follows the name, which ends with the last parenthesis.
  const char* close = std::strrchr(text, ')');
  return close != nullptr && close[1] == ' ' && close[2] == 'Z';
}

// The rest of a process group whose leader is ours and not yet reaped.
void EndGroupOf(pid_t leader) {
  if (getpgid(leader) == leader) killpg(leader, SIGKILL);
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

// A program name without a slash is looked up on PATH, as a shell would.
std::string ResolveProgram(const char* name) {
  if (std::strchr(name, '/') != nullptr) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t from = 0;
  for (;;) {
    size_t colon = dirs.find(':', from);
    std::string dir = dirs.substr(from, colon == std::string::npos ? colon : colon - from);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return name;
    from = colon + 1;
  }
}

// What a started process is given; everything is prepared before the fork,
// so that the child only makes calls that are safe there.
struct Launch {
  std::string program;
  std::vector<char*> argv;
  std::vector<std::string> environment;
  std::vector<char*> envp;
  const char* workingDir = nullptr;
  bool asCommand = false;
  pid_t pid = 0;
  int error = 0;
};

[[noreturn]] void FailInChild(int reportFd) {
  int error = errno;
  ssize_t ignored = write(reportFd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

// Every signal as at a prompt.
void DefaultSignals() {
  struct sigaction defaults;
  std::memset(&defaults, 0, sizeof defaults);
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &defaults, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Nothing of the server's (sockets, files) passes on; the report pipe
// closes itself on exec.
void CloseServerFiles(int reportFd) {
  if (syscall(SYS_close_range, 3u, static_cast<unsigned>(reportFd - 1), 0u) != 0 ||
      syscall(SYS_close_range, static_cast<unsigned>(reportFd + 1), ~0u, 0u) != 0) {
    long limit = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < limit; ++fd) {
      if (fd != reportFd) close(fd);
    }
  }
}

// Nothing the process writes goes to the server's console or the journal.
void StandardHandlesToNull(int reportFd) {
  int null = open("/dev/null", O_RDWR);
  if (null < 0) FailInChild(reportFd);
  for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  if (null > 2) close(null);
}

[[noreturn]] void ExecProgram(const Launch& launch, int reportFd) {
  StandardHandlesToNull(reportFd);
  if (launch.workingDir != nullptr && chdir(launch.workingDir) != 0) FailInChild(reportFd);
  execve(launch.program.c_str(), launch.argv.data(), launch.envp.data());
  FailInChild(reportFd);
}

// Spawned, not forked: a fork would copy the whole image of the server a
// second time, and the guard needs none of it in the command. Nothing here
// allocates (the guard is a fork of a process with other threads).
pid_t SpawnCommand(const Launch& launch, int reportFd) {
  if (launch.workingDir != nullptr && chdir(launch.workingDir) != 0) FailInChild(reportFd);
  posix_spawnattr_t attributes;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  int error = posix_spawnattr_init(&attributes);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &all);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) {
    error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  pid_t command = 0;
  if (error == 0) {
    error = posix_spawn(&command, launch.program.c_str(), nullptr, &attributes,
                        launch.argv.data(), launch.envp.data());
  }
  if (error != 0) {
    errno = error;
    FailInChild(reportFd);
  }
  return command;
}

// A command's processes are not killed by the server's death one by one (a
// parent-death signal is not inherited): the process that leads their group
// waits for the command and ends the whole group when the server dies. Its
// exit is the command's. Signals are awaited, not handled: nothing but
// system calls runs in this copy of the server.
[[noreturn]] void GuardCommand(const Launch& launch, int reportFd) {
  DefaultSignals();
  sigset_t awaited;
  sigemptyset(&awaited);
  sigaddset(&awaited, SIGTERM);
  sigaddset(&awaited, SIGCHLD);
  sigprocmask(SIG_BLOCK, &awaited, nullptr);
  CloseServerFiles(reportFd);
  // As on Windows, the command has no standard handles of the server's.
  StandardHandlesToNull(reportFd);
  pid_t command = SpawnCommand(launch, reportFd);
  close(reportFd);
  for (;;) {
    siginfo_t info;
    if (sigwaitinfo(&awaited, &info) == SIGTERM) kill(0, SIGKILL);
    int status = 0;
    if (waitpid(command, &status, WNOHANG) == command) {
      if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
      kill(getpid(), SIGKILL);
    }
  }
}

// In the child, between fork and exec.
[[noreturn]] void BecomeProgram(const Launch& launch, pid_t parent, int reportFd) {
  setpgid(0, 0);
  // The server's death takes the process along, even a kill -9.
  prctl(PR_SET_PDEATHSIG, launch.asCommand ? SIGTERM : SIGKILL);
  if (getppid() != parent) _exit(127);
  if (launch.asCommand) GuardCommand(launch, reportFd);
  DefaultSignals();
  CloseServerFiles(reportFd);
  ExecProgram(launch, reportFd);
}

// The renderer's parent-death signal ends the renderer alone, not what it
// started. A watcher outside its group ends the whole group when the server
// dies, and ends itself once the group is gone. In a group of its own, so
// that no signal to the server's group (a terminal's Ctrl+C) takes it first.
// Only system calls run in this copy of the server.
[[noreturn]] void WatchGroup(pid_t group, pid_t parent) {
  setpgid(0, 0);
  DefaultSignals();
  sigset_t awaited;
  sigemptyset(&awaited);
  sigaddset(&awaited, SIGTERM);
  sigprocmask(SIG_BLOCK, &awaited, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    long limit = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < limit; ++fd) close(fd);
  }
  int null = open("/dev/null", O_RDWR);
  for (int fd = 0; null >= 0 && fd < 3; ++fd) dup2(null, fd);
  if (null > 2) close(null);
  const timespec period{kWatchPollSeconds, 0};
  for (;;) {
    if (getppid() != parent || sigtimedwait(&awaited, nullptr, &period) == SIGTERM) {
      killpg(group, SIGKILL);
      _exit(0);
    }
    if (killpg(group, 0) != 0 && errno == ESRCH) _exit(0);
  }
}

struct Watcher {
  pid_t group;
  pid_t pid;
};

// The watchers that have not been reaped yet.
Mutex watchersLock;
std::vector<Watcher>& Watchers() REQUIRES(watchersLock) {
  // Never destroyed: a renderer may still be started while the process ends.
  static std::vector<Watcher>* watchers = new std::vector<Watcher>;
  return *watchers;
}

void ReapWatchers() {
  MutexLock guard(watchersLock);
  std::vector<Watcher>& watchers = Watchers();
  watchers.erase(std::remove_if(watchers.begin(), watchers.end(),
                                [](const Watcher& watcher) {
                                  int status = 0;
                                  return waitpid(watcher.pid, &status, WNOHANG) == watcher.pid;
                                }),
                 watchers.end());
}

// Once the server has ended a group itself, its watcher goes at once: the
// group's id could pass to other processes before the watcher noticed.
void EndWatcherOf(pid_t group) {
  MutexLock guard(watchersLock);
  for (const Watcher& watcher : Watchers()) {
    if (watcher.group == group) kill(watcher.pid, SIGKILL);
  }
}

// The group exists once the program has been started: it made it before
// its exec. Without a watcher the program still ends with the server.
void WatchStartedGroup(pid_t group, pid_t parent) {
  pid_t watcher = fork();
  if (watcher == 0) WatchGroup(group, parent);
  if (watcher < 0) return;
  MutexLock guard(watchersLock);
  Watchers().push_back(Watcher{group, watcher});
}

void ForkProgram(Launch& launch) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    launch.error = errno;
    return;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) BecomeProgram(launch, parent, report[1]);
  close(report[1]);
  if (pid < 0) {
    launch.error = errno;
    close(report[0]);
    return;
  }
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    launch.error = error;
    return;
  }
  launch.pid = pid;
  if (!launch.asCommand) WatchStartedGroup(pid, parent);
}

// The parent-death signal follows the thread that forked, not the process:
// children are forked by one thread that lives as long as the process.
class Forker {
 public:
  void Run(Launch& launch) {
    MutexLock callers(callers_);
    MutexLock guard(lock_);
    if (!started_) {
      std::thread(&Forker::Serve, this).detach();
      started_ = true;
    }
    pending_ = &launch;
    changed_.NotifyAll();
    while (pending_ != nullptr) changed_.Wait(lock_);
  }

 private:
  void Serve() {
    MutexLock guard(lock_);
    for (;;) {
      while (pending_ == nullptr) changed_.Wait(lock_);
      Launch* launch = pending_;
      // The fork waits on its child's report: not under the lock.
      guard.Unlock();
      ForkProgram(*launch);
      guard.Lock();
      pending_ = nullptr;
      changed_.NotifyAll();
    }
  }

  // One caller at a time hands over its launch.
  Mutex callers_ ACQUIRED_BEFORE(lock_);
  Mutex lock_;
  CondVar changed_;
  Launch* pending_ GUARDED_BY(lock_) = nullptr;
  bool started_ GUARDED_BY(lock_) = false;
};

Forker& TheForker() {
  // Never destroyed: its thread may still wait on it while the process ends.
  static Forker* forker = new Forker;
  return *forker;
}

constexpr size_t kMarkBytes = sizeof(ProcessRecord{}.treeMark);

// A tree's mark is a secret: any process that shows it is taken for one of
// the tree's (and is ended with it), so no other user may guess it.
bool DrawTreeMark(uint8_t (&mark)[kMarkBytes]) {
  size_t filled = 0;
  while (filled < kMarkBytes) {
    // Never waiting for the pool: long filled once a job arrives, and
    // /dev/urandom below does not wait either.
    ssize_t got = getrandom(mark + filled, kMarkBytes - filled, GRND_NONBLOCK);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
  }
  if (filled == kMarkBytes) return true;
  // Kernels older than getrandom, or a pool not filled yet.
  int random = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (random < 0) return false;
  filled = 0;
  while (filled < kMarkBytes) {
    ssize_t got = read(random, mark + filled, kMarkBytes - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<size_t>(got);
  }
  close(random);
  return filled == kMarkBytes;
}

std::string TreeMark(const ProcessRecord& record) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t byte : record.treeMark) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

bool IsTreeMark(const char* text) {
  size_t length = std::strlen(text);
  return length == 2 * kMarkBytes &&
         std::strspn(text, "0123456789abcdef") == length;
}

// A status file is a few kilobytes; the Uid line comes early in it.
constexpr size_t kStatusMax = 64 * 1024;

// What fd gives until its end, or max bytes.
std::string ReadAll(int fd, size_t max) {
  std::string text;
  char chunk[4096];
  while (text.size() < max) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  return text;
}

// True when the process is this server's user, for real and in effect: a
// process of another user that shows the mark has copied it, and is none of
// the tree's.
bool OwnProcess(int procDir) {
  int fd = openat(procDir, "status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string status = ReadAll(fd, kStatusMax);
  close(fd);
  return StatusTextNamesUser(status, getuid(), geteuid());
}

// 1 when process pid is this user's and its environment holds one of the
// variable entries. Both are read through one directory of the process's,
// so that they are of the same process even when its id passes on.
bool EnvironmentHoldsAny(const char* pid, const std::vector<std::string>& entries) {
  std::string path = std::string("/proc/") + pid;
  int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  int fd = OwnProcess(dir) ? openat(dir, "environ", O_RDONLY | O_CLOEXEC) : -1;
  close(dir);
  if (fd < 0) return false;
  std::string text = ReadAll(fd, std::string::npos);
  close(fd);
  return EnvironmentTextHoldsAny(text, entries);
}

// The marks named in a record file of this user's, as environment entries.
// A record that another user could have written names nothing: it would
// have the server end processes of that user's choosing.
std::vector<std::string> RecordedMarks(const char* recordPath) {
  std::vector<std::string> entries;
  int fd = open(recordPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return entries;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    return entries;
  }
  std::FILE* file = fdopen(fd, "r");
  if (file == nullptr) {
    close(fd);
    return entries;
  }
  char mark[64];
  while (std::fscanf(file, "%63s", mark) == 1) {
    if (IsTreeMark(mark)) entries.push_back(std::string(kTreeMarkName) + "=" + mark);
  }
  std::fclose(file);
  return entries;
}

// Written under another name and renamed into place, readable by this user
// alone: a reader never sees half of it, and a link in its place is replaced,
// not followed.
bool WritePrivately(const char* path, const std::string& text) {
  std::string next = std::string(path) + ".new";
  unlink(next.c_str());
  int fd = open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  bool whole = written == text.size();
  if (close(fd) != 0) whole = false;
  if (!whole || rename(next.c_str(), path) != 0) {
    unlink(next.c_str());
    return false;
  }
  return true;
}

// A process that is being ended may start others meanwhile: a few passes.
constexpr int kMarkSweeps = 3;

// Ends every process but this one that carries one of the mark entries; how
// many there were.
int EndMarkedProcesses(const std::vector<std::string>& entries) {
  std::set<pid_t> ended;
  for (int sweep = 0; sweep < kMarkSweeps; ++sweep) {
    size_t before = ended.size();
    if (DIR* processes = opendir("/proc")) {
      while (dirent* process = readdir(processes)) {
        pid_t pid = static_cast<pid_t>(std::atoi(process->d_name));
        if (pid <= 0 || pid == getpid() || !EnvironmentHoldsAny(process->d_name, entries)) {
          continue;
        }
        if (kill(pid, SIGKILL) == 0) ended.insert(pid);
      }
      closedir(processes);
    }
    if (ended.size() == before) break;
  }
  return static_cast<int>(ended.size());
}

// The arguments of a command line, null-terminated, pointing into words.
bool SplitArguments(const char* commandLine, std::vector<char>& words,
                    std::vector<char*>& argv) {
  // Each argument is at most the line's length, plus its terminator.
  size_t length = std::strlen(commandLine);
  words.assign(2 * length + 2, 0);
  int count = SplitCommandLine(commandLine, words.data(), static_cast<unsigned>(words.size()));
  if (count < 1 || words[0] == 0) return false;
  for (char* word = words.data(); static_cast<int>(argv.size()) < count;
       word += std::strlen(word) + 1) {
    argv.push_back(word);
  }
  argv.push_back(nullptr);
  return true;
}

}  // namespace

bool EnvironmentTextHoldsAny(const std::string& environ, const std::vector<std::string>& entries) {
  // Each entry, the first one included, is preceded by a terminator here.
  std::string text = std::string(1, '\0') + environ;
  for (const std::string& entry : entries) {
    if (text.find(std::string(1, '\0') + entry + std::string(1, '\0')) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool StatusTextNamesUser(const std::string& status, unsigned realUid, unsigned effectiveUid) {
  size_t from = 0;
  while (from < status.size()) {
    size_t end = status.find('\n', from);
    if (end == std::string::npos) end = status.size();
    std::string line = status.substr(from, end - from);
    from = end + 1;
    unsigned real = 0, effective = 0;
    if (std::sscanf(line.c_str(), "Uid: %u %u", &real, &effective) == 2) {
      return real == realUid && effective == effectiveUid;
    }
  }
  return false;
}

std::string TreeMarkEntry(const ProcessRecord& record) {
  if (record.tree == 0) return std::string();
  return std::string(kTreeMarkName) + "=" + TreeMark(record);
}

bool InProcessTree(pid_t pid, const ProcessRecord& record) {
  if (record.process == 0 || pid <= 0) return false;
  pid_t root = static_cast<pid_t>(record.process);
  // A reaped id may belong to another process by now; a group's id is not
  // handed out again while the group has members.
  if (pid == root && !record.exited) return true;
  if (getpgid(pid) == root) return true;
  if (record.tree == 0) return false;
  return EnvironmentHoldsAny(std::to_string(pid).c_str(), {TreeMarkEntry(record)});
}

int ProcessStillActive(ProcessRecord& record) {
  ReapWatchers();
  if (record.process == 0 || record.exited) return 0;
  pid_t pid = static_cast<pid_t>(record.process);
  int ended = EndedButNotReaped(pid);
  if (ended == 0) return 1;
  if (ended == 1) {
    if (record.treeEndsWithIt) {
      EndGroupOf(pid);
      // Helpers that left the group still carry the mark.
      EndProcessTreeLeftovers(record);
    }
    // What stays once the process has ended stays for good.
    EndWatcherOf(pid);
    ReapWithin(record);
    return 0;
  }
  // Not our child: it runs while it exists.
  if (errno == ECHILD && kill(pid, 0) == 0 && !IsZombie(pid)) return 1;
  record.exited = 1;
  return 0;
}

ProcessRecord CurrentProcessRecord() {
  ProcessRecord record;
  record.process = static_cast<uintptr_t>(getpid());
  record.processId = static_cast<uint32_t>(getpid());
  return record;
}

int StartMarkedProcess(const char* program, std::vector<char*> argv, const char* workingDir,
                       bool asCommand, ProcessRecord& record) {
  Launch launch;
  launch.program = program;
  launch.argv = std::move(argv);
  launch.asCommand = asCommand;
  static std::atomic<uint32_t> launches{0};
  ProcessRecord started;
  started.tree = ++launches;
  // Without a mark the tree could not be told from others: no start.
  if (!DrawTreeMark(started.treeMark)) return 0;
  size_t nameLength = std::strlen(kTreeMarkName);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, kTreeMarkName, nameLength) == 0 && (*entry)[nameLength] == '=') {
      continue;
    }
    launch.environment.push_back(*entry);
  }
  // Inherited by everything the process starts: a tree that a killed server
  // left behind is found by it.
  launch.environment.push_back(TreeMarkEntry(started));
  for (std::string& entry : launch.environment) launch.envp.push_back(&entry[0]);
  launch.envp.push_back(nullptr);
  if (workingDir != nullptr && workingDir[0] != 0) launch.workingDir = workingDir;

  TheForker().Run(launch);
  if (launch.pid == 0) {
    errno = launch.error;
    return 0;
  }
  started.process = static_cast<uintptr_t>(launch.pid);
  started.processId = static_cast<uint32_t>(launch.pid);
  started.threadId = static_cast<uint32_t>(launch.pid);
  record = started;
  return 1;
}

int StartProcess(const char* commandLine, const char* workingDir,
                 ProcessRecord& record) {
  std::vector<char> words;
  std::vector<char*> argv;
  if (!SplitArguments(commandLine, words, argv)) return 0;
  std::string program = ResolveProgram(argv[0]);
  if (!StartMarkedProcess(program.c_str(), std::move(argv), workingDir, false, record)) return 0;
  record.treeEndsWithIt = 1;
  return 1;
}

int StartCommandProcess(const char* commandLine, const char* workingDir,
                        ProcessRecord& record) {
  if (!StartProcess(commandLine, workingDir, record)) return 0;
  record.treeEndsWithIt = 0;
  return 1;
}

namespace {

int SpawnChild(const char* commandLine, bool detached, ProcessRecord& record) {
  std::vector<char> words;
  std::vector<char*> argv;
  if (!SplitArguments(commandLine, words, argv)) return 0;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return 0;
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return 0;
  }
  int failed = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  failed |= posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  failed |= posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (detached) failed |= posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  if (failed == 0) {
    failed = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return 0;
  record = ProcessRecord{};
  record.process = static_cast<uintptr_t>(pid);
  record.processId = static_cast<uint32_t>(pid);
  return 1;
}

}  // namespace

int StartChildProcess(const char* commandLine, ProcessRecord& record) {
  return SpawnChild(commandLine, false, record);
}

int StartDetachedChildProcess(const char* commandLine, ProcessRecord& record) {
  return SpawnChild(commandLine, true, record);
}

int KillProcess(ProcessRecord& record) {
  pid_t pid = static_cast<pid_t>(record.process);
  // A reaped id may belong to another process by now.
  if (pid == getpid() || !ProcessStillActive(record)) return 0;
  int sent = 0;
  if (getpgid(pid) == pid) sent = killpg(pid, SIGKILL) == 0;
  if (!sent) sent = kill(pid, SIGKILL) == 0;
  EndProcessTreeLeftovers(record);
  if (sent) EndWatcherOf(pid);
  if (sent) ReapWithin(record);
  return sent;
}

int RecordProcessTree(const char* recordPath, const ProcessRecord& record) {
  return RecordProcessTrees(recordPath, &record, 1);
}

int RecordProcessTrees(const char* recordPath, const ProcessRecord* records, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (records[i].tree != 0) text += TreeMark(records[i]) + "\n";
  }
  if (text.empty()) return 0;
  return WritePrivately(recordPath, text) ? 1 : 0;
}

int EndRecordedProcessTree(const char* recordPath) {
  std::vector<std::string> entries = RecordedMarks(recordPath);
  std::remove(recordPath);
  if (entries.empty()) return 0;
  return EndMarkedProcesses(entries);
}

int EndProcessTreeLeftovers(const ProcessRecord& record) {
  if (record.tree == 0) return 0;
  return EndMarkedProcesses({TreeMarkEntry(record)});
}

void ForgetProcessTree(const char* recordPath) { std::remove(recordPath); }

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
  // Idle only when every thread is.
  for (pid_t tid : ThreadsOf(static_cast<pid_t>(record.process))) {
    int policy = sched_getscheduler(tid);
    if (policy < 0) return -1;
    if (policy == SCHED_IDLE) continue;
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0) return -1;
    if (nice < kIdleNice) return 0;
  }
  return 1;
}

void CloseProcessThread(ProcessRecord& record) { record.thread = 0; }

void CloseProcess(ProcessRecord& record) {
  // A child that has ended but was not yet waited for leaves no zombie, nor
  // anything it started.
  if (record.process != 0 && !record.exited) ProcessStillActive(record);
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
