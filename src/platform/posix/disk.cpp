/*
 * Answers the disk questions directly from POSIX calls and keeps no state between them; failures
 * leave their cause in errno.
 */
#include "platform/disk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace plat {

int FreeDiskBytes(const char* path, uint64_t* bytes) {
  struct statvfs disk;
  // Blocks open to unprivileged users times the fragment size, widened first: 2000000 blocks of
  // 4096 give 8192000000 bytes, beyond 32 bits.
  if (statvfs(path, &disk) != 0) return 0;
  *bytes = static_cast<uint64_t>(disk.f_bavail) * static_cast<uint64_t>(disk.f_frsize);
  return 1;
}

int ListDirectory(const char* directory, DirectoryVisitor visit, void* context) {
  DIR* dir = opendir(directory);
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    std::string path = std::string(directory) + "/" + name;
    struct stat info;
    // A link to a directory is only a link: it is never followed.
    int isDirectory = lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? 1 : 0;
    // An entry whose lstat fails is still reported, as no directory. The name lives only until the
    // next readdir.
    visit(name, isDirectory, context);
  }
  closedir(dir);
  return 1;
}

int RemoveEmptyDirectory(const char* path) { return rmdir(path) == 0 ? 1 : 0; }

int MoveFileOver(const char* from, const char* to) { return std::rename(from, to) == 0 ? 1 : 0; }

}  // namespace plat
