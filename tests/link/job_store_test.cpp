#include "link/job_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/disk.h"
#include "platform/platform.h"
#include "server/render_server.h"
#include "support/fake_comm.h"
#include "support/log_capture.h"
#include "support/scoped_paths.h"
#include "support/temp_dir.h"
#include "support/until.h"

namespace {

namespace fs = std::filesystem;
const std::string S(1, plat::kPathSeparator);

// Sorted because a directory iterator gives no fixed order. A directory that can't be opened
// yields an empty list, the same as one with nothing in it.
std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fs::path(directory), error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class JobStoreTest : public ::testing::Test {
 protected:
  LogCapture capture_;
  TempDir dir_;
};

TEST_F(JobStoreTest, DataReplacesTheTargetOnlyWhenCommitted) {
  WriteFile(dir_.File("job.scn"), "the job before");
  {
    JobStore store;
    ASSERT_EQ(store.Open(dir_.File("job.scn").c_str()), 1);
    ASSERT_EQ(store.Write("new ", 4), 1);
    ASSERT_EQ(store.Write("scene", 5), 1);
    // Until then the target is untouched and the data lies beside it.
    EXPECT_EQ(ReadFile(dir_.File("job.scn")), "the job before");
    // Two names: the old target and the file that holds the data until the commit.
    EXPECT_EQ(Names(dir_.path()).size(), 2u);
    ASSERT_EQ(store.Commit(), 1);
  }
  EXPECT_EQ(ReadFile(dir_.File("job.scn")), "new scene");
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"job.scn"});
}

TEST_F(JobStoreTest, UnfinishedStoreLeavesNothing) {
  {
    // The inner scope ends without Commit or Discard, so the destructor alone has to remove the
    // partial file.
    JobStore store;
    ASSERT_EQ(store.Open(dir_.File("job.scn").c_str()), 1);
    ASSERT_EQ(store.Write("part", 4), 1);
  }
  EXPECT_TRUE(Names(dir_.path()).empty());
  EXPECT_FALSE(capture_.Traced("KelvoServer"));
}

TEST_F(JobStoreTest, FileThatCannotBeCreatedIsReportedWithItsCause) {
  // The directory "missing" is never created, so the file beside the target can't be created
  // either.
  std::string target = dir_.path() + "missing" + S + "job.scn";
  JobStore store;
  EXPECT_EQ(store.Open(target.c_str()), 0);
  // After a failed Open the store must still take these calls and answer 0.
  EXPECT_EQ(store.Write("x", 1), 0);
  EXPECT_EQ(store.Commit(), 0);
  EXPECT_TRUE(capture_.Traced("SRV: Could not create " + target + ": "));
  EXPECT_TRUE(capture_.Traced("\nCould not receive render job.\n"));
}

TEST_F(JobStoreTest, StoresAtOnceKeepTheirOwnFiles) {
  JobStore first;
  JobStore second;
  ASSERT_EQ(first.Open(dir_.File("a.scn").c_str()), 1);
  // Both stores aim at one target, so each needs a file of its own for its data; the later commit
  // wins.
  ASSERT_EQ(second.Open(dir_.File("a.scn").c_str()), 1);
  ASSERT_EQ(first.Write("first", 5), 1);
  ASSERT_EQ(second.Write("second", 6), 1);
  ASSERT_EQ(first.Commit(), 1);
  EXPECT_EQ(ReadFile(dir_.File("a.scn")), "first");
  ASSERT_EQ(second.Commit(), 1);
  EXPECT_EQ(ReadFile(dir_.File("a.scn")), "second");
}

std::atomic<uint64_t> freeBytes{0};
std::atomic<int> freeKnown{1};
// The source is a plain function pointer that can capture nothing, so the table's values reach it
// through the two atomics. A result of 0 means that the free space is unknown.
int FixedFreeSpace(const char*, uint64_t* bytes) {
  *bytes = freeBytes.load();
  return freeKnown.load();
}

