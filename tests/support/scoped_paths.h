// Points the process-wide paths at a layout of the test's own for as long as
// it lives.
#pragma once

#include <cstdio>
#include <string>

#include "env/paths.h"

class ScopedPaths {
 public:
  explicit ScopedPaths(const std::string& networkDir = "") : saved_(paths) {
    SetNetworkDir(networkDir);
    paths = &layout;
  }
  ~ScopedPaths() { paths = saved_; }
  ScopedPaths(const ScopedPaths&) = delete;
  ScopedPaths& operator=(const ScopedPaths&) = delete;

  void SetNetworkDir(const std::string& dir) {
    std::snprintf(layout.networkDir, kPathMax, "%s", dir.c_str());
  }

  ServerPaths layout{};

 private:
  ServerPaths* saved_;
};
