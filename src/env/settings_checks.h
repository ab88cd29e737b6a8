// What the settings file may hold, judged before a value is used: a mistyped
// value is warned about rather than quietly taken for something else.
#pragma once

#include <cstddef>
#include <cstdint>

// The value of a key that is not in the file (a value cannot hold it).
extern const char kAbsentValue[];

// A port written as a whole number from 0 to 65535 (digits only, blanks
// around it removed by the reading); false for anything else, "27291x" too.
bool ParsePortNumber(const char* text, uint16_t* port);

// Whether the file holds any of the server's sections and keys; false, with
// its cause in cause, when it cannot be read at all.
enum class SettingsContent { kKnown, kNothingKnown, kUnreadable };
SettingsContent JudgeSettingsFile(const char* file, char* cause, size_t size);

// On: LoadSettings writes nothing (no defaults, no update of an old file);
// the check of the settings reads the file as a start would.
void SetSettingsReadOnly(bool on);
bool SettingsReadOnly();
