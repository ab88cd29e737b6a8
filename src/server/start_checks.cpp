#include "server/start_checks.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "env/paths.h"
#include "platform/file_lock.h"
#include "platform/mutex.h"
#include "platform/platform.h"
#include "platform/system_log.h"

const char kFolderLockName[] = "Server.lock";

namespace {

constexpr int kCauseSize = 160;

// The claim lasts as long as file holds its handle; a handle of -1 means the folder is not held.
struct FolderClaim {
  plat::Mutex lock;
  plat::FileLock file GUARDED_BY(lock);
  // What could not be written and why, when the lock file could not be
  // taken; empty when it was.
  char failure[kPathMax + kCauseSize] GUARDED_BY(lock) = "";
};
FolderClaim claim;

std::atomic<SystemLogFunction> systemLog{plat::SystemLogError};

// "<name>: <cause of the last error>".
void NoteFailure(const char* name, char* out, size_t size) {
  char cause[kCauseSize];
  // Reads the last error code, so NoteFailure has to run directly after the call that failed,
  // before another system call replaces the code.
  SystemCause(plat::LastErrorCode(), cause, sizeof cause);
  std::snprintf(out, size, "%s: %s", name, cause);
}

// Joins without adding a separator, so networkDir must already end in one. The buffer behind out
// must hold kPathMax bytes. snprintf returns the length it needed, so a result of kPathMax or more
// means the path was cut, and the answer is false.
bool InNetworkFolder(const char* name, char* out) {
  int n = std::snprintf(out, kPathMax, "%s%s", paths->networkDir, name);
  return n > 0 && n < kPathMax;
}

// The log is opened for each entry and rotated by name, so an append here
// is what every entry will do.
bool LogWritable(char* failure, size_t size) {
  char path[kPathMax];
  if (!InNetworkFolder("Server.log", path)) return true;
  std::FILE* file = std::fopen(path, "ab");
  if (file == nullptr) {
    NoteFailure("Server.log", failure, size);
    return false;
  }
  std::fclose(file);
  return true;
}

// A file created and deleted again in Temp, as each job will be.
bool TempWritable(char* failure, size_t size) {
  char temp[kPathMax];
  if (!InNetworkFolder("Temp", temp)) return true;
  // The second look covers a folder that something else created between the first look and
  // MakeDirectory.
  if (!plat::PathExists(temp) && !plat::MakeDirectory(temp) && !plat::PathExists(temp)) {
    NoteFailure("Temp", failure, size);
    return false;
  }
  char probe[kPathMax];
  int n = std::snprintf(probe, sizeof probe, "%s%cServer.probe", temp, plat::kPathSeparator);
  if (n <= 0 || n >= kPathMax) return true;
  std::FILE* file = std::fopen(probe, "wb");
  if (file == nullptr) {
    NoteFailure("Temp", failure, size);
    return false;
  }
  std::fclose(file);
  plat::RemoveFile(probe);
  return true;
}

// Replaces control bytes in place, so a line break inside a path or cause cannot split the report.
// Bytes from 0x80 on are kept; without the unsigned cast they could be negative and would count as
// below 0x20.
void MakePrintable(char* text) {
  for (; *text != 0; ++text) {
    unsigned char c = static_cast<unsigned char>(*text);
    if (c < 0x20 || c == 0x7f) *text = '?';
  }
}

}  // namespace

