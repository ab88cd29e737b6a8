#include "platform/profile.h"

#include <windows.h>

namespace plat {

const int kSystemProfileFunctions = 1;

unsigned ReadProfileValue(const char* section, const char* key, const char* fallback,
                          char* out, unsigned size, const char* file) {
  unsigned copied = 0;
  if (ReadMemoryProfile(file, section, key, fallback, out, size, &copied)) return copied;
  return GetPrivateProfileStringA(section, key, fallback, out, size, file);
}

int WriteProfileValue(const char* section, const char* key, const char* value,
                      const char* file) {
  int result = 0;
  if (WriteMemoryProfile(file, section, key, value, &result)) return result;
  return WritePrivateProfileStringA(section, key, value, file) ? 1 : 0;
}

}  // namespace plat
