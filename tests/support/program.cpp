/*
 * Runs a built program through the shell and collects its exit code and output by way of a
 * temporary file next to it.
 */
#include "support/program.h"

#include <algorithm>
#include <filesystem>

#include "env/paths.h"
#include "platform/platform.h"
#include "platform/shell.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

std::string BuiltProgram(const std::string& name) {
  char self[kPathMax];
  plat::ModuleFileName(self, sizeof self);
  char home[kPathMax];
  HomeDirectoryOf(self, home);
  return std::string(home) + name + KELVO_EXE_SUFFIX;
}

std::string CopyProgramTo(const std::string& name, const std::string& dir) {
  // The name is appended directly, so dir must end in its separator.
  std::string target = dir + name + KELVO_EXE_SUFFIX;
  fs::copy_file(BuiltProgram(name), target, fs::copy_options::overwrite_existing);
  return target;
}

ProgramResult RunProgram(const std::string& program, const std::string& arguments) {
  std::string outputFile = program + ".output";
  std::string line = "\"" + program + "\" " + arguments + " >\"" + outputFile + "\" 2>&1";
  // Braced initialisers are evaluated left to right, so the program has finished before its output
  // is read. The mask turns a result of -1 into 255.
  ProgramResult result{plat::RunShellCommand(line.c_str()) & 0xFF, ReadFile(outputFile)};
  fs::remove(outputFile);
  result.output.erase(std::remove(result.output.begin(), result.output.end(), '\r'),
                      result.output.end());
  return result;
}
