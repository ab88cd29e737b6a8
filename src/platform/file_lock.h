// An exclusive lock on one file, which the system lets go of when the
// process ends in any way (a kill -9 included), so a dead holder never
// blocks the next one. The file names its holder's process id.
#pragma once

#include <cstdint>

namespace plat {

struct FileLock {
  intptr_t handle = -1;  // -1: none held
};

enum FileLockResult {
  kFileLockTaken = 1,
  kFileLockHeld = 0,     // another process holds it
  kFileLockFailed = -1,  // the file could be neither created nor opened
};

// Takes the lock on path, creating the file when it is missing. Where the
// file may only be read (a folder this process may not write in) the lock is
// still taken, and the file is left as it is. kFileLockHeld gives the
// holder's process id where the file tells it, else 0; kFileLockFailed
// leaves its cause in LastErrorCode.
int TakeFileLock(const char* path, FileLock& lock, uint32_t& holder);
void ReleaseFileLock(FileLock& lock);

}  // namespace plat
