#include "env/paths.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "env/log.h"
#include "platform/platform.h"

ServerPaths* paths = nullptr;

namespace {

struct DirectoryRule {
  const char* name;
  uint16_t missingType;
  const char* missingMessage;
  const char* failedFormat;  // takes the directory's path as built
};

// The last text has no %s; printf ignores the surplus path argument.
const DirectoryRule kNetworkRule = {
    "Network", kEventWarning, "Network\tDirectory not found.\tUsing\tDefaults.",
    "Error creating Network Directory."};
const DirectoryRule kServersRule = {"Servers", kEventInfo,
                                    "Creating Servers Directory.",
                                    "Could not\tcreate %s."};
const DirectoryRule kJobsRule = {"Jobs", kEventInfo, "Creating Jobs Directory.",
                                 "Could not\tcreate %s."};

// Composes parent + name + separator into out; a path that would not fit the
// member counts as one that cannot be created.
bool ComposeDirectory(const char* parent, const char* name, char* out) {
  int n = std::snprintf(out, kPathMax, "%s%s", parent, name);
  // n leaves out the terminator, and the caller still appends a separator: 258 characters is the
  // longest that fits in 260 bytes.
  return n > 0 && n + 1 < kPathMax;
}

void SettleDirectory(const DirectoryRule& rule, const char* parent,
                     char* out) {
  bool fits = ComposeDirectory(parent, rule.name, out);
  bool present = fits && plat::PathExists(out);
  if (!present) {
    LogEvent(rule.missingType, "%s", rule.missingMessage);
    present = fits && plat::MakeDirectory(out);
  }
  if (present) {
    size_t n = std::strlen(out);
    out[n] = plat::kPathSeparator;
    out[n + 1] = 0;
    return;
  }
  // Logged first, while out still holds the path that failed.
  LogEvent(kEventError, rule.failedFormat, out);
  std::snprintf(out, kPathMax, "%s", parent);
}

}  // namespace

void HomeDirectoryOf(const char* modulePath, char* out) {
  std::snprintf(out, kPathMax, "%s", modulePath);
  size_t keep = 0;
  for (size_t i = 0; out[i] != 0; ++i) {
    // For /opt/k/server the last separator is at index 6, so keep ends as 7 and /opt/k/ remains;
    // without a separator the result is empty.
    if (plat::EndsDirectoryPart(out[i])) keep = i + 1;
  }
  out[keep] = 0;
}

void SettleLayout(ServerPaths& layout) {
  HomeDirectoryOf(layout.modulePath, layout.homeDir);
  // The Network step's entries belong in the log file inside the directory
  // it settles, which is known only afterwards.
  HoldLogFileEntries();
  SettleDirectory(kNetworkRule, layout.homeDir, layout.networkDir);
  ReleaseLogFileEntries();
  SettleDirectory(kServersRule, layout.networkDir, layout.serversDir);
  SettleDirectory(kJobsRule, layout.networkDir, layout.jobsDir);
}

// Returns 0 without memory or a program path; a repeated call reuses the same object.
int InitPaths() {
  if (paths == nullptr) paths = new (std::nothrow) ServerPaths();
  if (paths == nullptr) return 0;
  if (!plat::ModuleFileName(paths->modulePath, kPathMax)) return 0;
  SettleLayout(*paths);
  return 1;
}

int LocatePaths() {
  if (paths == nullptr) paths = new (std::nothrow) ServerPaths();
  if (paths == nullptr) return 0;
  if (!plat::ModuleFileName(paths->modulePath, kPathMax)) return 0;
  HomeDirectoryOf(paths->modulePath, paths->homeDir);
  char* const dirs[] = {paths->networkDir, paths->serversDir, paths->jobsDir};
  const char* const parents[] = {paths->homeDir, paths->networkDir, paths->networkDir};
  const char* const names[] = {"Network", "Servers", "Jobs"};
  for (int i = 0; i < 3; ++i) {
    int n = std::snprintf(dirs[i], kPathMax, "%s%s%c", parents[i], names[i], plat::kPathSeparator);
    if (n <= 0 || n >= kPathMax) return 0;
  }
  return 1;
}

int FileExists(const char* path) { return plat::PathExists(path); }

char* RendererExecutablePath(const char* dir, char* out) {
  std::snprintf(out, kPathMax, "%s%s", dir, "kelvo.exe");
  return out;
}
