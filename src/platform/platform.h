// The seam to the operating system. Everything above this header is the same
// on every platform; win32/ calls the real API, posix/ does what the server
// needs of it on Linux.
#pragma once

#include <cstdint>

namespace plat {

// Directory separator of this platform; every directory path ends in it.
extern const char kPathSeparator;

// Full path of the running program's own file. 1 on success; 0 when it is
// not known or does not fit in size bytes with its terminator.
int ModuleFileName(char* out, unsigned size);

// 1 for a character after which a path's directory part may end: the
// separator, and on Windows the colon of a drive ("C:srv.exe").
int EndsDirectoryPart(char c);

// 1 when a file or directory of exactly this name exists.
int PathExists(const char* path);

// 1 when path (links followed) is a file that this process may start as a
// program.
int IsStartableFile(const char* path);

// 1 when the directory was created.
int MakeDirectory(const char* path);

// 1 when the file was deleted.
int RemoveFile(const char* path);

// One line to the debugger (Windows) or the system log at debug priority.
void DebuggerOutput(const char* line);

struct LocalTime {
  int year, month, day, hour, minute, second;
};
void CurrentLocalTime(LocalTime& out);

// Milliseconds since an arbitrary start, cut to 32 bits so that it wraps.
uint32_t TickCount();

void SleepMs(unsigned milliseconds);

// The platform identifier (2 for a system with a service manager). 1 on
// success.
int QueryPlatformId(int& id);

// The calling thread's last error code.
uint32_t LastErrorCode();

// The system's message text for an error code, with the line end system texts
// carry, into out. The text's length, or -1 when the system has none; when
// the text does not fit, the length is still returned and out holds a prefix.
int SystemMessage(uint32_t code, char* out, unsigned size);

// Sets the calling thread's last error code (tests and the posix layer).
void SetLastErrorCode(uint32_t code);

}  // namespace plat
