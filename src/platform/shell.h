// The current directory and the command interpreter, for commands that the
// settings name (the archive command).
#pragma once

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
// prompt, and waits for it to end. Its exit code; -1 when it could not be run
// or did not exit.
int RunShellCommand(const char* commandLine);

}  // namespace plat
