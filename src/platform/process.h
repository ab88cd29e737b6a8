// Processes started by the server: the renderer and the archive command.
#pragma once

#include <cstdint>

namespace plat {

// What the server keeps of a started process. All zero when there is none.
struct ProcessRecord {
  uintptr_t process = 0;  // process handle; the process id on Linux
  uintptr_t thread = 0;
  uint32_t processId = 0;
  uint32_t threadId = 0;
  int exited = 0;  // Linux: reaped, so its id may already be reused
  int exitCode = 0;
  // Everything the process starts: the Job Object's handle on Windows, the
  // number of its launch on Linux. 0 when there is none.
  uintptr_t tree = 0;
  // Linux: the random mark that every process of the tree carries in its
  // environment, which no other user can read or guess.
  uint8_t treeMark[16] = {};
  // What the process started ends when it ends (the renderer's helpers), not
  // only when KillProcess ends the tree.
  int treeEndsWithIt = 0;
};

// 1 while the process runs (its exit code reads STILL_ACTIVE). Once it has
// ended, exited is set, exitCode holds what the process ended with, and the
// processes it started are ended too where treeEndsWithIt says so.
int ProcessStillActive(ProcessRecord& record);

// A record of the calling process itself (tests).
ProcessRecord CurrentProcessRecord();

// What a started process's tree uses now. known is false where the system does not say.
struct TreeUsage {
  bool known = false;
  uint64_t cpuMs = 0;          // user + system time of its processes, with what ended ones left in their parents' accounting
  uint64_t memoryBytes = 0;    // now: the sum of its processes' proportional set sizes (Linux), the job's committed memory (Windows)
  uint64_t peakMemoryBytes = 0;  // the system's own peak where it keeps one (Windows Job Object), else 0
};
// Linux: the record's process (unknown once it is reaped or gone), its
// process group and the marked processes of the server's user. Windows: the
// Job Object's accounting; without a job, the process alone.
TreeUsage ProcessTreeUsage(const ProcessRecord& record);

// The calling process's own figures, for its metrics. A figure the system
// does not give is -1 (0 for cpuMicros and startUnixSeconds).
struct SelfUsage {
  uint64_t cpuMicros = 0;  // user + system
  int64_t residentBytes = -1;
  int64_t openFds = -1;   // open handles on Windows
  int64_t maxFds = -1;    // the soft limit; none on Windows
  int64_t startUnixSeconds = 0;
};
SelfUsage ProcessSelfUsage();

// Starts a command line (the program first, the Windows C runtime's quoting
// rules) in workingDir with the caller's environment: minimised, with no
// standard input, output or error and no inherited handles. On Linux there
// is no shell, the standard handles are /dev/null, the process leads a
// process group of its own and is killed when the server dies; on Windows it
// runs in a Job Object that ends with the server. 1 on success, with record
// filled.
int StartProcess(const char* commandLine, const char* workingDir,
                 ProcessRecord& record);

// Starts a command line as StartProcess does, in a tree that KillProcess
// and the server's death end, but what it leaves running when it ends by
// itself stays (Windows; the command interpreter of a command that the
// settings name).
int StartCommandProcess(const char* commandLine, const char* workingDir,
                        ProcessRecord& record);

// Starts a command line as StartProcess does, but as a plain child that
// stays in the caller's process tree (its process group, its Job Object):
// how a renderer starts its helpers.
int StartChildProcess(const char* commandLine, ProcessRecord& record);

// Starts a command line as StartChildProcess does, but the child tries to
// leave the caller's tree, as a renderer's licence helper may: a session of
// its own on Linux (setsid; the tree's mark stays in its environment), a
// breakaway from the Job Object on Windows, which the server's Job Objects
// refuse (0 then). For the stand-ins and the tests.
int StartDetachedChildProcess(const char* commandLine, ProcessRecord& record);

// Ends the process and every process it started at once, with exit code 1
// (Linux: SIGKILL to its process group and to every process that carries its
// tree's mark; Windows: the end of its Job Object),
// and returns when it has ended or a bounded wait has passed. Never the
// calling process itself. 1 when it was told to end.
int KillProcess(ProcessRecord& record);

// What ProcessStillActive reports as exitCode for a process ended by
// KillProcess.
extern const int kKilledExitCode;

// Idle priority (the system's lowest: SCHED_IDLE, else nice 19 on Linux) or
// normal priority for the whole process. 1 on success.
int SetProcessPriority(const ProcessRecord& record, bool idle);
// 1 when the process runs at idle priority, 0 when not, -1 when unknown.
int ProcessPriorityIsIdle(const ProcessRecord& record);

// Releases the primary thread's handle; the record keeps the process.
void CloseProcessThread(ProcessRecord& record);
// Releases both handles and clears the record.
void CloseProcess(ProcessRecord& record);

// A file that names a started process's tree while it runs, so that a server
// killed meanwhile can end the tree at its next start (Linux; on Windows the
// Job Object ends with the server and these do nothing). Record gives 1 when
// written (the trees of count records at once: RecordProcessTrees); End
// gives how many processes it ended and removes the file.
int RecordProcessTree(const char* recordPath, const ProcessRecord& record);
int RecordProcessTrees(const char* recordPath, const ProcessRecord* records, int count);
int EndRecordedProcessTree(const char* recordPath);
void ForgetProcessTree(const char* recordPath);

// Ends what is left of a started process's tree, however it left the
// process group (setsid): every process that carries its mark (Linux).
// ProcessStillActive does it for a tree that ends with its process, and
// KillProcess for every tree; on Windows the Job Object's end covers them
// (nothing may break away from it) and this ends what is left in the job.
// How many processes were ended (Windows: 1 when any were).
int EndProcessTreeLeftovers(const ProcessRecord& record);

// A record that watches (and may end) a process by its id without owning
// it (tests). process is 0 when it cannot be opened.
ProcessRecord OpenProcessRecord(uint32_t processId);

// Splits a command line into arguments by the Windows C runtime's rules.
// Each argument is written zero-terminated into out, one after the other.
// The number of arguments, or -1 when they do not fit into size bytes.
int SplitCommandLine(const char* commandLine, char* out, unsigned size);

// The user name of the running process (the effective user on Linux). 1 when
// it is known and fits in size bytes; out is unchanged otherwise.
int CurrentUserName(char* out, unsigned size);

// Sets (value not null) or removes an environment variable of the process,
// for the C runtime and for the processes it starts.
void SetEnvironmentValue(const char* name, const char* value);

}  // namespace plat
