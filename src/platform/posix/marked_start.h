// How the server starts the processes it supervises (the renderer, the
// archive command's interpreter).
#pragma once

#include <vector>

#include "platform/process.h"

namespace plat {

// Starts program (a path) with argv (null-terminated) in a process group of
// its own, killed when the server dies, its whole tree carrying a new mark
// (record.tree) that RecordProcessTree names. Standard handles on /dev/null
// unless keepStandardHandles; nothing else of the server's passes on. 1 on
// success, with record filled.
int StartMarkedProcess(const char* program, std::vector<char*> argv, const char* workingDir,
                       bool keepStandardHandles, ProcessRecord& record);

}  // namespace plat
