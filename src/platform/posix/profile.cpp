#include "platform/profile.h"

#include <cerrno>
#include <cstdio>
#include <string>

namespace plat {

const int kSystemProfileFunctions = 0;

namespace {

// 0 with errno set when the file could not be read.
int LoadLines(const char* file, ProfileLines& lines) {
  std::FILE* in = std::fopen(file, "rb");
  if (in == nullptr) return 0;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, n);
  bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) return 0;
  lines = SplitProfileText(text);
  return 1;
}

int SaveLines(const char* file, const ProfileLines& lines) {
  std::FILE* out = std::fopen(file, "wb");
  if (out == nullptr) return 0;
  std::string whole = JoinProfileLines(lines);
  bool failed = std::fwrite(whole.data(), 1, whole.size(), out) != whole.size();
  if (std::fclose(out) != 0) failed = true;
  return failed ? 0 : 1;
}

}  // namespace

unsigned ReadProfileValue(const char* section, const char* key, const char* fallback,
                          char* out, unsigned size, const char* file) {
  unsigned copied = 0;
  if (ReadMemoryProfile(file, section, key, fallback, out, size, &copied)) return copied;
  ProfileLines lines;
  bool loaded = section != nullptr && key != nullptr && size > 0 && LoadLines(file, lines);
  return ReadProfileLines(loaded ? &lines : nullptr, section, key, fallback, out, size);
}

int WriteProfileValue(const char* section, const char* key, const char* value,
                      const char* file) {
  int result = 0;
  if (WriteMemoryProfile(file, section, key, value, &result)) return result;
  if (section == nullptr || key == nullptr || value == nullptr) return 0;
  ProfileLines lines;
  if (!LoadLines(file, lines) && errno != ENOENT) return 0;
  switch (ChangeProfileLines(lines, section, key, value)) {
    case ProfileChange::kRefused:
      return 0;
    case ProfileChange::kUnchanged:
      return 1;
    default:
      return SaveLines(file, lines);
  }
}

}  // namespace plat
