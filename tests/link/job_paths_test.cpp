#include "link/job_paths.h"

#include <gtest/gtest.h>

#include <string>

#include "env/paths.h"
#include "server/render_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// A string rather than a char, so that it can be joined with literals; the expected paths then
// follow the platform's separator.
const std::string S(1, plat::kPathSeparator);

TEST(ArchivePath, ExtensionOfTheFileNameBecomesZip) {
  struct Case {
    std::string job, archive;
  };
  // Only the last dot of the file name counts, so job.tar.gz gives job.tar.zip. A leading dot
  // starts no extension, which is why .scn gets .zip appended instead of being replaced.
  const Case cases[] = {
      {"C:" + S + "Network" + S + "Temp" + S + "job.scn",
       "C:" + S + "Network" + S + "Temp" + S + "job.zip"},
      {S + "farm" + S + "a.b" + S + "job.tar.gz", S + "farm" + S + "a.b" + S + "job.tar.zip"},
      // A dot in a directory never moves the archive out of the job's folder.
      {S + "farm.v2" + S + "Temp" + S + "job", S + "farm.v2" + S + "Temp" + S + "job.zip"},
      {"job.", "job.zip"},
      {".scn", ".scn.zip"},
      {"x", "x.zip"},
  };
  for (const Case& c : cases) {
    char out[kPathMax];
    EXPECT_EQ(MakeArchivePath(c.job.c_str(), out), 1) << c.job;
    EXPECT_EQ(out, c.archive) << c.job;
  }
}

TEST(ArchivePath, ResultThatWouldNotFitIsEmpty) {
  // 250 characters plus ".zip" make 254 and fit with the terminator; 256 plus 4 make 260 and do
  // not.
  std::string job(250, 'j');
  char out[kPathMax];
  EXPECT_EQ(MakeArchivePath(job.c_str(), out), 1);
  job = std::string(256, 'j');
  EXPECT_EQ(MakeArchivePath(job.c_str(), out), 0);
  EXPECT_STREQ(out, "");
}

TEST(CancelRendererTest, WithoutAKnownRendererOnlyTheJobFilesGo) {
  LogCapture capture;
  TempDir dir;
  WriteFile(dir.File("job.scn"), "scene");
  WriteFile(dir.File("job.zip"), "archive");
  WriteFile(dir.File("other.scn"), "kept");
  RenderServer server;
  std::snprintf(server.jobFilePath, kPathMax, "%s", dir.File("job.scn").c_str());
  server.rendererTimer.state = kRendererLoading;
  EXPECT_EQ(server.CancelRenderer(), 0);
  EXPECT_EQ(server.jobCancelled.load(), 0);
  EXPECT_FALSE(Exists(dir.File("job.scn")));
  EXPECT_FALSE(Exists(dir.File("job.zip")));
  EXPECT_TRUE(Exists(dir.File("other.scn")));
  EXPECT_STREQ(server.jobFilePath, dir.File("job.scn").c_str());
  server.rendererTimer.state = kRendererIdle;
}

}  // namespace
