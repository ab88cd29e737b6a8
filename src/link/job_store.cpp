#include "link/job_store.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "env/log.h"
#include "platform/disk.h"
#include "platform/mutex.h"
#include "platform/platform.h"

namespace {

size_t WriteToFile(const void* data, size_t size, std::FILE* file) {
  return std::fwrite(data, 1, size, file);
}

std::atomic<unsigned> partialNumber{0};

plat::Mutex receivingLock;
std::set<std::string>& ReceivingPaths() REQUIRES(receivingLock) {
  static std::set<std::string> receiving;
  return receiving;
}

void MarkReceiving(const char* path, bool receiving) {
  plat::MutexLock guard(receivingLock);
  if (receiving) {
    ReceivingPaths().insert(path);
  } else {
    ReceivingPaths().erase(path);
  }
}

// Bytes that the receptions in progress have still to write, by the
// directory they write in. The free space is read under the lock, so that
// two claims at once each see the other.
class Claims {
 public:
  int Claim(const std::string& directory, uint64_t size, bool keep, FreeSpaceFunction freeSpace)
      EXCLUDES(lock_) {
    plat::MutexLock guard(lock_);
    uint64_t available = 0;
    bool known = freeSpace(directory.c_str(), &available) != 0;
    uint64_t& pending = pending_[directory];
    bool fits = !known || (available >= kDiskReserve && available - kDiskReserve >= pending &&
                           available - kDiskReserve - pending >= size);
    if (fits && keep) pending += size;
    if (pending == 0) pending_.erase(directory);
    return fits ? 1 : 0;
  }
  void Release(const std::string& directory, uint64_t size) EXCLUDES(lock_) {
    plat::MutexLock guard(lock_);
    auto found = pending_.find(directory);
    if (found == pending_.end()) return;
    found->second -= size < found->second ? size : found->second;
    if (found->second == 0) pending_.erase(found);
  }

 private:
  plat::Mutex lock_;
  std::map<std::string, uint64_t> pending_ GUARDED_BY(lock_);
};

Claims& TheClaims() {
  // Never destroyed: a reception may still end while the process exits.
  static Claims* claims = new Claims;
  return *claims;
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

JobStoreSystem JobStoreSystem::Real() { return JobStoreSystem{WriteToFile, plat::FreeDiskBytes}; }

JobStore::~JobStore() { Discard(); }

int JobStore::Claim(const char* directory, uint32_t size) {
  Unclaim(claimed_);
  if (!TheClaims().Claim(directory, size, true, system_.freeSpace)) return 0;
  std::snprintf(claimDirectory_, sizeof claimDirectory_, "%s", directory);
  claimed_ = size;
  return 1;
}

void JobStore::Unclaim(uint64_t bytes) {
  if (bytes > claimed_) bytes = claimed_;
  if (bytes == 0) return;
  TheClaims().Release(claimDirectory_, bytes);
  claimed_ -= bytes;
}

bool JobStore::Receiving(const char* path) {
  plat::MutexLock guard(receivingLock);
  return ReceivingPaths().count(path) != 0;
}

int JobStore::Open(const char* target) {
  DropPartial();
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
  if (size > 0 && system_.write(data, size, file_) != size) {
    Fail("write", errno != 0 ? ErrnoText() : "short write");
    return 0;
  }
  // On the disk now (or in the stream's buffer, soon to be): its free space
  // shows them from here on.
  Unclaim(size);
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
  Unclaim(claimed_);
  return 1;
}

void JobStore::Discard() {
  DropPartial();
  Unclaim(claimed_);
}

void JobStore::DropPartial() {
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

int HasRoomFor(const char* directory, uint32_t size, FreeSpaceFunction freeSpace) {
  return TheClaims().Claim(directory, size, false, freeSpace);
}

void RemoveEarlierJobs(const ServerPaths* layout, const char* keep) {
  if (layout == nullptr) return;
  std::string temp = std::string(layout->networkDir) + "Temp";
  if (FileExists(temp.c_str())) RemoveTree(Sweep{temp, keep});
}
