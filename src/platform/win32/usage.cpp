#include <windows.h>
#include <psapi.h>

#include <cstddef>
#include <cstring>

#include "platform/process.h"

namespace plat {

namespace {

// A renderer and its helpers are a handful; a larger job is summed in part.
constexpr DWORD kListedProcesses = 256;
constexpr uint64_t kTicksPerMs = 10000;         // FILETIME: 100 ns
constexpr uint64_t kUnixEpochTicks = 116444736000000000ULL;

uint64_t Ticks(const FILETIME& time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}
uint64_t Ticks(const LARGE_INTEGER& time) { return static_cast<uint64_t>(time.QuadPart); }

bool CpuTicks(HANDLE process, uint64_t& ticks) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
  ticks = Ticks(kernel) + Ticks(user);
  return true;
}

uint64_t CommittedBytes(HANDLE process) {
  PROCESS_MEMORY_COUNTERS_EX counters;
  std::memset(&counters, 0, sizeof counters);
  if (!GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                            sizeof counters)) {
    return 0;
  }
  return counters.PrivateUsage;
}

struct ProcessList {
  JOBOBJECT_BASIC_PROCESS_ID_LIST head;
  ULONG_PTR more[kListedProcesses - 1];
};

// The committed memory of the job's live processes.
bool SumListed(HANDLE job, uint64_t& bytes) {
  ProcessList list;
  std::memset(&list, 0, sizeof list);
  if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &list, sizeof list, nullptr) &&
      GetLastError() != ERROR_MORE_DATA) {
    return false;
  }
  DWORD count = list.head.NumberOfProcessIdsInList;
  if (count > kListedProcesses) count = kListedProcesses;
  const ULONG_PTR* ids = list.head.ProcessIdList;
  for (DWORD i = 0; i < count; ++i) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                                 static_cast<DWORD>(ids[i]));
    if (process == nullptr) continue;
    bytes += CommittedBytes(process);
    CloseHandle(process);
  }
  return true;
}

// Wine names itself through an export of its ntdll. It keeps no accounting
// of a job and gives another process's times as noise.
bool UnderWine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

}  // namespace

TreeUsage ProcessTreeUsage(const ProcessRecord& record) {
  TreeUsage usage;
  if (record.process == 0) return usage;
  HANDLE process = reinterpret_cast<HANDLE>(record.process);
  // As on Linux, where an ended process's figures are gone with it.
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code) || code != STILL_ACTIVE) return usage;
  if (UnderWine() && GetProcessId(process) != GetCurrentProcessId()) return usage;
  HANDLE job = reinterpret_cast<HANDLE>(record.tree);
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting;
  std::memset(&accounting, 0, sizeof accounting);
  if (job == nullptr ||
      !QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                 sizeof accounting, nullptr)) {
    uint64_t ticks = 0;
    if (!CpuTicks(process, ticks)) return usage;
    usage.known = true;
    usage.cpuMs = ticks / kTicksPerMs;
    usage.memoryBytes = CommittedBytes(process);
    return usage;
  }
  // A system that keeps no accounting for the job (Wine) counts none of its
  // processes while one of them runs.
  if (accounting.ActiveProcesses == 0) return usage;
  usage.known = true;
  usage.cpuMs = (Ticks(accounting.TotalUserTime) + Ticks(accounting.TotalKernelTime)) / kTicksPerMs;
  SumListed(job, usage.memoryBytes);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  std::memset(&limits, 0, sizeof limits);
  if (QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits,
                                nullptr)) {
    usage.peakMemoryBytes = limits.PeakJobMemoryUsed;
  }
  return usage;
}

SelfUsage ProcessSelfUsage() {
  SelfUsage usage;
  HANDLE self = GetCurrentProcess();
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    usage.cpuMicros = (Ticks(kernel) + Ticks(user)) / 10;
    uint64_t since1601 = Ticks(created);
    if (since1601 > kUnixEpochTicks) {
      usage.startUnixSeconds = static_cast<int64_t>((since1601 - kUnixEpochTicks) / 10000000);
    }
  }
  // A running process has a working set and handles: Wine's zeros say
  // nothing.
  PROCESS_MEMORY_COUNTERS counters;
  std::memset(&counters, 0, sizeof counters);
  if (GetProcessMemoryInfo(self, &counters, sizeof counters) && counters.WorkingSetSize != 0) {
    usage.residentBytes = static_cast<int64_t>(counters.WorkingSetSize);
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles) && handles != 0) usage.openFds = handles;
  return usage;
}

}  // namespace plat
