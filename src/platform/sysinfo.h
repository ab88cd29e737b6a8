// The machine's description for the manager: the system's memory, processor
// and version records in their 32-bit layouts, and the user the server runs
// as.
#pragma once

#include <cstdint>

namespace plat {

// Byte counts are cut to 32 bits where the machine has more.
struct MemoryStatus32 {
  uint32_t length;  // the caller's; not filled in
  uint32_t memoryLoad;  // percent in use
  uint32_t totalPhys;
  uint32_t availPhys;
  uint32_t totalPageFile;
  uint32_t availPageFile;
  uint32_t totalVirtual;
  uint32_t availVirtual;
};

struct SystemInfo32 {
  uint16_t processorArchitecture;
  uint16_t reserved;
  uint32_t pageSize;
  uint32_t minimumApplicationAddress;
  uint32_t maximumApplicationAddress;
  uint32_t activeProcessorMask;
  uint32_t numberOfProcessors;
  uint32_t processorType;
  uint32_t allocationGranularity;
  uint16_t processorLevel;
  uint16_t processorRevision;
};

constexpr int kVersionTextSize = 128;
struct VersionInfo32 {
  uint32_t size;  // the caller's; not filled in
  uint32_t majorVersion;
  uint32_t minorVersion;
  uint32_t buildNumber;
  uint32_t platformId;
  char csdVersion[kVersionTextSize];  // zero-terminated
};

// Each fills what the system tells; fields it cannot learn stay as given.
// Memory the system gives back on demand counts as available: the page
// cache on Linux (MemAvailable), standby pages on Windows.
void QueryMemoryStatus(MemoryStatus32& out);
// Linux: the file the memory figures are read from (/proc/meminfo); tests
// point it at one of their own, null restores it. Windows has none.
void SetMemoryInfoFile(const char* path);
void QuerySystemInfo(SystemInfo32& out);
// 1 on success.
int QueryVersionInfo(VersionInfo32& out);

}  // namespace plat
