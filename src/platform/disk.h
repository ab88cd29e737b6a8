// Files and disks beyond platform.h: free space, directory listing and the
// replacement of one file by another, for the storage of received jobs.
#pragma once

#include <cstdint>

namespace plat {

// Bytes that this process may still write on the disk that holds path (a
// directory). 1 on success.
int FreeDiskBytes(const char* path, uint64_t* bytes);

// Calls visit once for every entry of directory except "." and "..", with
// the entry's name only. 1 when the directory could be read.
using DirectoryVisitor = void (*)(const char* name, int isDirectory, void* context);
int ListDirectory(const char* directory, DirectoryVisitor visit, void* context);

// 1 when the empty directory was removed.
int RemoveEmptyDirectory(const char* path);

// Moves the file from over the file to (same disk), replacing it when it
// exists. 1 on success; the cause of a failure is in LastErrorCode.
int MoveFileOver(const char* from, const char* to);

}  // namespace plat
