#include "platform/sysinfo.h"
#include "platform/platform.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/temp_dir.h"

namespace {

TEST(UserName, IsKnownAndOnlyGivenWhereItFits) {
  char name[260];
  ASSERT_EQ(plat::CurrentUserName(name, sizeof name), 1);
  size_t length = std::strlen(name);
  ASSERT_GT(length, 0u);
  char small[260];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(plat::CurrentUserName(small, static_cast<unsigned>(length)), 0);
  EXPECT_EQ(small[0], 'x');
  EXPECT_EQ(plat::CurrentUserName(small, static_cast<unsigned>(length + 1)), 1);
  EXPECT_STREQ(small, name);
}

TEST(VersionInfo, ReportsTheServiceManagersPlatform) {
  plat::VersionInfo32 version;
  std::memset(&version, 0, sizeof version);
  version.size = 148;
  ASSERT_EQ(plat::QueryVersionInfo(version), 1);
  EXPECT_EQ(version.size, 148u);  // left as given
  EXPECT_EQ(version.platformId, 2u);
}

// What the system gives back on demand counts as available: on Linux the page
// cache, which the kernel's MemAvailable includes.
TEST(MemoryStatus, CountsThePageCacheAsAvailable) {
  if (plat::kPathSeparator == '\\') GTEST_SKIP() << "Linux's memory figures";
  struct Case {
    const char* name;
    const char* meminfo;
    uint32_t load;
    uint32_t availPhys;
    uint32_t availPageFile;
  };
  // 3 GiB in all, 1 GiB free, 2 GiB and 512 MiB available; 1 GiB of swap,
  // half of it free.
  const Case cases[] = {
      {"MemAvailable",
       "MemTotal:        3145728 kB\nMemFree:         1048576 kB\n"
       "MemAvailable:    2621440 kB\nBuffers:           65536 kB\nCached:          1310720 kB\n"
       "SwapTotal:       1048576 kB\nSwapFree:         524288 kB\n",
       16, 2621440u * 1024u, (2621440u + 524288u) * 1024u},
      // A kernel before 3.14: free memory, buffers and cache.
      {"no MemAvailable",
       "MemTotal:        3145728 kB\nMemFree:         1048576 kB\n"
       "Buffers:           65536 kB\nCached:           983040 kB\nSwapTotal: 0 kB\n",
       33, 2097152u * 1024u, 2097152u * 1024u},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.File("meminfo");
    WriteFile(file, c.meminfo);
    plat::SetMemoryInfoFile(file.c_str());
    plat::MemoryStatus32 status;
    std::memset(&status, 0, sizeof status);
    plat::QueryMemoryStatus(status);
    plat::SetMemoryInfoFile(nullptr);
    EXPECT_EQ(status.memoryLoad, c.load);
    EXPECT_EQ(status.totalPhys, 3145728u * 1024u);
    EXPECT_EQ(status.availPhys, c.availPhys);
    EXPECT_EQ(status.availPageFile, c.availPageFile);
  }
}

}  // namespace
