/*
 * The Win32 side of the platform calls for paths, files, time and error codes. Most functions pass
 * straight to one system call and turn its result into 1 or 0. The reason for a failure stays in
 * the calling thread's last-error value, so LastErrorCode has to be asked before another system
 * call replaces it.
 */
#include "platform/platform.h"

#include <windows.h>

#include <cstring>

namespace plat {

const char kPathSeparator = '\\';

int ModuleFileName(char* out, unsigned size) {
  DWORD n = GetModuleFileNameA(nullptr, out, size);
  if (n == 0) return 0;
  // The count leaves out the final zero, so one equal to size means a cut path: with size 260, 259
  // characters fit and a longer path returns 260.
  if (n >= size) {
    // Windows XP cuts the path and reports success.
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return 1;
}

// The colon counts so that the directory part of C:name is C: alone.
int EndsDirectoryPart(char c) { return c == '\\' || c == ':' ? 1 : 0; }

// Directories count too, and a wildcard pattern is true as soon as one entry matches.
int PathExists(const char* path) {
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(path, &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  FindClose(search);
  return 1;
}

int IsStartableFile(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0
             ? 1
             : 0;
}

int MakeDirectory(const char* path) {
  return CreateDirectoryA(path, nullptr) ? 1 : 0;
}

int RemoveFile(const char* path) { return DeleteFileA(path) ? 1 : 0; }

void DebuggerOutput(const char* line) { OutputDebugStringA(line); }

void CurrentLocalTime(LocalTime& out) {
  SYSTEMTIME now;
  GetLocalTime(&now);
  out = LocalTime{now.wYear, now.wMonth,  now.wDay,
                  now.wHour, now.wMinute, now.wSecond};
}

// Wraps to 0 after about 49.7 days, so times are compared by unsigned subtraction.
uint32_t TickCount() { return GetTickCount(); }

void SleepMs(unsigned milliseconds) { Sleep(milliseconds); }

int QueryPlatformId(int& id) {
  OSVERSIONINFOA info;
  std::memset(&info, 0, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  if (!GetVersionExA(&info)) return 0;
  id = static_cast<int>(info.dwPlatformId);
  return 1;
}

uint32_t LastErrorCode() { return GetLastError(); }

void SetLastErrorCode(uint32_t code) { SetLastError(code); }

// Returns the length of the whole message, even where out received only its first size - 1
// characters, or -1 when the system has no text for the code. The system allocates the text, so it
// is freed here after the copy.
int SystemMessage(uint32_t code, char* out, unsigned size) {
  char* text = nullptr;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<char*>(&text), 0, nullptr);
  if (length == 0 || text == nullptr) return -1;
  if (size > 0) {
    std::strncpy(out, text, size - 1);
    out[size - 1] = 0;
  }
  LocalFree(text);
  return static_cast<int>(length);
}

}  // namespace plat
