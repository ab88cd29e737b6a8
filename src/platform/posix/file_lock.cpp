#include "platform/file_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat {

namespace {

constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

// flock, not fcntl: its lock belongs to the open file, so the processes that
// the server forks (which close it at once) cannot let go of it for the
// server, and it is never passed on (close-on-exec). Never through a
// symbolic link, whose target anyone who may write in the folder chooses;
// never waiting, as a FIFO in its place would make an open do.
int Open(const char* path, bool& writable) {
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  writable = true;
  int fd = open(path, O_RDWR | O_CREAT | flags, kOwnerOnly);
  if (fd >= 0 || errno == ELOOP) return fd;
  int error = errno;
  writable = false;
  fd = open(path, O_RDONLY | flags);
  if (fd < 0 && errno != ELOOP) errno = error;
  return fd;
}

// Anyone who may open the file may hold its lock: it has to be this user's
// own, and only this user's to open.
int Refusal(int fd, const char* path, struct stat& info) {
  if (fd < 0) {
    struct stat link;
    bool isLink = errno == ELOOP && lstat(path, &link) == 0 && S_ISLNK(link.st_mode);
    return isLink ? kFileLockIsLink : kFileLockFailed;
  }
  if (fstat(fd, &info) != 0) return kFileLockFailed;
  if (!S_ISREG(info.st_mode)) return kFileLockNotAFile;
  if (info.st_uid != geteuid()) return kFileLockOthers;
  // Another name may be a file of this user's that the holder's id would
  // overwrite.
  if (info.st_nlink != 1) return kFileLockNamedTwice;
  // Left by an earlier version, or created under another umask.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && fchmod(fd, kOwnerOnly) != 0) {
    return kFileLockFailed;
  }
  return kFileLockTaken;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// 1 when process pid has the file open, 0 when not, -1 when its files may
// not be looked at.
int HasOpen(pid_t pid, const struct stat& file) {
  char dir[64];
  std::snprintf(dir, sizeof dir, "/proc/%d/fd", static_cast<int>(pid));
  DIR* fds = opendir(dir);
  if (fds == nullptr) return errno == EACCES || errno == EPERM ? -1 : 0;
  int found = 0;
  while (dirent* entry = readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    struct stat open;
    if (fstatat(dirfd(fds), entry->d_name, &open, 0) == 0 && SameFile(open, file)) {
      found = 1;
      break;
    }
  }
  closedir(fds);
  return found;
}

// The process that the kernel lists as holding a flock on the file. Its
// device is the one of the file system's own inode, which a stacked one
// (overlayfs) does not show through stat: a match of the inode alone counts
// once the process is seen to hold the file.
pid_t KernelHolder(const struct stat& file) {
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return 0;
  pid_t holder = 0;
  char line[256];
  while (holder == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
    char kind[16];
    int pid = 0;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    // A waiter's line has "->" where the kind is, and does not match.
    if (std::sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%llu", kind, &pid, &major, &minor,
                    &inode) != 5 ||
        std::strcmp(kind, "FLOCK") != 0 || pid <= 0 || inode != file.st_ino) {
      continue;
    }
    int held = HasOpen(pid, file);
    bool sameDevice = major == major(file.st_dev) && minor == minor(file.st_dev);
    if (held == 1 || (held == -1 && sameDevice)) holder = pid;
  }
  std::fclose(locks);
  return holder;
}

// The id that the holder wrote, where that process still has the file open:
// a dead server's id may belong to any process by now.
pid_t NamedHolder(int fd, const struct stat& file) {
  char text[16] = {};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = 0;
  long pid = std::strtol(text, nullptr, 10);
  if (pid <= 0 || pid > 0x7fffffff) return 0;
  return HasOpen(static_cast<pid_t>(pid), file) == 1 ? static_cast<pid_t>(pid) : 0;
}

// The effective user of process pid; false when it has gone.
bool UserOf(pid_t pid, uid_t& user) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  std::FILE* status = std::fopen(path, "re");
  if (status == nullptr) return false;
  bool found = false;
  char line[256];
  while (!found && std::fgets(line, sizeof line, status) != nullptr) {
    unsigned real = 0, effective = 0;
    found = std::sscanf(line, "Uid: %u %u", &real, &effective) == 2;
    if (found) user = static_cast<uid_t>(effective);
  }
  std::fclose(status);
  return found;
}

void Describe(pid_t pid, FileLockHolder& holder) {
  holder.processId = static_cast<uint32_t>(pid);
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  if (std::FILE* comm = std::fopen(path, "re")) {
    if (std::fgets(holder.program, sizeof holder.program, comm) != nullptr) {
      holder.program[std::strcspn(holder.program, "\n")] = 0;
    }
    std::fclose(comm);
  }
  uid_t user = 0;
  if (!UserOf(pid, user) || user == geteuid()) return;
  holder.otherUser = 1;
  passwd entry;
  passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(user, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      std::strlen(found->pw_name) < sizeof holder.user) {
    std::snprintf(holder.user, sizeof holder.user, "%s", found->pw_name);
  } else {
    std::snprintf(holder.user, sizeof holder.user, "%u", static_cast<unsigned>(user));
  }
}

void FindHolder(int fd, const struct stat& file, FileLockHolder& holder) {
  pid_t pid = KernelHolder(file);
  if (pid == 0) pid = NamedHolder(fd, file);
  if (pid != 0) Describe(pid, holder);
}

void NameHolder(int fd) {
  char text[16];
  int n = std::snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(getpid()));
  // The name only helps the message of a second start: a failure costs the
  // lock nothing.
  if (ftruncate(fd, 0) != 0) return;
  ssize_t written = pwrite(fd, text, static_cast<size_t>(n), 0);
  (void)written;
}

}  // namespace

int TakeFileLock(const char* path, FileLock& lock, FileLockHolder& holder) {
  holder = FileLockHolder{};
  bool writable;
  int fd = Open(path, writable);
  struct stat info;
  int usable = Refusal(fd, path, info);
  if (usable != kFileLockTaken) {
    int error = errno;
    if (fd >= 0) close(fd);
    errno = error;
    return usable;
  }
  int taken;
  while ((taken = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (taken != 0) {
    int error = errno;
    if (error == EWOULDBLOCK) FindHolder(fd, info, holder);
    close(fd);
    errno = error;
    return error == EWOULDBLOCK ? kFileLockHeld : kFileLockFailed;
  }
  if (writable) NameHolder(fd);
  lock.handle = fd;
  return kFileLockTaken;
}

int TakeFileLock(const char* path, FileLock& lock, uint32_t& holder) {
  FileLockHolder who;
  int taken = TakeFileLock(path, lock, who);
  holder = who.processId;
  return taken;
}

void ReleaseFileLock(FileLock& lock) {
  if (lock.handle < 0) return;
  close(static_cast<int>(lock.handle));
  lock.handle = -1;
}

}  // namespace plat
