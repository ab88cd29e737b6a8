#include "platform/sysinfo.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

}  // namespace
