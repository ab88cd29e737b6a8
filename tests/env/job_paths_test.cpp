/*
 * Checks how the server turns a job's name into paths: the job file in the Temp or jobs directory,
 * the archive beside it, and the names refused beforehand. The path functions fill a caller's
 * buffer of kPathMax bytes and return 0 with an empty string when the result does not fit. The
 * last test follows these paths to their end, where cancelling a job removes both files.
 */
#include "env/job_paths.h"

#include <gtest/gtest.h>

#include <string>

#include "env/paths.h"
#include "server/render_server.h"
#include "support/fake_peers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

const std::string S(1, plat::kPathSeparator);

TEST(ArchivePath, ExtensionOfTheFileNameBecomesZip) {
  struct Case {
    std::string job, archive;
  };
  // Only the last extension is replaced, so "job.tar.gz" gives "job.tar.zip". A leading dot does
  // not start an extension, so ".scn" gets ".zip" added, while a dot at the end is taken over.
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
  // With ".zip" added, 250 characters become 254 and fit; 256 become 260, which leaves no room for
  // the terminating zero.
  std::string job(250, 'j');
  char out[kPathMax];
  EXPECT_EQ(MakeArchivePath(job.c_str(), out), 1);
  job = std::string(256, 'j');
  EXPECT_EQ(MakeArchivePath(job.c_str(), out), 0);
  EXPECT_STREQ(out, "");
}

