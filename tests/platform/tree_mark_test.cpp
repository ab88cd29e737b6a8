// The mark that tells a renderer's tree from other processes (Linux): a
// secret that no other user can read from the record files or guess, and
// that a process of another user which shows it anyway does not pass with.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/platform.h"
#include "platform/port_owner.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "renderer/stand_in_home.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
const char kMarkName[] = "KELVO_RENDER_TREE=";
const char kAsNobody[] = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

bool OnLinux() { return plat::kPathSeparator == '/'; }

bool AsRoot() {
  char user[64] = "";
  return OnLinux() && plat::CurrentUserName(user, sizeof user) && std::string(user) == "root" &&
         plat::RunShellCommand("command -v setpriv >/dev/null 2>&1") == 0;
}

// The mark in the environment of a running process; empty when it has none.
std::string MarkOf(uint32_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Each entry, the first one included, follows a terminator.
  text.insert(0, 1, '\0');
  size_t at = text.find(std::string(1, '\0') + kMarkName);
  if (at == std::string::npos) return "";
  at += sizeof kMarkName;
  return text.substr(at, text.find('\0', at) - at);
}

bool IsHex(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::filesystem::perms Mode(const std::string& path) {
  return std::filesystem::symlink_status(path).permissions() & std::filesystem::perms::mask;
}

const std::filesystem::perms kOwnerOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// A renderer started as the server starts it, once it runs.
plat::ProcessRecord StartedRenderer(StandInHome& home, uint16_t* fromPort = nullptr) {
  plat::ProcessRecord renderer = home.Start("hang\n");
  Received received = home.Receive();
  EXPECT_EQ(received.tag, "KVRD");
  if (fromPort != nullptr) *fromPort = received.fromPort;
  return renderer;
}

TEST(TreeMark, EachLaunchDrawsAnUnguessableMarkThatOnlyPrivateRecordsName) {
  if (!OnLinux()) GTEST_SKIP() << "a Job Object stands for the tree";
  StandInHome home;
  plat::ProcessRecord first = StartedRenderer(home);
  plat::ProcessRecord second = StartedRenderer(home);
  ASSERT_NE(first.process, 0u);
  ASSERT_NE(second.process, 0u);
  const std::string marks[] = {MarkOf(first.processId), MarkOf(second.processId)};
  for (const std::string& mark : marks) {
    SCOPED_TRACE(mark);
    // 128 bits at least, and nothing of the server's that others can see.
    EXPECT_GE(mark.size(), 32u);
    EXPECT_TRUE(IsHex(mark));
    EXPECT_EQ(mark.find(std::to_string(plat::CurrentProcessRecord().processId)),
              std::string::npos);
  }
  // Drawn anew, not counted on: two launches share next to no digit.
  size_t differing = 0;
  for (size_t i = 0; i < marks[0].size() && i < marks[1].size(); ++i) {
    differing += marks[0][i] != marks[1][i];
  }
  EXPECT_GE(differing, 16u) << marks[0] << " " << marks[1];

  // Where others may write in Network/, a link in a record's place would
  // make the server write its target.
  const std::string victim = home.dir.File("victim");
  WriteFile(victim, "precious\n");
  struct Case {
    const char* name;
    bool link;
  };
  const Case cases[] = {{"new file", false}, {"symbolic link in its place", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string record = home.dir.File(std::string("Renderer-") + (c.link ? "link" : "new") +
                                       ".run");
    if (c.link) std::filesystem::create_symlink(victim, record);
    ASSERT_EQ(plat::RecordProcessTrees(record.c_str(), &first, 1), 1);
    EXPECT_EQ(ReadFile(record), marks[0] + "\n");
    EXPECT_FALSE(std::filesystem::is_symlink(record));
    EXPECT_EQ(Mode(record), kOwnerOnly);
    EXPECT_EQ(ReadFile(victim), "precious\n");
  }
  const plat::ProcessRecord both[] = {first, second};
  std::string record = home.dir.File("Unpack.run");
  ASSERT_EQ(plat::RecordProcessTrees(record.c_str(), both, 2), 1);
  EXPECT_EQ(ReadFile(record), marks[0] + "\n" + marks[1] + "\n");
  EXPECT_EQ(Mode(record), kOwnerOnly);
  EndProcess(first);
  EndProcess(second);
}

// An unprivileged user's process that shows a renderer's mark, copied from
// a record file or its environment: it is not of the renderer's tree, when
// the tree is ended and when a datagram from its socket is judged.
TEST(TreeMark, AnotherUsersProcessWithTheMarkCopiedIsNotOfTheTree) {
  if (!AsRoot()) GTEST_SKIP() << "needs root on Linux and setpriv";
  StandInHome home;
  uint16_t rendererPort = 0;
  plat::ProcessRecord renderer = StartedRenderer(home, &rendererPort);
  ASSERT_NE(renderer.process, 0u);
  const std::string mark = MarkOf(renderer.processId);
  ASSERT_FALSE(mark.empty());
  // The stand-in again, reporting from a socket of its own.
  std::string job = home.Job("impostor.scn", "hang\n");
  std::string line = std::string(kAsNobody) + "env " + kMarkName + mark + " \"" +
                     home.dir.File("kelvo.exe") + "\" -server \"" + job + "\"";
  plat::ProcessRecord impostor;
  ASSERT_TRUE(plat::StartProcess(line.c_str(), nullptr, impostor));
  Received report = home.Receive();
  ASSERT_EQ(report.tag, "KVRD");
  ASSERT_EQ(MarkOf(impostor.processId), mark);

  EXPECT_EQ(plat::UdpPortOwner(kLoopback, report.fromPort, renderer), plat::PortOwner::kOther);
  EXPECT_EQ(plat::UdpPortOwner(kLoopback, rendererPort, renderer), plat::PortOwner::kTree);
  EXPECT_EQ(plat::EndProcessTreeLeftovers(renderer), 1) << "the renderer alone";
  EXPECT_EQ(plat::ProcessStillActive(impostor), 1);
  // As a start after a killed server finds the tree.
  plat::ProcessRecord again = StartedRenderer(home);
  std::string record = home.dir.File("Renderer.run");
  ASSERT_EQ(plat::RecordProcessTree(record.c_str(), again), 1);
  WriteFile(record, ReadFile(record) + mark + "\n");
  EXPECT_EQ(plat::EndRecordedProcessTree(record.c_str()), 1) << "the second renderer alone";
  EXPECT_EQ(plat::ProcessStillActive(impostor), 1);
  EndProcess(impostor);
  EndProcess(renderer);
  EndProcess(again);
}

}  // namespace
