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

// The committed memory and the time of the job's live processes.
bool SumListed(HANDLE job, uint64_t& bytes, uint64_t& ticks) {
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
    uint64_t own = 0;
    if (CpuTicks(process, own)) ticks += own;
    CloseHandle(process);
  }
  return true;
}

}  // namespace

TreeUsage ProcessTreeUsage(const ProcessRecord& record) {
  TreeUsage usage;
  if (record.process == 0) return usage;
  HANDLE process = reinterpret_cast<HANDLE>(record.process);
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
  usage.known = true;
  uint64_t jobTicks = Ticks(accounting.TotalUserTime) + Ticks(accounting.TotalKernelTime);
  uint64_t listedTicks = 0;
  SumListed(job, usage.memoryBytes, listedTicks);
  // A system that keeps no time for the job (Wine) still says what its live
  // processes spent.
  usage.cpuMs = (jobTicks != 0 ? jobTicks : listedTicks) / kTicksPerMs;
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
  PROCESS_MEMORY_COUNTERS counters;
  std::memset(&counters, 0, sizeof counters);
  if (GetProcessMemoryInfo(self, &counters, sizeof counters)) {
    usage.residentBytes = static_cast<int64_t>(counters.WorkingSetSize);
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles)) usage.openFds = handles;
  return usage;
}

}  // namespace plat
