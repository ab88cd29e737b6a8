// The 736-byte description of the machine that answers a manager's "GSCB":
// the system's memory, processor and version records in their 32-bit
// layouts, the user name and the temporary directory, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sysinfo.h"

constexpr int kConfigurationBlockSize = 736;
constexpr int kConfigTextSize = 260;

// Offsets within the block.
constexpr size_t kMemoryStatusOffset = 0;
constexpr size_t kSystemInfoOffset = 32;
constexpr size_t kVersionInfoOffset = 68;
constexpr size_t kUserNameOffset = 216;
constexpr size_t kTempDirOffset = 476;

// The sizes the records announce in their first word.
constexpr uint32_t kMemoryStatusSize = 32;
constexpr uint32_t kVersionInfoSize = 148;

struct ConfigurationBlock {
  uint8_t bytes[kConfigurationBlockSize];
};

struct MachineDescription {
  plat::MemoryStatus32 memory;
  plat::SystemInfo32 system;
  plat::VersionInfo32 version;
  char userName[kConfigTextSize];
  char tempDir[kConfigTextSize];
};

// What this machine and the process's environment tell, every field zero
// that nothing fills.
void DescribeMachine(MachineDescription& out);
using MachineDescriber = void (*)(MachineDescription& out);

// TEMP, else TMP, else empty (either may be null for unset). A value that
// does not fit gives the empty text: a cut path would name another directory.
void ChooseTempDir(const char* temp, const char* tmp, char* out);

// The block cleared and then filled field by field.
void EncodeConfigurationBlock(const MachineDescription& machine, ConfigurationBlock& out);
