#include "support/program.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "env/paths.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

std::string BuiltProgram(const std::string& name) {
  char self[kPathMax];
  plat::ModuleFileName(self, sizeof self);
  char home[kPathMax];
  HomeDirectoryOf(self, home);
  return std::string(home) + name + KELVO_EXE_SUFFIX;
}

std::string CopyProgramTo(const std::string& name, const std::string& dir) {
  std::string target = dir + name + KELVO_EXE_SUFFIX;
  fs::copy_file(BuiltProgram(name), target, fs::copy_options::overwrite_existing);
  return target;
}

ProgramResult RunProgram(const std::string& program, const std::string& arguments) {
  std::string line = "\"" + program + "\" " + arguments + " 2>&1";
  // Outer quotes keep cmd.exe from taking the program's quotes away.
  if (plat::kPathSeparator == '\\') line = "\"" + line + "\"";
  ProgramResult result{-1, ""};
  std::FILE* pipe = plat::OpenCommandPipe(line.c_str());
  if (pipe == nullptr) return result;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
  result.exitCode = plat::CloseCommandPipe(pipe) & 0xFF;
  result.output.erase(std::remove(result.output.begin(), result.output.end(), '\r'),
                      result.output.end());
  return result;
}
