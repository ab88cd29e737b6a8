#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "platform/mutex.h"
#include "platform/posix/marked_start.h"
#include "platform/process.h"

namespace plat {

namespace {

// /proc/<pid>/stat is one line whose name is at most 16 bytes; the rollup
// is some twenty short lines.
constexpr size_t kStatMax = 1024;
constexpr size_t kRollupMax = 4096;
constexpr size_t kStatmMax = 256;
// /proc/stat holds a line per processor and one per interrupt before btime.
constexpr size_t kProcStatMax = 1 << 20;

// At most size - 1 bytes of a file below dir (-1 for none), zero-terminated;
// how many were read, -1 when it could not be opened.
ssize_t ReadBounded(int dir, const char* name, char* text, size_t size) {
  int fd = dir >= 0 ? openat(dir, name, O_RDONLY | O_CLOEXEC) : open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got + 1 < size) {
    ssize_t n = read(fd, text + got, size - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  text[got] = 0;
  return static_cast<ssize_t>(got);
}

// The fields of a stat line after the name, which may hold blanks and
// parentheses of its own: field 3 (the state) is fields[0].
int StatFields(const char* text, unsigned long long* fields, int wanted) {
  const char* at = std::strrchr(text, ')');
  if (at == nullptr) return 0;
  ++at;
  int count = 0;
  while (count < wanted) {
    while (*at == ' ') ++at;
    if (*at == 0 || *at == '\n') break;
    char* end = nullptr;
    fields[count++] = std::strtoull(at, &end, 10);
    if (end == at) {  // the state letter
      while (*at != 0 && *at != ' ') ++at;
    } else {
      at = end;
    }
  }
  return count;
}

// Fields 14 to 17: utime, stime, cutime, cstime.
constexpr int kUtime = 14 - 3;
constexpr int kStarttime = 22 - 3;

uint64_t TicksPerSecond() {
  long ticks = sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<uint64_t>(ticks) : 100;
}

// The value in kB of a "Name:  N kB" line.
bool KilobytesOf(const char* text, const char* name, uint64_t& bytes) {
  size_t length = std::strlen(name);
  for (const char* line = text; line != nullptr && *line != 0;) {
    if (std::strncmp(line, name, length) == 0) {
      bytes = std::strtoull(line + length, nullptr, 10) * 1024;
      return true;
    }
    line = std::strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  return false;
}

uint64_t ResidentBytes(int dir) {
  char text[kStatmMax];
  if (ReadBounded(dir, "statm", text, sizeof text) <= 0) return 0;
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

struct Stat {
  uint64_t ticks = 0;  // its own time and what its reaped children left
  uint64_t start = 0;  // clock ticks after the boot
};

bool ReadStat(int dir, Stat& stat) {
  char text[kStatMax];
  if (ReadBounded(dir, "stat", text, sizeof text) <= 0) return false;
  unsigned long long fields[kStarttime + 1] = {};
  if (StatFields(text, fields, kStarttime + 1) < kStarttime + 1) return false;
  stat.ticks = fields[kUtime] + fields[kUtime + 1] + fields[kUtime + 2] + fields[kUtime + 3];
  stat.start = fields[kStarttime];
  return true;
}

// Its proportional set; its resident set where the kernel has no rollup.
uint64_t MemoryOf(int dir) {
  char rollup[kRollupMax];
  uint64_t pss = 0;
  if (ReadBounded(dir, "smaps_rollup", rollup, sizeof rollup) > 0 &&
      KilobytesOf(rollup, "Pss:", pss)) {
    return pss;
  }
  return ResidentBytes(dir);
}

// Every process of the tree descends from its root, so none started before
// it: that spares the reading of most processes' environments.
bool InTree(int dir, pid_t pid, const ProcessRecord& record, uint64_t rootStart, Stat& stat) {
  pid_t root = static_cast<pid_t>(record.process);
  bool grouped = getpgid(pid) == root;
  if (!ReadStat(dir, stat)) return false;
  if (grouped) return true;
  if (record.tree == 0 || stat.start < rootStart) return false;
  struct stat info;
  // Only a process of this user can carry the mark; its directory's owner
  // says so without opening a file.
  return fstat(dir, &info) == 0 && info.st_uid == geteuid() && InProcessTree(pid, record);
}

// Processes found outside a tree are not read again for a while: most of a
// machine's processes are none of the renderer's. Their ids pass on only
// after the id space wraps; the list is dropped now and then all the same.
constexpr int kStrangerCalls = 60;
struct Strangers {
  uintptr_t tree = 0;
  pid_t root = 0;
  uint64_t rootStart = 0;
  int calls = 0;
  std::unordered_set<pid_t> pids;
};
Mutex strangersLock;
Strangers strangers GUARDED_BY(strangersLock);

void KnowStrangersOf(pid_t root, uintptr_t tree, uint64_t rootStart) REQUIRES(strangersLock) {
  if (strangers.root == root && strangers.tree == tree && strangers.rootStart == rootStart &&
      ++strangers.calls < kStrangerCalls) {
    return;
  }
  strangers.root = root;
  strangers.tree = tree;
  strangers.rootStart = rootStart;
  strangers.calls = 0;
  strangers.pids.clear();
}

int64_t BootSeconds() {
  char* text = static_cast<char*>(std::malloc(kProcStatMax));
  if (text == nullptr) return 0;
  int64_t boot = 0;
  if (ReadBounded(-1, "/proc/stat", text, kProcStatMax) > 0) {
    const char* line = std::strstr(text, "\nbtime ");
    if (line != nullptr) boot = std::strtoll(line + 7, nullptr, 10);
  }
  std::free(text);
  return boot;
}

// Fixed for the life of the process: read once.
int64_t StartSeconds() {
  static std::atomic<int64_t> start{0};
  int64_t known = start.load(std::memory_order_relaxed);
  if (known != 0) return known;
  char text[kStatMax];
  unsigned long long fields[kStarttime + 1] = {};
  if (ReadBounded(-1, "/proc/self/stat", text, sizeof text) <= 0 ||
      StatFields(text, fields, kStarttime + 1) < kStarttime + 1) {
    return 0;
  }
  int64_t boot = BootSeconds();
  if (boot == 0) return 0;
  known = boot + static_cast<int64_t>(fields[kStarttime] / TicksPerSecond());
  start.store(known, std::memory_order_relaxed);
  return known;
}

int64_t OpenFds() {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int64_t count = 0;
  while (dirent* entry = readdir(fds)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(fds);
  // The listing's own descriptor.
  return count > 0 ? count - 1 : 0;
}

}  // namespace

TreeUsage ProcessTreeUsage(const ProcessRecord& record) {
  TreeUsage usage;
  if (record.process == 0 || record.exited) return usage;
  pid_t root = static_cast<pid_t>(record.process);
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return usage;
  int proc = dirfd(processes);
  // Without the root's own figures the sum would drop as if time ran back.
  char rootName[16];
  std::snprintf(rootName, sizeof rootName, "%d", static_cast<int>(root));
  int rootDir = openat(proc, rootName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Stat rootStat;
  bool rootRead = rootDir >= 0 && ReadStat(rootDir, rootStat);
  uint64_t ticks = rootStat.ticks;
  uint64_t bytes = rootRead ? MemoryOf(rootDir) : 0;
  if (rootDir >= 0) close(rootDir);
  plat::MutexLock guard(strangersLock);
  if (rootRead) KnowStrangersOf(root, record.tree, rootStat.start);
  while (rootRead) {
    dirent* entry = readdir(processes);
    if (entry == nullptr) break;
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || pid == root || pid == getpid()) continue;
    // A stranger may still join the group.
    if (strangers.pids.count(pid) != 0 && getpgid(pid) != root) continue;
    int dir = openat(proc, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;
    Stat stat;
    if (InTree(dir, pid, record, rootStat.start, stat)) {
      ticks += stat.ticks;
      bytes += MemoryOf(dir);
    } else {
      strangers.pids.insert(pid);
    }
    close(dir);
  }
  closedir(processes);
  if (!rootRead) return usage;
  usage.known = true;
  usage.cpuMs = ticks * 1000 / TicksPerSecond();
  usage.memoryBytes = bytes;
  return usage;
}

SelfUsage ProcessSelfUsage() {
  SelfUsage usage;
  rusage self;
  if (getrusage(RUSAGE_SELF, &self) == 0) {
    auto micros = [](const timeval& t) {
      return static_cast<uint64_t>(t.tv_sec) * 1000000 + static_cast<uint64_t>(t.tv_usec);
    };
    usage.cpuMicros = micros(self.ru_utime) + micros(self.ru_stime);
  }
  int dir = open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    uint64_t resident = ResidentBytes(dir);
    close(dir);
    if (resident != 0) usage.residentBytes = static_cast<int64_t>(resident);
  }
  usage.openFds = OpenFds();
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    usage.maxFds = static_cast<int64_t>(files.rlim_cur);
  }
  usage.startUnixSeconds = StartSeconds();
  return usage;
}

}  // namespace plat
