#include "platform/file_lock.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace plat {

namespace {

// Opened for writing without letting others write: a second server's open
// fails with a sharing violation, and the holder's id stays readable. The
// handle is not inheritable, so no child process keeps it.
HANDLE Open(const char* path, bool& writable) {
  writable = true;
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = GetLastError();
  if (file != INVALID_HANDLE_VALUE || error == ERROR_SHARING_VIOLATION) return file;
  writable = false;
  file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  // A read-only folder: another server that holds the file for writing
  // refuses this open too.
  if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_SHARING_VIOLATION) {
    SetLastError(error);
  }
  return file;
}

uint32_t HolderOf(const char* path) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  char text[16] = {};
  DWORD got = 0;
  BOOL read = ReadFile(file, text, sizeof text - 1, &got, nullptr);
  CloseHandle(file);
  if (!read || got == 0) return 0;
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

void NameHolder(HANDLE file) {
  char text[16];
  int n = std::snprintf(text, sizeof text, "%lu\r\n", GetCurrentProcessId());
  DWORD written = 0;
  // The name only helps the message of a second start.
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 && SetEndOfFile(file)) {
    WriteFile(file, text, static_cast<DWORD>(n), &written, nullptr);
  }
}

}  // namespace

int TakeFileLock(const char* path, FileLock& lock, FileLockHolder& holder) {
  holder = FileLockHolder{};
  bool writable;
  HANDLE file = Open(path, writable);
  if (file == INVALID_HANDLE_VALUE) {
    if (GetLastError() != ERROR_SHARING_VIOLATION) return kFileLockFailed;
    holder.processId = HolderOf(path);
    SetLastError(ERROR_SHARING_VIOLATION);
    return kFileLockHeld;
  }
  if (writable) NameHolder(file);
  lock.handle = reinterpret_cast<intptr_t>(file);
  return kFileLockTaken;
}

int TakeFileLock(const char* path, FileLock& lock, uint32_t& holder) {
  FileLockHolder who;
  int taken = TakeFileLock(path, lock, who);
  holder = who.processId;
  return taken;
}

void ReleaseFileLock(FileLock& lock) {
  if (lock.handle == -1) return;
  CloseHandle(reinterpret_cast<HANDLE>(lock.handle));
  lock.handle = -1;
}

}  // namespace plat
