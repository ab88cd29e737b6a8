// The folder lock is exclusive within one process too: a second open of the
// file is a second claimant, whatever the system keys its locks by.
#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace {

TEST(FileLock, ASecondTakeInTheSameProcessIsRefusedUntilTheFirstIsReleased) {
  TempDir dir;
  const std::string path = dir.File("Server.lock");
  const uint32_t self = plat::CurrentProcessRecord().processId;
  plat::FileLock first, second;
  uint32_t holder = 1;
  ASSERT_EQ(plat::TakeFileLock(path.c_str(), first, holder), plat::kFileLockTaken);
  EXPECT_EQ(holder, 0u);
  EXPECT_EQ(plat::TakeFileLock(path.c_str(), second, holder), plat::kFileLockHeld);
  EXPECT_EQ(second.handle, -1);
  EXPECT_EQ(holder, self);
  // Refused again: the refusal let go of nothing.
  EXPECT_EQ(plat::TakeFileLock(path.c_str(), second, holder), plat::kFileLockHeld);
  plat::ReleaseFileLock(first);
  EXPECT_EQ(first.handle, -1);
  ASSERT_EQ(plat::TakeFileLock(path.c_str(), second, holder), plat::kFileLockTaken);
  plat::ReleaseFileLock(second);
}

}  // namespace
