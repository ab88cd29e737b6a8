// Profile (INI) files: one key of one section read or written at a time.
// win32/ calls the system's profile functions; posix/ is a layer of ours that
// reads and writes the same files the same way.
#pragma once

#include <string>

#include "platform/profile_text.h"

namespace plat {

// 1 when the backend is the system's own profile functions (under Wine they
// write the whole file back from a parsed copy); 0 for our layer, which
// changes only the lines it must.
extern const int kSystemProfileFunctions;

// Copies the value of key in the first section of that name into out, cut to
// size - 1 characters and always terminated (when size > 0). Names match
// without regard to case; spaces around the value and one pair of enclosing
// quotes are removed. A missing key or file gives fallback (null: empty),
// less its trailing spaces. The number of characters copied. Null names
// list names on Windows; the server never asks for that.
unsigned ReadProfileValue(const char* section, const char* key, const char* fallback,
                          char* out, unsigned size, const char* file);

// Sets key in section to value: in place when the key exists, else at the end
// of the section, and the section at the end of the file; a missing file is
// created. 1 on success, 0 when the file could not be written.
int WriteProfileValue(const char* section, const char* key, const char* value,
                      const char* file);

// Whether the file exists, on disk or held in memory.
int ProfileExists(const char* file);

// A profile file held in memory: while it is in use, reads and writes of the
// file of that path go to its lines, through our text layer (on Windows too,
// whose disk goes through the system's functions), and nothing touches the
// disk. For the fuzz targets; not while other threads use profiles.
struct MemoryProfile {
  std::string path;
  bool present = false;
  ProfileLines lines;
  // Counted up by whatever else changes lines while the file is in use:
  // their parse is kept from one look-up to the next while the count stays.
  unsigned changes = 0;
};
// null: the disk again.
void UseMemoryProfile(MemoryProfile* memory);

}  // namespace plat
