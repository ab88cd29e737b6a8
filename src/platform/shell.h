// The current directory and the command interpreter, for commands that the
// settings name (the archive command).
#pragma once

#include <functional>

#include "platform/process.h"

namespace plat {

// The process's current directory. 1 on success.
int CurrentDirectory(char* out, unsigned size);

// 1 when the current directory was changed.
int ChangeDirectory(const char* path);

// text quoted so that the command interpreter of RunShellCommand passes it
// on as one literal argument. 1 on success; 0 when the quoted form does not
// fit in size bytes or text holds a character that this interpreter acts on
// even inside quotes.
int QuoteShellArgument(const char* text, char* out, unsigned size);

// Runs commandLine through the system's command interpreter, as typed at its
// prompt, and waits for it to end. Its exit code; -1 when it could not be run,
// did not exit, or was stopped.
int RunShellCommand(const char* commandLine);

// How a command of RunShellCommandUnless ended.
enum class ShellEnd {
  kExited,      // by itself, with exitCode
  kNotStarted,  // the interpreter could not be started, or commands are stopped
  kEnded,       // its tree was ended: abandon said so, or a stop came
};
struct ShellRun {
  ShellEnd end;
  int exitCode;  // kExited only; -1 on Linux when the command died of a signal
};

// Runs commandLine as RunShellCommand does; while it runs, abandon is asked
// every few milliseconds, and once it gives true the command and everything
// it started are ended at once. What it leaves running is ended when it ends
// by itself too (EndProcessTreeLeftovers).
ShellRun RunShellCommandUnless(const char* commandLine, const std::function<bool()>& abandon);

// Stopping ends every command that runs, with all it started, and refuses
// new ones until they are allowed again. For the whole process: it runs one
// server.
void StopShellCommands();
void AllowShellCommands();

// While commands run, their trees are named in the file at recordPath (see
// RecordProcessTree), so that the next start of a killed server ends them;
// the file goes when the last one ends. Null: no record for commands that
// start from now on.
void RecordShellCommandsIn(const char* recordPath);

// Starts the command interpreter on commandLine in a process tree of its own
// (RunShellCommand's first step), which a killed server takes along (Linux:
// its process group at once; what left the group goes at the next start,
// through the record). 1 on success, with record filled.
int StartShellProcess(const char* commandLine, ProcessRecord& record);

}  // namespace plat
