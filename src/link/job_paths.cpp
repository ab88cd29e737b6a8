#include "link/job_paths.h"

#include <cstdio>
#include <cstring>

#include "env/paths.h"
#include "platform/platform.h"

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
