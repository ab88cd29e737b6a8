#include "link/job_store.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "env/log.h"
#include "platform/disk.h"
#include "platform/platform.h"

namespace {

size_t WriteToFile(const void* data, size_t size, std::FILE* file) {
  return std::fwrite(data, 1, size, file);
}

std::atomic<JobWriteFunction> writer{WriteToFile};
std::atomic<FreeSpaceFunction> freeSpace{plat::FreeDiskBytes};
std::atomic<unsigned> partialNumber{0};

std::mutex receivingLock;
std::set<std::string>& ReceivingPaths() {
  static std::set<std::string> receiving;
  return receiving;
}

void MarkReceiving(const char* path, bool receiving) {
  std::lock_guard<std::mutex> guard(receivingLock);
  if (receiving) {
    ReceivingPaths().insert(path);
  } else {
    ReceivingPaths().erase(path);
  }
}

const char* ErrnoText() { return std::strerror(errno); }

// A folder being swept, and the one file in the sweep that stays.
struct Sweep {
  std::string directory;
  const char* keep;
};

void RemoveTree(const Sweep& sweep);

void RemoveEntry(const char* name, int isDirectory, void* context) {
  const Sweep& sweep = *static_cast<const Sweep*>(context);
  std::string path = sweep.directory + plat::kPathSeparator + name;
  if (JobStore::Receiving(path.c_str())) return;
  if (sweep.keep != nullptr && path == sweep.keep) return;
  if (isDirectory) {
    RemoveTree(Sweep{path, sweep.keep});
    plat::RemoveEmptyDirectory(path.c_str());
  } else {
    plat::RemoveFile(path.c_str());
  }
}

void RemoveTree(const Sweep& sweep) {
  plat::ListDirectory(sweep.directory.c_str(), RemoveEntry, const_cast<Sweep*>(&sweep));
}

}  // namespace

void SetJobWriter(JobWriteFunction write) { writer = write != nullptr ? write : WriteToFile; }

void SetFreeSpaceSource(FreeSpaceFunction source) {
  freeSpace = source != nullptr ? source : plat::FreeDiskBytes;
}

JobStore::~JobStore() { Discard(); }

bool JobStore::Receiving(const char* path) {
  std::lock_guard<std::mutex> guard(receivingLock);
  return ReceivingPaths().count(path) != 0;
}

int JobStore::Open(const char* target) {
  Discard();
  std::snprintf(target_, sizeof target_, "%s", target);
  // Beside the target, so that the final move stays on its disk.
  char directory[kPathMax];
  std::snprintf(directory, sizeof directory, "%s", target);
  char* last = std::strrchr(directory, plat::kPathSeparator);
  if (last != nullptr) last[1] = 0; else directory[0] = 0;
  int n = std::snprintf(partial_, sizeof partial_, "%s~rcv%u.part", directory,
                        partialNumber.fetch_add(1));
  if (n < 0 || n >= kPathMax) {
    partial_[0] = 0;
    LogEvent(kEventError, "No room beside %s for its transfer.\nCould not receive render job.",
             target_);
    return 0;
  }
  MarkReceiving(partial_, true);
  pending_ = true;
  file_ = std::fopen(partial_, "wb");
  if (file_ == nullptr) {
    Fail("create", ErrnoText());
    return 0;
  }
  return 1;
}

int JobStore::Write(const void* data, size_t size) {
  if (file_ == nullptr) return 0;
  errno = 0;
  if (size > 0 && writer.load()(data, size, file_) != size) {
    Fail("write", errno != 0 ? ErrnoText() : "short write");
    return 0;
  }
  return 1;
}

int JobStore::Commit() {
  if (file_ == nullptr) return 0;
  std::FILE* file = file_;
  file_ = nullptr;
  // Buffered bytes that cannot be written at the close are a failed write.
  errno = 0;
  if (std::fclose(file) != 0) {
    Fail("write", errno != 0 ? ErrnoText() : "short write");
    return 0;
  }
  if (!plat::MoveFileOver(partial_, target_)) {
    char cause[256];
    if (plat::SystemMessage(plat::LastErrorCode(), cause, sizeof cause) < 0) {
      std::snprintf(cause, sizeof cause, "error %u", static_cast<unsigned>(plat::LastErrorCode()));
    }
    Fail("store", cause);
    return 0;
  }
  MarkReceiving(partial_, false);
  pending_ = false;
  return 1;
}

void JobStore::Discard() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (!pending_) return;
  plat::RemoveFile(partial_);
  MarkReceiving(partial_, false);
  pending_ = false;
}

void JobStore::Fail(const char* what, const char* cause) {
  // System texts end in a line end of their own.
  size_t length = std::strlen(cause);
  while (length > 0 && (cause[length - 1] == '\n' || cause[length - 1] == '\r')) --length;
  LogEvent(kEventError, "Could not %s %s: %.*s.\nCould not receive render job.", what, target_,
           static_cast<int>(length), cause);
  Discard();
}

int HasRoomFor(const char* directory, uint32_t size) {
  uint64_t available = 0;
  if (!freeSpace.load()(directory, &available)) return 1;
  return available >= kDiskReserve && available - kDiskReserve >= size ? 1 : 0;
}

void RemoveEarlierJobs(const ServerPaths* layout, const char* keep) {
  if (layout == nullptr) return;
  std::string temp = std::string(layout->networkDir) + "Temp";
  if (FileExists(temp.c_str())) RemoveTree(Sweep{temp, keep});
}
