// Where the server lives and works: the program's directory and the Network,
// Servers and Jobs directories beside it.
#pragma once

constexpr int kPathMax = 260;

struct ServerPaths {
  char homeDir[kPathMax];
  char networkDir[kPathMax];
  char modulePath[kPathMax];
  char serversDir[kPathMax];
  char jobsDir[kPathMax];
};

// Set by InitPaths before anything is computed; lives until the process ends.
extern ServerPaths* paths;

int InitPaths();
// InitPaths without its changes: the layout as it would be, nothing created
// and nothing logged (the check of the settings).
int LocatePaths();

// Computes homeDir from modulePath and settles the three directories.
// InitPaths' work once the program's own path is known.
void SettleLayout(ServerPaths& layout);

// homeDir of a program file: everything up to its last separator (or, on
// Windows, a drive's colon).
void HomeDirectoryOf(const char* modulePath, char* out);

int FileExists(const char* path);
char* RendererExecutablePath(const char* dir, char* out);
