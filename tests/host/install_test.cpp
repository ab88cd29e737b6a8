/*
 * Checks that the install option, run where no settings file exists, writes a default one, says so
 * and returns -1.
 */
#include "host/install.h"

#include <gtest/gtest.h>

#include <string>

#include "env/paths.h"
#include "support/log_capture.h"
#include "support/scoped_paths.h"
#include "support/temp_dir.h"

namespace {

TEST(InstallOption, MissingSettingsFileIsCreatedAndNothingInstalled) {
  TempDir dir;
  LogCapture capture;
  std::string printed;
  int result;
  {
    ScopedPaths scoped(dir.path());
    testing::internal::CaptureStdout();
    result = InstallOption();
    printed = testing::internal::GetCapturedStdout();
  }

  EXPECT_EQ(result, -1);
  EXPECT_EQ(printed, "Server.ini not found. Default created. Server not installed.");
  std::string text = ReadFile(dir.File("Server.ini"));
  // Searching backwards from position 0 can match only at the start, so the section header must
  // open the file.
  EXPECT_EQ(text.rfind("[Network Configuration]", 0), 0u);
  EXPECT_NE(text.find("Version=110"), std::string::npos);
}

}  // namespace
