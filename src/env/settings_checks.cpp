/*
 * Judges the settings file and its port values before they are used, and keeps the process-wide
 * flag that forbids settings writes.
 */
#include "env/settings_checks.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/profile.h"
#include "env/log.h"

const char kAbsentValue[] = "\x01";

namespace {

std::atomic<bool> readOnly{false};

struct KnownKey {
  const char* section;
  const char* key;
};

const KnownKey kKnownKeys[] = {
    {"Network Configuration", "Manager"},
    {"Network Configuration", "Version"},
    {"Network Configuration", "Port"},
    {"Network Configuration", "Manager Port"},
    {"Timers", "Acknowledgment Timeout"},
    {"Timers", "Acknowledgment Retries"},
    {"Timers", "Kelvo Rendering Timeout"},
    {"Timers", "Kelvo Loading Timeout"},
    {"Debug", "Level"},
    {"Archive", "Command"},
    {"Archive", "Options"},
    {"Metrics", "Port"},
    {"Metrics", "Address"},
};

}  // namespace

bool ParsePortNumber(const char* text, uint16_t* port) {
  size_t length = std::strlen(text);
  if (length == 0 || length > 5) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  // Five digits give at most 99999, so value cannot overflow, and this test refuses 65536 to
  // 99999. *port is untouched on every refusal.
  if (value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

SettingsContent JudgeSettingsFile(const char* file, char* cause, size_t size) {
  cause[0] = 0;
  // Opened only to tell an unreadable file from one without known keys, as the loop below looks at
  // values alone.
  std::FILE* opened = std::fopen(file, "rb");
  if (opened == nullptr) {
    SystemCause(plat::LastErrorCode(), cause, size);
    return SettingsContent::kUnreadable;
  }
  std::fclose(opened);
  for (const KnownKey& known : kKnownKeys) {
    char value[4];
    // The marker is passed as the default, so any other result means the key is there, even with
    // an empty value. Four bytes suffice because the value is only compared with the marker, never
    // used.
    plat::ReadProfileValue(known.section, known.key, kAbsentValue, value, sizeof value, file);
    if (std::strcmp(value, kAbsentValue) != 0) return SettingsContent::kKnown;
  }
  return SettingsContent::kNothingKnown;
}

void SetSettingsReadOnly(bool on) { readOnly = on; }
bool SettingsReadOnly() { return readOnly.load(); }