TEST(ArchivePath, ArchiveThatWouldBeItsOwnJobFileIsFound) {
  struct Case {
    std::string job;
    int same;
  };
  const std::string temp = S + "Network" + S + "Temp" + S;
  // Letter case and a space at the end make no difference, but a dot at the end does. Only the
  // file name counts: a directory called "d.zip" is no match. Where the result is 1, writing the
  // archive would overwrite the job file itself.
  const Case cases[] = {
      {temp + "job.zip", 1},  {temp + "job.ZIP", 1},  {temp + "job.Zip ", 1},
      {temp + "a.b.zip", 1},  {temp + "job.scn", 0},  {temp + "job", 0},
      {temp + "job.zip.", 0}, {temp + "job.zipx", 0}, {temp + "job.", 0},
      {temp + "zip", 0},      {S + "d.zip" + S + "job", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ArchiveIsJobFile(c.job.c_str()), c.same) << c.job;
}

TEST(JobFileName, OnlyPlainNamesPass) {
  struct Case {
    const char* name;
    int plain;
  };
  // Separators of both kinds, colons and quotes are refused, as are names made of dots alone.
  // Windows device names fail in any letter case, with an extension or with spaces before it ("nul
  // .txt"). Near misses pass: COM0, LPT10 and CONSOLE are ordinary names.
  const Case cases[] = {
      {"job.scn", 1},     {"job", 1},         {".scn", 1},      {"a..b", 1},
      {"it's a job & (1).scn", 1},            {"CONSOLE.scn", 1}, {"COM0", 1},
      {"LPT10", 1},       {"nul_job.scn", 1}, {"", 0},          {".", 0},
      {"..", 0},          {"....", 0},        {"a/b", 0},       {"a\\b", 0},
      {"c:job", 0},       {"job\"", 0},      {"CON", 0},       {"con.scn", 0},
      {"Prn.a.b", 0},     {"AUX", 0},         {"NUL ", 0},      {"nul  .txt", 0},
      {"COM1", 0},        {"com9.scn", 0},    {"LPT1", 0},      {"conin$", 0},
      {"CONOUT$.x", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlainFileName(c.name), c.plain) << c.name;
}

class JobPathTest : public ::testing::Test {
 protected:
  JobPathTest() {
    std::snprintf(layout_.networkDir, kPathMax, "%s", network_.c_str());
    std::snprintf(layout_.jobsDir, kPathMax, "%s", jobs_.c_str());
  }

  std::string Make(const std::string& name, int expected = 1) {
    char out[kPathMax];
    EXPECT_EQ(MakeJobPath(&layout_, name.c_str(), out), expected) << name;
    return out;
  }

  LogCapture capture_;
  TempDir dir_;
  // This and the next member read dir_, so they must stay declared after it; members are
  // initialised in the order of their declaration.
  std::string network_ = dir_.path();
  std::string jobs_ = dir_.path() + "Jobs" + S;
  ServerPaths layout_{};
};

TEST_F(JobPathTest, TempFolderOfTheNetworkDirectoryIsMadeOnceAndUsed) {
  EXPECT_EQ(Make("job.scn"), network_ + "Temp" + S + "job.scn");
  EXPECT_TRUE(IsDirectory(network_ + "Temp"));
  EXPECT_EQ(Make("other.scn"), network_ + "Temp" + S + "other.scn");
  // The header line of a traced event contains this name, so its absence means that no failure was
  // reported.
  EXPECT_FALSE(capture_.Traced("KelvoServer"));
}

TEST_F(JobPathTest, JobsDirectoryServesWhenTempCannotBeMade) {
  struct Case {
    std::string networkDir;
    std::string logged;  // the folder as reported
  };
  // The parent does not exist either, and Temp is not created along with missing parents.
  std::string deep = dir_.path() + "missing" + S;
  // A Temp whose separator would not fit any more.
  std::string full = dir_.path() + std::string(kPathMax - 5 - dir_.path().size(), 'n');
  const Case cases[] = {
      {deep, deep + "Temp"},
      {full, full + "Temp"},
  };
  for (const Case& c : cases) {
    std::snprintf(layout_.networkDir, kPathMax, "%s", c.networkDir.c_str());
    EXPECT_EQ(Make("job.scn"), jobs_ + "job.scn");
    EXPECT_TRUE(capture_.Traced("SRV: Could not\tcreate " + c.logged + ".\n")) << c.logged;
  }
}

TEST_F(JobPathTest, PathThatWouldNotFitIsEmpty) {
  // The characters left for the name once the folder and the terminating zero are counted; one
  // more must fail.
  int room = kPathMax - 1 - static_cast<int>((network_ + "Temp" + S).size());
  EXPECT_EQ(Make(std::string(room, 'j')), network_ + "Temp" + S + std::string(room, 'j'));
  EXPECT_EQ(Make(std::string(room + 1, 'j'), 0), "");
}

TEST(CancelRendererTest, WithoutAKnownRendererOnlyTheJobFilesGo) {
  LogCapture capture;
  TempDir dir;
  WriteFile(dir.File("job.scn"), "scene");
  WriteFile(dir.File("job.zip"), "archive");
  WriteFile(dir.File("other.scn"), "kept");
  FakePeers peers;
  RendererLimits limits;
  metrics::Registry registry;
  RendererSupervisor renderer(peers, limits, registry);
  uint32_t job = 0;
  ASSERT_TRUE(renderer.AdoptJob(JobHeader{}, dir.File("job.scn").c_str(), &job));
  // No renderer has reported for this job, so 0 comes back and the job is not marked as cancelled.
  // The files go all the same: the job file, and the archive whose name is derived from it.
  EXPECT_EQ(renderer.CancelAndRemoveJobFiles(), 0);
  EXPECT_FALSE(renderer.Observe().cancelled);
  EXPECT_FALSE(Exists(dir.File("job.scn")));
  EXPECT_FALSE(Exists(dir.File("job.zip")));
  EXPECT_TRUE(Exists(dir.File("other.scn")));
  char kept[kPathMax];
  renderer.CopyJob(nullptr, kept);
  // Removing the files does not make the supervisor forget the job's path.
  EXPECT_STREQ(kept, dir.File("job.scn").c_str());
  // With no renderer known, no peer may be contacted.
  EXPECT_EQ(peers.Count(), 0u);
}

}  // namespace
