// How the server starts the processes it supervises (the renderer, the
// archive command's interpreter).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace plat {

// Starts program (a path) with argv (null-terminated) in a process group of
// its own that the server's death ends, its whole tree carrying a new mark
// (record.tree) that RecordProcessTree names. Its standard handles are
// /dev/null. A process started asCommand is led by a guard process that
// ends its group with the server (record names the guard, whose exit is
// the program's); otherwise the server's death ends the program itself.
// Nothing else of the server's passes on. 1 on success, with record filled.
int StartMarkedProcess(const char* program, std::vector<char*> argv, const char* workingDir,
                       bool asCommand, ProcessRecord& record);

// The environment entry that every process of the record's tree carries;
// empty for a record without a tree.
std::string TreeMarkEntry(const ProcessRecord& record);

// True when process pid belongs to the record's tree: the process itself
// while it is not reaped, a member of its process group, or a carrier of its
// mark.
bool InProcessTree(pid_t pid, const ProcessRecord& record);

// Whether a process's environment block (the text of /proc/<pid>/environ,
// each entry ended by a NUL) holds one of the entries whole.
bool EnvironmentTextHoldsAny(const std::string& environ, const std::vector<std::string>& entries);

// Whether a process's status text (/proc/<pid>/status) names realUid as its
// real and effectiveUid as its effective user.
bool StatusTextNamesUser(const std::string& status, unsigned realUid, unsigned effectiveUid);

}  // namespace plat