namespace {

// Why a lock file that another user could hold, or that would make this
// server write elsewhere, is not used; null for a lock that is usable.
const char* RefusalOf(int taken) {
  switch (taken) {
    case plat::kFileLockIsLink:
      return "is a symbolic link, which the server does not follow";
    case plat::kFileLockNotAFile:
      return "is not a regular file";
    case plat::kFileLockOthers:
      return "belongs to another user, who could hold it";
    case plat::kFileLockNamedTwice:
      return "has other names (hard links)";
    default:
      return nullptr;
  }
}

void ReportHeld(const plat::FileLockHolder& holder) {
  if (holder.processId != 0 && holder.otherUser) {
    ReportStartFailure("The Network folder %s is in use by process %u (%s) of another user, "
                       "%s, which holds its %s: this server does not start.",
                       paths->networkDir, static_cast<unsigned>(holder.processId),
                       holder.program[0] != 0 ? holder.program : "?", holder.user,
                       kFolderLockName);
  } else if (holder.processId != 0) {
    ReportStartFailure("The Network folder %s is in use by another server (process %u): this "
                       "server does not start.",
                       paths->networkDir, static_cast<unsigned>(holder.processId));
  } else {
    ReportStartFailure("The Network folder %s is in use by another server: this server does "
                       "not start.",
                       paths->networkDir);
  }
}

}  // namespace

StartFailure ClaimNetworkFolder() {
  char path[kPathMax];
  plat::MutexLock guard(claim.lock);
  claim.failure[0] = 0;
  if (claim.file.handle != -1) return StartFailure::kNone;
  if (!InNetworkFolder(kFolderLockName, path)) return StartFailure::kNone;
  plat::FileLockHolder holder;
  int taken = plat::TakeFileLock(path, claim.file, holder);
  if (taken == plat::kFileLockFailed) {
    NoteFailure(kFolderLockName, claim.failure, sizeof claim.failure);
    return StartFailure::kNone;
  }
  if (taken == plat::kFileLockTaken) return StartFailure::kNone;
  guard.Unlock();
  // Refused at once: nothing is written into a folder where someone else
  // has placed the lock.
  if (const char* refusal = RefusalOf(taken)) {
    ReportStartFailure("The Network folder %s cannot be written (%s %s): the server does not "
                       "start.",
                       paths->networkDir, kFolderLockName, refusal);
    return StartFailure::kFolderNotWritable;
  }
  ReportHeld(holder);
  return StartFailure::kFolderInUse;
}

StartFailure CheckNetworkFolder() {
  char failure[kPathMax + kCauseSize];
  {
    plat::MutexLock guard(claim.lock);
    std::snprintf(failure, sizeof failure, "%s", claim.failure);
  }
  // The first failure wins: a stored lock failure skips both probes, and a failed log probe skips
  // Temp, so failure holds the text of just one cause.
  if (failure[0] == 0 && LogWritable(failure, sizeof failure) &&
      TempWritable(failure, sizeof failure)) {
    return StartFailure::kNone;
  }
  ReportStartFailure("The Network folder %s cannot be written (%s): the server does not start.",
                     paths->networkDir, failure);
  return StartFailure::kFolderNotWritable;
}

void ReleaseNetworkFolder() {
  plat::MutexLock guard(claim.lock);
  plat::ReleaseFileLock(claim.file);
  claim.failure[0] = 0;
}

void PrintSettingsMissing(const char* defaultsFailure, const char* tail) {
  if (defaultsFailure[0] == 0) {
    std::printf("Server.ini not found. Default created. %s", tail);
  } else {
    std::printf("Server.ini not found. Default not created: %s. %s", defaultsFailure, tail);
  }
  // No line end follows, so nothing else would push it out.
  std::fflush(stdout);
}

void ReportStartFailure(const char* format, ...) {
  char text[kLogTextMax + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  MakePrintable(text);
  LogEvent(kEventError, "%s", text);
  systemLog.load()(text);
  // The trace lines of the event reach the console only from level 4 on;
  // the console host's observer may echo it already.
  if (consoleMode.load() && debugLevel.load() <= 3 && !EventObserverSet()) {
    std::printf("%s\n", text);
    std::fflush(stdout);
  }
}

void SetSystemLogSink(SystemLogFunction sink) {
  // Null is replaced here, which is why ReportStartFailure can call the loaded pointer without
  // testing it.
  systemLog = sink != nullptr ? sink : plat::SystemLogError;
}
