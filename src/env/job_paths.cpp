#include "env/job_paths.h"

#include <cctype>
#include <initializer_list>
#include <cstdio>
#include <cstring>

#include "env/log.h"
#include "env/paths.h"
#include "platform/platform.h"

namespace {

bool SameLetters(const char* text, size_t length, const char* word) {
  if (std::strlen(word) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return true;
}

// Windows finds its devices in every directory, whatever extension follows
// and with trailing blanks ignored.
bool IsDeviceName(const char* name) {
  size_t length = std::strcspn(name, ".");
  while (length > 0 && name[length - 1] == ' ') --length;
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (SameLetters(name, length, device)) return true;
  }
  if (length == 4 && name[3] >= '1' && name[3] <= '9') {
    return SameLetters(name, 3, "COM") || SameLetters(name, 3, "LPT");
  }
  return false;
}

// The length of a name as Windows reads it: trailing dots and blanks go.
size_t SignificantLength(const char* name) {
  size_t length = std::strlen(name);
  while (length > 0 && (name[length - 1] == '.' || name[length - 1] == ' ')) --length;
  return length;
}

}  // namespace

int IsPlainFileName(const char* name) {
  if (name[0] == 0) return 0;
  if (name[std::strspn(name, ".")] == 0) return 0;
  if (std::strpbrk(name, "\\/:\"") != nullptr) return 0;
  return IsDeviceName(name) ? 0 : 1;
}

int MakeJobPath(const ServerPaths* layout, const char* fileName, char* out) {
  char temp[kPathMax];
  int n = std::snprintf(temp, sizeof temp, "%sTemp", layout->networkDir);
  // A folder whose name would leave no room for its separator cannot be used.
  bool fits = n > 0 && n + 1 < kPathMax;
  // Checked again after a failed creation: a reception beside this one may
  // have made the folder in between.
  bool present = fits && (FileExists(temp) || plat::MakeDirectory(temp) || FileExists(temp));
  char directory[kPathMax];
  if (present) {
    std::memcpy(directory, temp, static_cast<size_t>(n));
    directory[n] = plat::kPathSeparator;
    directory[n + 1] = 0;
  } else {
    LogEvent(kEventError, "Could not\tcreate %s.", temp);
    std::snprintf(directory, sizeof directory, "%s", layout->jobsDir);
  }
  int m = std::snprintf(out, kPathMax, "%s%s", directory, fileName);
  if (m < 0 || m >= kPathMax) {
    out[0] = 0;
    return 0;
  }
  return 1;
}

int MakeArchivePath(const char* jobPath, char* out) {
  int length = static_cast<int>(std::strlen(jobPath));
  // Only the file-name part counts: a '.' in a directory name must not send
  // the archive (and its deletion) outside the job's directory.
  int nameStart = 0;
  for (int i = 0; i < length; ++i) {
    if (jobPath[i] == plat::kPathSeparator || jobPath[i] == ':') nameStart = i + 1;
  }
  int dot = -1;
  for (int i = length - 1; i >= 1 && i >= nameStart; --i) {
    if (jobPath[i] == '.') {
      dot = i;
      break;
    }
  }
  int n = dot >= 0 ? std::snprintf(out, kPathMax, "%.*szip", dot + 1, jobPath)
                   : std::snprintf(out, kPathMax, "%s.zip", jobPath);
  if (n < 0 || n >= kPathMax) {
    out[0] = 0;
    return 0;
  }
  return 1;
}

int ArchiveIsJobFile(const char* jobPath) {
  char archive[kPathMax];
  if (!MakeArchivePath(jobPath, archive)) return 0;
  size_t length = SignificantLength(jobPath);
  if (SignificantLength(archive) != length) return 0;
  for (size_t i = 0; i < length; ++i) {
    if (std::toupper(static_cast<unsigned char>(jobPath[i])) !=
        std::toupper(static_cast<unsigned char>(archive[i]))) {
      return 0;
    }
  }
  return 1;
}
