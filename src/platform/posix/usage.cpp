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

// One process's share: its time and what its reaped children left, and its
// proportional set (its resident set where the kernel has no rollup).
bool AddProcess(int dir, uint64_t& ticks, uint64_t& bytes) {
  char text[kStatMax];
  if (ReadBounded(dir, "stat", text, sizeof text) <= 0) return false;
  unsigned long long fields[kUtime + 4] = {};
  if (StatFields(text, fields, kUtime + 4) < kUtime + 4) return false;
  ticks += fields[kUtime] + fields[kUtime + 1] + fields[kUtime + 2] + fields[kUtime + 3];
  char rollup[kRollupMax];
  uint64_t pss = 0;
  if (ReadBounded(dir, "smaps_rollup", rollup, sizeof rollup) > 0 &&
      KilobytesOf(rollup, "Pss:", pss)) {
    bytes += pss;
  } else {
    bytes += ResidentBytes(dir);
  }
  return true;
}

// Only a process of this user can carry the mark (InProcessTree checks it
// again); the owner of its directory says so without opening a file.
bool MayBeInTree(int proc, const char* name, pid_t pid, pid_t root) {
  if (getpgid(pid) == root) return true;
  struct stat info;
  return fstatat(proc, name, &info, 0) == 0 && info.st_uid == geteuid();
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
  uint64_t ticks = 0;
  uint64_t bytes = 0;
  // Without the root's own figures the sum would drop as if time ran back.
  char rootName[16];
  std::snprintf(rootName, sizeof rootName, "%d", static_cast<int>(root));
  int rootDir = openat(proc, rootName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool rootRead = rootDir >= 0 && AddProcess(rootDir, ticks, bytes);
  if (rootDir >= 0) close(rootDir);
  while (rootRead) {
    dirent* entry = readdir(processes);
    if (entry == nullptr) break;
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || pid == root || pid == getpid() ||
        !MayBeInTree(proc, entry->d_name, pid, root) || !InProcessTree(pid, record)) {
      continue;
    }
    int dir = openat(proc, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;
    AddProcess(dir, ticks, bytes);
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
