// A fresh directory per test, removed afterwards, with the paths in the
// platform's own spelling (every directory ends in its separator).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory with its final separator.
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
bool IsDirectory(const std::string& path);
bool Exists(const std::string& path);
