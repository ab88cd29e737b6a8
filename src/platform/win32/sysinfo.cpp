/*
 * Fills 32-bit records with the memory, processor and version figures Windows reports. Each query
 * clears a local Win32 structure, lets the system fill it and copies it out field by field, with
 * pointer-sized values narrowed by Low32. No state is kept between calls, and only the version
 * query can report failure.
 */
#include "platform/sysinfo.h"

#include <windows.h>

#include <cstring>

namespace plat {

namespace {
// Keeps the low 32 bits: in a 64-bit build 0x100001000 becomes 0x1000, while a 32-bit build loses
// nothing.
uint32_t Low32(uintptr_t value) { return static_cast<uint32_t>(value); }
}  // namespace

void SetMemoryInfoFile(const char*) {}

void QueryMemoryStatus(MemoryStatus32& out) {
  MEMORYSTATUS status;
  std::memset(&status, 0, sizeof status);
  status.dwLength = sizeof status;
  GlobalMemoryStatus(&status);
  out.memoryLoad = status.dwMemoryLoad;
  out.totalPhys = Low32(status.dwTotalPhys);
  out.availPhys = Low32(status.dwAvailPhys);
  out.totalPageFile = Low32(status.dwTotalPageFile);
  out.availPageFile = Low32(status.dwAvailPageFile);
  out.totalVirtual = Low32(status.dwTotalVirtual);
  out.availVirtual = Low32(status.dwAvailVirtual);
}

void QuerySystemInfo(SystemInfo32& out) {
  SYSTEM_INFO info;
  std::memset(&info, 0, sizeof info);
  GetSystemInfo(&info);
  out.processorArchitecture = info.wProcessorArchitecture;
  out.reserved = info.wReserved;
  out.pageSize = info.dwPageSize;
  out.minimumApplicationAddress = Low32(reinterpret_cast<uintptr_t>(info.lpMinimumApplicationAddress));
  out.maximumApplicationAddress = Low32(reinterpret_cast<uintptr_t>(info.lpMaximumApplicationAddress));
  out.activeProcessorMask = Low32(info.dwActiveProcessorMask);
  out.numberOfProcessors = info.dwNumberOfProcessors;
  out.processorType = info.dwProcessorType;
  out.allocationGranularity = info.dwAllocationGranularity;
  out.processorLevel = info.wProcessorLevel;
  out.processorRevision = info.wProcessorRevision;
}

int QueryVersionInfo(VersionInfo32& out) {
  OSVERSIONINFOA info;
  std::memset(&info, 0, sizeof info);
  // GetVersionExA reads this size first and fails if it is not set.
  info.dwOSVersionInfoSize = sizeof info;
  // On failure out is left as the caller had it.
  if (!GetVersionExA(&info)) return 0;
  out.majorVersion = info.dwMajorVersion;
  out.minorVersion = info.dwMinorVersion;
  out.buildNumber = info.dwBuildNumber;
  out.platformId = info.dwPlatformId;
  // The copy below takes the whole array, so a difference in size has to stop the build.
  static_assert(sizeof info.szCSDVersion == kVersionTextSize, "CSD text size");
  std::memcpy(out.csdVersion, info.szCSDVersion, kVersionTextSize);
  out.csdVersion[kVersionTextSize - 1] = 0;
  return 1;
}


}  // namespace plat
