/*
 * Answers memory, processor and kernel version queries from /proc, sysinfo, sysconf and uname, in
 * records whose figures are narrowed to 32 bits. Memory figures are gathered in 64-bit bytes, from
 * the meminfo file or else from the sysinfo call, and are narrowed only when the record is filled.
 * A source that fails leaves the fields it would have set as the caller passed them, and only the
 * version query reports failure. The state shared between calls is the path of the meminfo file,
 * held in an atomic.
 */
#include "platform/sysinfo.h"

#include <sys/sysinfo.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat {

namespace {

// Numbers the manager knows from the Windows records.
constexpr uint16_t kArchitectureIntel = 0;
constexpr uint16_t kArchitectureArm = 5;
constexpr uint16_t kArchitectureIa64 = 6;
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint16_t kArchitectureArm64 = 12;
constexpr uint16_t kArchitectureUnknown = 0xFFFF;
constexpr uint32_t kPlatformNt = 2;

// The lowest address Linux maps by default (vm.mmap_min_addr).
constexpr uint64_t kLowestUserAddress = 0x10000;

// Saturates rather than wraps: 5 GiB (0x140000000) gives 0xFFFFFFFF, where a plain cast would give
// 1 GiB.
uint32_t Clamp32(uint64_t value) {
  return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

// Inclusive bound, chosen by this build's pointer size and not by the kernel's: the end of a
// 47-bit space, or of the lower 3 GiB for 32-bit pointers.
uint64_t HighestUserAddress() {
  return sizeof(void*) >= 8 ? 0x7FFFFFFFFFFFull : 0xBFFFFFFFull;
}

// The process's mapped size; 0 when /proc does not tell.
uint64_t OwnVirtualSize() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long pages = 0;
  // The first field of statm is the total program size, counted in pages.
  int read = std::fscanf(statm, "%lu", &pages);
  std::fclose(statm);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (read != 1 || pageSize <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

const char kMemoryInfoFile[] = "/proc/meminfo";
std::atomic<const char*> memoryInfoFile{kMemoryInfoFile};

// Bytes.
struct MemoryFigures {
  uint64_t total = 0;
  uint64_t available = 0;
  uint64_t swapTotal = 0;
  uint64_t swapFree = 0;
};

// The kernel's own estimate of what a program may take without swapping
// (MemAvailable, since Linux 3.14) counts the page cache and the reclaimable
// kernel memory; a kernel without it gets free memory, buffers and cache.
bool ReadMemoryInfo(const char* path, MemoryFigures& out) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  struct Key {
    const char* name;
    uint64_t kib = 0;
    bool found = false;
  };
  // The code after the loop picks these by index, so a new key belongs at the end.
  Key keys[] = {{"MemTotal"}, {"MemAvailable"}, {"MemFree"}, {"Buffers"},
                {"Cached"},   {"SwapTotal"},    {"SwapFree"}};
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    char name[64];
    unsigned long long kib = 0;
    // The width 63 leaves room for the terminator in name. Lines without a colon and a number are
    // skipped.
    if (std::sscanf(line, "%63[^:]: %llu", name, &kib) != 2) continue;
    for (Key& key : keys) {
      if (std::strcmp(name, key.name) == 0 && !key.found) {
        key.kib = kib;
        key.found = true;
      }
    }
  }
  std::fclose(file);
  // Only MemTotal is required; other absent keys count as 0. Failing here leaves out untouched for
  // the sysinfo fallback.
  if (!keys[0].found) return false;
  constexpr uint64_t kKiB = 1024;
  out.total = keys[0].kib * kKiB;
  out.available = keys[1].found ? keys[1].kib * kKiB
                                : (keys[2].kib + keys[3].kib + keys[4].kib) * kKiB;
  out.swapTotal = keys[5].kib * kKiB;
  out.swapFree = keys[6].kib * kKiB;
  return true;
}

// Where /proc is not mounted: free memory and buffers.
bool ReadSysinfo(MemoryFigures& out) {
  struct sysinfo info;
  if (sysinfo(&info) != 0) return false;
  // The counts are multiples of mem_unit; a unit of 0 would turn them all into 0, so they are then
  // taken as bytes.
  uint64_t unit = info.mem_unit != 0 ? info.mem_unit : 1;
  out.total = static_cast<uint64_t>(info.totalram) * unit;
  out.available = (static_cast<uint64_t>(info.freeram) + info.bufferram) * unit;
  out.swapTotal = static_cast<uint64_t>(info.totalswap) * unit;
  out.swapFree = static_cast<uint64_t>(info.freeswap) * unit;
  return true;
}

// A prefix match, so "armv7l" counts as "arm". "arm64" also begins with "arm" and must therefore
// be tested first.
bool MachineIs(const char* machine, const char* prefix) {
  return std::strncmp(machine, prefix, std::strlen(prefix)) == 0;
}

bool IsX86_32(const char* machine) {
  return machine[0] == 'i' && machine[1] >= '3' && machine[1] <= '6' &&
         std::strcmp(machine + 2, "86") == 0;
}

}  // namespace

