#include "host/install.h"

#include <gtest/gtest.h>

#include <string>

#include "env/paths.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

TEST(InstallOption, MissingSettingsFileIsCreatedAndNothingInstalled) {
  TempDir dir;
  LogCapture capture;
  ServerPaths layout{};
  std::snprintf(layout.networkDir, kPathMax, "%s", dir.path().c_str());
  ServerPaths* saved = paths;
  paths = &layout;

  testing::internal::CaptureStdout();
  int result = InstallOption();
  std::string printed = testing::internal::GetCapturedStdout();
  paths = saved;

  EXPECT_EQ(result, -1);
  EXPECT_EQ(printed, "Server.ini not found. Default created. Server not installed.");
  std::string text = ReadFile(dir.File("Server.ini"));
  EXPECT_EQ(text.rfind("[Network Configuration]", 0), 0u);
  EXPECT_NE(text.find("Version=110"), std::string::npos);
}

}  // namespace