TEST_F(JobStoreTest, RoomMeansTheJobAndTheReserve) {
  struct Case {
    uint64_t free;
    int known;
    uint32_t size;
    int room;
  };
  const Case cases[] = {
      {kDiskReserve + 100, 1, 100, 1}, {kDiskReserve + 100, 1, 101, 0},
      {kDiskReserve, 1, 0, 1},         {kDiskReserve - 1, 1, 0, 0},
      {0, 1, 1, 0},                    {0, 0, 0xFFFFFFFFu, 1},  // unknown: no refusal
      {kDiskReserve + 0xFFFFFFFFull, 1, 0xFFFFFFFFu, 1},
  };
  for (const Case& c : cases) {
    freeBytes = c.free;
    freeKnown = c.known;
    EXPECT_EQ(HasRoomFor(dir_.path().c_str(), c.size, FixedFreeSpace), c.room)
        << c.free << " " << c.size;
  }
  // The real disk of the test has room for one byte.
  EXPECT_EQ(HasRoomFor(dir_.path().c_str(), 1), 1);
}

// A small disk: its free space is what the receptions have not written yet.
std::atomic<uint64_t> capacity{0};
std::atomic<uint64_t> written{0};
// Counts what fwrite accepted, not what was asked for, so SmallDisk's free space shrinks by just
// that amount.
size_t CountedWrite(const void* data, size_t size, std::FILE* file) {
  size_t done = std::fwrite(data, 1, size, file);
  written += done;
  return done;
}
int SmallDisk(const char*, uint64_t* bytes) {
  *bytes = capacity.load() - written.load();
  return 1;
}

TEST_F(JobStoreTest, ReceptionsAtOnceClaimRoomTogetherWithTheReserve) {
  capacity = kDiskReserve + 100;
  written = 0;
  const JobStoreSystem small{CountedWrite, SmallDisk};
  const char* here = dir_.path().c_str();
  JobStore a(small), b(small), c(small);
  ASSERT_EQ(a.Claim(here, 60), 1);
  EXPECT_EQ(b.Claim(here, 41), 0);
  ASSERT_EQ(b.Claim(here, 40), 1);
  EXPECT_EQ(c.Claim(here, 1), 0);
  EXPECT_EQ(HasRoomFor(here, 0, SmallDisk), 1);
  // What is written leaves the claim as it leaves the free space.
  ASSERT_EQ(a.Open(dir_.File("a.scn").c_str()), 1);
  ASSERT_EQ(a.Write(std::string(30, 'a').data(), 30), 1);
  EXPECT_EQ(c.Claim(here, 1), 0);
  // A reception that ends gives its claim back.
  b.Discard();
  EXPECT_EQ(c.Claim(here, 41), 0);
  ASSERT_EQ(c.Claim(here, 40), 1);
  ASSERT_EQ(a.Commit(), 1);
  EXPECT_EQ(HasRoomFor(here, 30, SmallDisk), 1);
  EXPECT_EQ(HasRoomFor(here, 31, SmallDisk), 0);
  c.Discard();
  EXPECT_EQ(HasRoomFor(here, 70, SmallDisk), 1);
  EXPECT_EQ(HasRoomFor(here, 71, SmallDisk), 0);
}

// A reading of the small disk that takes a while once slowed: the figure is
// taken at once and handed back when a write has landed meanwhile, or after
// a bound when none can.
std::atomic<bool> slowReading{false};
std::atomic<bool> readingStarted{false};
std::atomic<bool> writeLanded{false};
int SlowSmallDisk(const char* path, uint64_t* bytes) {
  SmallDisk(path, bytes);
  if (!slowReading) return 1;
  readingStarted = true;
  for (int i = 0; i < 500 && !writeLanded; ++i) plat::SleepMs(1);
  return 1;
}

// A claim weighs the free space and the other claims as they were at one
// moment: a write that moves bytes from one to the other while the disk is
// read must not let both count the same room.
TEST_F(JobStoreTest, AClaimDuringAWriteElsewhereSeesTheDiskAndTheClaimsAtOneMoment) {
  capacity = kDiskReserve + 100;
  written = 0;
  slowReading = readingStarted = writeLanded = false;
  const JobStoreSystem slow{CountedWrite, SlowSmallDisk};
  const char* here = dir_.path().c_str();
  JobStore a(slow), b(slow);
  ASSERT_EQ(a.Claim(here, 60), 1);
  ASSERT_EQ(a.Open(dir_.File("a.scn").c_str()), 1);
  slowReading = true;
  int claimed = -1;
  std::thread other([&] { claimed = b.Claim(here, 41); });
  while (!readingStarted) plat::SleepMs(1);
  EXPECT_EQ(a.Write(std::string(30, 'a').data(), 30), 1);
  writeLanded = true;
  other.join();
  slowReading = false;
  // 70 bytes free beside the reserve, 30 of them still a's.
  EXPECT_EQ(claimed, 0);
  EXPECT_EQ(b.Claim(here, 40), 1);
  a.Discard();
  b.Discard();
}