// Only the pointer is kept, so the string must outlive the queries that use it. Null restores the
// default.
void SetMemoryInfoFile(const char* path) {
  memoryInfoFile = path != nullptr ? path : kMemoryInfoFile;
}

void QueryMemoryStatus(MemoryStatus32& out) {
  MemoryFigures figures;
  if (!ReadMemoryInfo(memoryInfoFile.load(), figures) && !ReadSysinfo(figures)) return;
  uint64_t total = figures.total;
  // The cap keeps total - available from wrapping below zero in the load.
  uint64_t available = figures.available > total ? total : figures.available;
  // Multiplied before dividing, as integer division would lose the fraction: 16 GiB with 4 GiB
  // available gives 75.
  out.memoryLoad = total != 0 ? static_cast<uint32_t>((total - available) * 100 / total) : 0;
  out.totalPhys = Clamp32(total);
  out.availPhys = Clamp32(available);
  // The commit limit: memory and swap together.
  out.totalPageFile = Clamp32(total + figures.swapTotal);
  out.availPageFile = Clamp32(available + figures.swapFree);
  // Both bounds are usable addresses, hence the + 1; with 32-bit pointers this is 0xBFFF0000.
  uint64_t space = HighestUserAddress() - kLowestUserAddress + 1;
  uint64_t used = OwnVirtualSize();
  out.totalVirtual = Clamp32(space);
  out.availVirtual = Clamp32(used < space ? space - used : 0);
}

void QuerySystemInfo(SystemInfo32& out) {
  long pageSize = sysconf(_SC_PAGESIZE);
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  if (pageSize > 0) {
    out.pageSize = static_cast<uint32_t>(pageSize);
    // mmap places mappings on page boundaries.
    out.allocationGranularity = static_cast<uint32_t>(pageSize);
  }
  if (processors > 0) {
    out.numberOfProcessors = static_cast<uint32_t>(processors);
    // One bit per processor, so 4 give 0xF. Shifting a 32-bit value by 32 or more is undefined, so
    // larger counts take the full mask directly.
    out.activeProcessorMask =
        processors >= 32 ? 0xFFFFFFFFu : (1u << static_cast<unsigned>(processors)) - 1u;
  }
  out.minimumApplicationAddress = Clamp32(kLowestUserAddress);
  out.maximumApplicationAddress = Clamp32(HighestUserAddress());
  struct utsname names;
  if (uname(&names) != 0) return;
  const char* machine = names.machine;
  if (std::strcmp(machine, "x86_64") == 0) {
    out.processorArchitecture = kArchitectureAmd64;
    out.processorType = 8664;
  } else if (IsX86_32(machine)) {
    out.processorArchitecture = kArchitectureIntel;
    // 386, 486 or 586 as Windows gives them.
    uint32_t generation = machine[1] == '6' ? 5u : static_cast<uint32_t>(machine[1] - '0');
    // "i486" gives 4 * 100 + 86 = 486, and "i686" is lowered to 586.
    out.processorType = generation * 100u + 86u;
  } else if (MachineIs(machine, "aarch64") || MachineIs(machine, "arm64")) {
    out.processorArchitecture = kArchitectureArm64;
  } else if (MachineIs(machine, "arm")) {
    out.processorArchitecture = kArchitectureArm;
  } else if (MachineIs(machine, "ia64")) {
    out.processorArchitecture = kArchitectureIa64;
  } else {
    out.processorArchitecture = kArchitectureUnknown;
  }
}

int QueryVersionInfo(VersionInfo32& out) {
  struct utsname names;
  if (uname(&names) != 0) return 0;
  // The release reads major.minor.patch followed by the distribution's part.
  unsigned long numbers[3] = {0, 0, 0};
  const char* at = names.release;
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    // Stored before the check for a dot, so the last number counts too: "5.15.0-91-generic" gives
    // 5, 15 and 0, while "6.1-rc2" stops after 1 and leaves the third at 0.
    numbers[i] = std::strtoul(at, &end, 10);
    if (end == at || *end != '.') break;
    at = end + 1;
  }
  out.majorVersion = Clamp32(numbers[0]);
  out.minorVersion = Clamp32(numbers[1]);
  out.buildNumber = Clamp32(numbers[2]);
  out.platformId = kPlatformNt;
  std::snprintf(out.csdVersion, sizeof out.csdVersion, "%s", names.version);
  return 1;
}


}  // namespace plat
