#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace plat {

namespace {

// flock, not fcntl: its lock belongs to the open file, so the processes that
// the server forks (which close it at once) cannot let go of it for the
// server, and it is never passed on (close-on-exec).
int Open(const char* path, bool& writable) {
  writable = true;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) return fd;
  int error = errno;
  writable = false;
  fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) errno = error;
  return fd;
}

uint32_t HolderOf(int fd) {
  char text[16] = {};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = 0;
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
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

int TakeFileLock(const char* path, FileLock& lock, uint32_t& holder) {
  holder = 0;
  bool writable;
  int fd = Open(path, writable);
  if (fd < 0) return kFileLockFailed;
  int taken;
  while ((taken = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (taken != 0) {
    int error = errno;
    if (error == EWOULDBLOCK) holder = HolderOf(fd);
    close(fd);
    errno = error;
    return error == EWOULDBLOCK ? kFileLockHeld : kFileLockFailed;
  }
  if (writable) NameHolder(fd);
  lock.handle = fd;
  return kFileLockTaken;
}

void ReleaseFileLock(FileLock& lock) {
  if (lock.handle < 0) return;
  close(static_cast<int>(lock.handle));
  lock.handle = -1;
}

}  // namespace plat
