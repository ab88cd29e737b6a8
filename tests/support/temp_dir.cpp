/*
 * Creates a uniquely named directory for a test and deletes it with the object, next to small
 * helpers for reading, writing and checking files.
 */
#include "support/temp_dir.h"

#include <atomic>
#include <cstdio>
#include <sstream>

namespace fs = std::filesystem;

namespace {
std::atomic<int> counter{0};
}

TempDir::TempDir() {
  fs::path base = fs::temp_directory_path();
  for (;;) {
    char name[64];
    std::snprintf(name, sizeof name, "kelvo-test-%u-%d",
                  static_cast<unsigned>(plat::TickCount()), counter++);
    fs::path candidate = base / name;
    std::error_code error;
    // The call returns false for a directory that exists already, so a clash with another process
    // moves on to the next counter value.
    if (fs::create_directory(candidate, error)) {
      path_ = candidate.string() + plat::kPathSeparator;
      return;
    }
  }
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code error;
  fs::remove_all(fs::path(path_), error);
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as empty text.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

bool IsDirectory(const std::string& path) {
  std::error_code error;
  return fs::is_directory(fs::path(path), error);
}

bool Exists(const std::string& path) {
  std::error_code error;
  return fs::exists(fs::path(path), error);
}
