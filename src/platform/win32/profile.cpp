/*
 * Passes INI-style reads and writes straight to the Win32 private-profile calls; the read returns
 * the system's character count, the write 1 or 0.
 */
#include "platform/profile.h"

#include <windows.h>

namespace plat {

const int kSystemProfileFunctions = 1;

unsigned ReadProfileValue(const char* section, const char* key, const char* fallback,
                          char* out, unsigned size, const char* file) {
  return GetPrivateProfileStringA(section, key, fallback, out, size, file);
}

int WriteProfileValue(const char* section, const char* key, const char* value,
                      const char* file) {
  return WritePrivateProfileStringA(section, key, value, file) ? 1 : 0;
}

}  // namespace plat
