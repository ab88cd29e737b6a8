// The seam to the operating system. Everything above this header is the same
// on every platform; win32/ calls the real API, posix/ does what the server
// needs of it on Linux.
#pragma once

#include <cstdint>
#include <cstdio>

namespace plat {

// Directory separator of this platform; every directory path ends in it.
extern const char kPathSeparator;

// Full path of the running program's own file. 1 on success.
int ModuleFileName(char* out, unsigned size);

// 1 when a file or directory of exactly this name exists.
int PathExists(const char* path);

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

namespace plat {

// Runs a command line through the system's command interpreter with its
// standard output read through the returned stream.
std::FILE* OpenCommandPipe(const char* commandLine);
// Waits for the command and gives its exit code (-1 when it did not exit).
int CloseCommandPipe(std::FILE* pipe);

}  // namespace plat
