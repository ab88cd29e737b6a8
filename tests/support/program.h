// Runs one of the built programs in a directory of the test's choosing.
#pragma once

#include <string>

struct ProgramResult {
  int exitCode;  // the low byte, as a shell sees it
  std::string output;  // with CR removed
};

// Path of a built program beside the test executable.
std::string BuiltProgram(const std::string& name);

// Copies a built program into dir, so that it takes dir as its home.
std::string CopyProgramTo(const std::string& name, const std::string& dir);

ProgramResult RunProgram(const std::string& program, const std::string& arguments);
