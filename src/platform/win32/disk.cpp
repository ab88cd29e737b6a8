/*
 * Answers disk and directory requests through ANSI Win32 calls, reporting success as 1 and failure
 * as 0.
 */
#include "platform/disk.h"

#include <windows.h>

#include <cstring>
#include <string>

namespace plat {

int FreeDiskBytes(const char* path, uint64_t* bytes) {
  ULARGE_INTEGER available;
  // Counts what the calling user may use, which a quota can hold below the disk's free total.
  if (!GetDiskFreeSpaceExA(path, &available, nullptr, nullptr)) return 0;
  *bytes = available.QuadPart;
  return 1;
}

int ListDirectory(const char* directory, DirectoryVisitor visit, void* context) {
  std::string pattern = std::string(directory) + "\\*";
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  do {
    const char* name = found.cFileName;
    // continue jumps to the FindNextFileA test, so a skipped entry still advances the search.
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    // A junction is only a link: it is never followed.
    DWORD attributes = found.dwFileAttributes;
    // A directory that is a reparse point reaches visit with 0, as a file does.
    int isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                              (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0
                          ? 1
                          : 0;
    visit(name, isDirectory, context);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return 1;
}

int RemoveEmptyDirectory(const char* path) { return RemoveDirectoryA(path) ? 1 : 0; }

int MoveFileOver(const char* from, const char* to) {
  // Without MOVEFILE_COPY_ALLOWED, moving a file to another volume fails.
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) ? 1 : 0;
}

}  // namespace plat
