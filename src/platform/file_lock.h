// An exclusive lock on one file, which the system lets go of when the
// process ends in any way (a kill -9 included), so a dead holder never
// blocks the next one. The file names its holder's process id.
#pragma once

#include <cstdint>

namespace plat {

struct FileLock {
  intptr_t handle = -1;  // -1: none held
};

// Who holds a lock that could not be taken.
struct FileLockHolder {
  uint32_t processId = 0;  // 0: not known
  int otherUser = 0;       // 1: the process runs as another user than this one
  char user[64] = "";      // its user's name (else number) where otherUser
  char program[32] = "";   // its program's name, where the system tells it
};

enum FileLockResult {
  kFileLockTaken = 1,
  kFileLockHeld = 0,     // another process holds it
  kFileLockFailed = -1,  // the file could be neither created nor opened
  // Refused, so that nobody else can hold the lock or make this process
  // write elsewhere (Linux):
  kFileLockIsLink = -2,       // a symbolic link stands in its place
  kFileLockNotAFile = -3,     // not a regular file
  kFileLockOthers = -4,       // it belongs to another user
  kFileLockNamedTwice = -5,   // it has other names (hard links)
};

// Takes the lock on path, creating the file when it is missing, readable and
// writable by this process's user alone (a file of this user's that others
// could open is made so). Where the file may only be read (a folder this
// process may not write in) the lock is still taken, and the file is left as
// it is. kFileLockHeld fills holder where the system tells it, else the
// file's own word once checked; kFileLockFailed leaves its cause in
// LastErrorCode.
int TakeFileLock(const char* path, FileLock& lock, FileLockHolder& holder);
// As above, with the holder's process id alone (0 when not known).
int TakeFileLock(const char* path, FileLock& lock, uint32_t& holder);
void ReleaseFileLock(FileLock& lock);

}  // namespace plat
