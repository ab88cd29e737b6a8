// The text of a profile file as our layer reads and changes it: split into
// lines, a key looked up or set, joined again. The file layer of posix/ is a
// thin wrapper around it, and a file held in memory uses it alike.
#pragma once

#include <string>
#include <vector>

namespace plat {

struct ProfileLine {
  std::string text;  // without its line end
  std::string end;   // "\r\n", "\n", or empty for a last line without one
};
using ProfileLines = std::vector<ProfileLine>;

ProfileLines SplitProfileText(const std::string& bytes);
std::string JoinProfileLines(const ProfileLines& lines);

// ReadProfileValue on a file's lines; null lines: no file.
unsigned ReadProfileLines(const ProfileLines* lines, const char* section, const char* key,
                          const char* fallback, char* out, unsigned size);

enum class ProfileChange { kRefused, kUnchanged, kChanged };
// WriteProfileValue on a file's lines (empty for a missing file); kRefused
// for a null name or value.
ProfileChange ChangeProfileLines(ProfileLines& lines, const char* section, const char* key,
                                 const char* value);

// The backends' way to the file held in memory (profile.h): true when file
// is that one, with the answer given as the disk's would be.
bool ReadMemoryProfile(const char* file, const char* section, const char* key,
                       const char* fallback, char* out, unsigned size, unsigned* copied);
bool WriteMemoryProfile(const char* file, const char* section, const char* key,
                        const char* value, int* result);

}  // namespace plat