TEST_F(JobStoreTest, EarlierJobsGoFromTempButTheReplacingJobAndAReceptionInProgressStay) {
  ScopedPaths layout(dir_.path());
  std::string temp = dir_.path() + "Temp" + S;
  fs::create_directories(temp + "unpacked" + S + "deeper");
  WriteFile(temp + "old.scn", "old");
  WriteFile(temp + "unpacked" + S + "deeper" + S + "texture.png", "old");
  WriteFile(temp + "replacing.zip", "the job that sweeps");
  WriteFile(dir_.File("beside.txt"), "not a job's");
  JobStore receiving;
  // Open already creates the .part file in Temp, so the sweep meets a reception that has no data
  // yet.
  ASSERT_EQ(receiving.Open((temp + "new.scn").c_str()), 1);
  RemoveEarlierJobs(paths, (temp + "replacing.zip").c_str());
  std::vector<std::string> left = Names(temp);
  // Stops the test before the indexing below could run past the end. The order relies on the .part
  // file's name sorting after "replacing.zip", as one starting with "~" does.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "replacing.zip");
  EXPECT_EQ(left[1].substr(left[1].size() - 5), ".part");
  EXPECT_TRUE(Exists(dir_.File("beside.txt")));
  ASSERT_EQ(receiving.Write("new", 3), 1);
  ASSERT_EQ(receiving.Commit(), 1);
  EXPECT_EQ(Names(temp), (std::vector<std::string>{"new.scn", "replacing.zip"}));
}


TEST_F(JobStoreTest, ServerStartRemovesTheJobsOfAnEarlierRun) {
  ScopedPaths layout(dir_.path());
  WriteFile(dir_.File("Server.ini"), "[Network Configuration]\nManager=localhost\nPort=1700\n");
  std::string temp = dir_.path() + "Temp" + S;
  fs::create_directories(temp);
  WriteFile(temp + "~rcv3.part", "cut off by a killed server");
  WriteFile(temp + "job.scn", "old");
  FakeComm* fake = InstallFakeComm();
  {
    RenderServer server(FakeCommSystem());
    ASSERT_EQ(server.Initialise(), 1);
    std::thread host([&] { server.Run(); });
    auto serving = [&] {
      std::vector<std::string> calls = fake->Calls();
      return std::find(calls.begin(), calls.end(), "Serve 1700") != calls.end();
    };
    while (!serving()) std::this_thread::yield();
    EXPECT_TRUE(Names(temp).empty());
    server.Shutdown();
    host.join();
  }
  RemoveFakeComm();
}

TEST(DiskTest, ListsMovesOverAndMeasures) {
  TempDir dir;
  WriteFile(dir.File("a"), "first");
  WriteFile(dir.File("b"), "second");
  fs::create_directory(dir.File("sub"));
  std::vector<std::string> seen;
  // Captures nothing so that it converts to a function pointer; the list travels through the
  // context argument.
  auto visit = [](const char* name, int isDirectory, void* context) {
    static_cast<std::vector<std::string>*>(context)->push_back(std::string(name) +
                                                               (isDirectory ? "/" : ""));
  };
  ASSERT_EQ(plat::ListDirectory(dir.path().c_str(), visit, &seen), 1);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "sub/"}));
  EXPECT_EQ(plat::ListDirectory(dir.File("none").c_str(), visit, &seen), 0);

  ASSERT_EQ(plat::MoveFileOver(dir.File("a").c_str(), dir.File("b").c_str()), 1);
  EXPECT_EQ(ReadFile(dir.File("b")), "first");
  EXPECT_FALSE(Exists(dir.File("a")));
  // The first move took "a" away, so the same call now has no source and must fail.
  EXPECT_EQ(plat::MoveFileOver(dir.File("a").c_str(), dir.File("b").c_str()), 0);

  EXPECT_EQ(plat::RemoveEmptyDirectory(dir.File("sub").c_str()), 1);
  EXPECT_FALSE(Exists(dir.File("sub")));

  uint64_t bytes = 0;
  ASSERT_EQ(plat::FreeDiskBytes(dir.path().c_str(), &bytes), 1);
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(plat::FreeDiskBytes(dir.File("none").c_str(), &bytes), 0);
}

}  // namespace
