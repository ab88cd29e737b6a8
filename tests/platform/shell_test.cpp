/*
 * Exercises the shell layer with real commands: quoting of one argument, exit codes, the state a
 * command starts in, the current directory and the record of running commands. Expectations differ
 * between Windows and the rest, so kWindows picks the command text and skips what needs signals,
 * /proc or the record. The current directory and the switch that allows commands belong to the
 * whole process; the ShellTest fixture therefore sets them up before each test and returns to the
 * old directory afterwards.
 */
#include "platform/shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

// Told from the path separator at run time, so both branches of each choice must compile on both
// systems.
const bool kWindows = plat::kPathSeparator == '\\';

// Needed for the output of echo on Windows, which ends its line with \r\n.
std::string WithoutCr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// A result of 0 means the text was refused, and quoted is then the empty string that must be left
// in the buffer.
struct QuoteCase {
  std::string text;
  int result;
  std::string quoted;
};

TEST(QuoteShellArgument, GivesOneLiteralArgumentOrRefuses) {
  // Within single quotes a POSIX shell takes each character literally except the quote itself.
  // That one is written by closing, adding an escaped quote and opening again: it's becomes
  // 'it'\''s'.
  const QuoteCase posix[] = {
      {"plain", 1, "'plain'"},
      {"", 1, "''"},
      {"it's", 1, "'it'\\''s'"},
      {"$HOME `id` \"q\" ;&|*\n", 1, "'$HOME `id` \"q\" ;&|*\n'"},
  };
  // Double quotes protect &, parentheses, ^ and angle brackets. A double quote, %, ! or a line end
  // has no form here that stays literal, so the text is refused rather than changed.
  const QuoteCase windows[] = {
      {"plain", 1, "\"plain\""},
      {"it's & (1) ^x <y>", 1, "\"it's & (1) ^x <y>\""},
      {"a\"b", 0, ""},
      {"100%", 0, ""},
      {"a!b", 0, ""},
      {"a\nb", 0, ""},
  };
  // The table and its length must be chosen by the same condition, because the two tables differ
  // in length.
  const QuoteCase* cases = kWindows ? windows : posix;
  size_t count = kWindows ? sizeof windows / sizeof *windows : sizeof posix / sizeof *posix;
  for (size_t i = 0; i < count; ++i) {
    const QuoteCase& c = cases[i];
    char out[64];
    // Without the filler, a refusal that left the buffer alone could pass for one that emptied it.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(plat::QuoteShellArgument(c.text.c_str(), out, sizeof out), c.result) << c.text;
    EXPECT_EQ(out, c.quoted) << c.text;
  }
}

// The two quotes and the terminating zero count too: "12345" needs 5 + 2 + 1 = 8 bytes and fits
// exactly, "123456" needs 9.
TEST(QuoteShellArgument, RefusesWhatDoesNotFit) {
  char out[8];
  EXPECT_EQ(plat::QuoteShellArgument("12345", out, sizeof out), 1);
  EXPECT_EQ(plat::QuoteShellArgument("123456", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A server of an earlier test may have stopped the commands at its end.
    plat::AllowShellCommands();
    ASSERT_EQ(plat::CurrentDirectory(saved_, sizeof saved_), 1);
  }
  // Runs before dir_ is destroyed, so the process no longer stands in the temporary directory when
  // that goes.
  void TearDown() override { plat::ChangeDirectory(saved_); }

  TempDir dir_;
  char saved_[260];
};

TEST_F(ShellTest, CommandRunsInTheCurrentDirectoryWithItsArgumentIntact) {
  std::string text = kWindows ? "it's a job & (1) ^x" : "it's a $HOME;`id` & *";
  char quoted[128];
  ASSERT_EQ(plat::QuoteShellArgument(text.c_str(), quoted, sizeof quoted), 1);
  std::string dir = dir_.path().substr(0, dir_.path().size() - 1);
  ASSERT_EQ(plat::ChangeDirectory(dir.c_str()), 1);
  std::string command =
      kWindows ? "echo " + std::string(quoted) + ">out.txt" : "printf '%s' " + std::string(quoted) + " > out.txt";
  EXPECT_EQ(plat::RunShellCommand(command.c_str()), 0);
  // echo on Windows prints the quotes along with the text and ends the line; printf '%s' gets the
  // argument without quotes and adds nothing.
  std::string expected = kWindows ? "\"" + text + "\"\n" : text;
  EXPECT_EQ(WithoutCr(ReadFile(dir_.File("out.txt"))), expected);
}

TEST_F(ShellTest, ExitCodeOfTheCommandIsGiven) {
  EXPECT_EQ(plat::RunShellCommand("exit 3"), 3);
  EXPECT_EQ(plat::RunShellCommand("exit 0"), 0);
}

// The server blocks and ignores signals of its own; the command starts as
// from a prompt (the C library's own signals, 32 and up, aside).
TEST_F(ShellTest, CommandStartsWithNoSignalBlockedOrIgnored) {
  if (kWindows) GTEST_SKIP() << "no signal masks on Windows";
  // An ignored signal stays ignored across exec, so the command would inherit this setting if it
  // were not put back before the start.
  auto before = std::signal(SIGINT, SIG_IGN);
  // The masks are 16 hex digits; substr from the ninth keeps signals 1 to 32. A leading 8 is bit
  // 31, signal 32, and is let through. SIGINT is signal 2, so ignoring it would show as 00000002
  // and make awk exit with 1. exec lets awk take the shell's place.
  const char* standardOnesClear =
      "exec awk '/^Sig(Blk|Ign):/ { if (substr($2, 9) !~ /^[08]0000000$/) bad = 1 } "
      "END { exit bad }' /proc/self/status";
  EXPECT_EQ(plat::RunShellCommand(standardOnesClear), 0);
  std::signal(SIGINT, before);
}

// As on Windows, where it has none: its output cannot reach the server's
// console or journal.
TEST_F(ShellTest, CommandsStandardHandlesAreTheNullDevice) {
  if (kWindows) GTEST_SKIP() << "no /proc on Windows";
  // $$ stays the outer shell's id inside $( ), so readlink looks at the command's own handles and
  // not at the pipe of the substitution.
  const char* allNull =
      "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 1; done";
  EXPECT_EQ(plat::RunShellCommand(allNull), 0);
}

TEST_F(ShellTest, DirectoryChangesOnlyWhereOneExists) {
  std::string dir = dir_.path().substr(0, dir_.path().size() - 1);
  ASSERT_EQ(plat::ChangeDirectory(dir.c_str()), 1);
  char now[260];
  ASSERT_EQ(plat::CurrentDirectory(now, sizeof now), 1);
  EXPECT_TRUE(std::filesystem::equivalent(now, dir));
  EXPECT_EQ(plat::ChangeDirectory(dir_.File("missing").c_str()), 0);
  ASSERT_EQ(plat::CurrentDirectory(now, sizeof now), 1);
  EXPECT_TRUE(std::filesystem::equivalent(now, dir));
  // Two bytes cannot hold the directory's path, which must give 0 and not a cut path.
  char tiny[2];
  EXPECT_EQ(plat::CurrentDirectory(tiny, sizeof tiny), 0);
}

// Two commands at once: the end of one leaves the other named.
TEST_F(ShellTest, RecordNamesEveryRunningCommandUntilTheLastOneEnds) {
  if (kWindows) GTEST_SKIP() << "no record on Windows";
  std::string record = dir_.File("Commands.run");
  plat::RecordShellCommandsIn(record.c_str());
  // Each command waits for its file, for a bounded while.
  auto waitingFor = [](const std::string& file) {
    // At most 600 rounds of 0.05 s, about 30 s: if a check fails before the file is written, the
    // command still ends and the join returns.
    return "i=0; while [ ! -f '" + file + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done";
  };
  // Polls for up to 2000 times 10 ms, as the commands start on other threads. The record has one
  // line for each running command, and a missing file counts as none.
  auto namedInRecord = [&](long count) {
    for (int i = 0; i < 2000; ++i) {
      std::string text = Exists(record) ? ReadFile(record) : "";
      if (std::count(text.begin(), text.end(), '\n') == count) return true;
      plat::SleepMs(10);
    }
    return false;
  };
  std::string first = waitingFor(dir_.File("go1"));
  std::string second = waitingFor(dir_.File("go2"));
  // RunShellCommand returns when its command has ended, so each needs a thread. The second starts
  // once the first is in the record, which makes the counts 1 and 2 certain steps.
  std::thread one([&] { plat::RunShellCommand(first.c_str()); });
  EXPECT_TRUE(namedInRecord(1));
  std::thread two([&] { plat::RunShellCommand(second.c_str()); });
  EXPECT_TRUE(namedInRecord(2));
  WriteFile(dir_.File("go2"), "");
  two.join();
  EXPECT_TRUE(namedInRecord(1)) << "the first command runs on";
  WriteFile(dir_.File("go1"), "");
  one.join();
  // Checked after the join, without polling: the record must be gone by the time the last call
  // returns.
  EXPECT_FALSE(Exists(record));
  plat::RecordShellCommandsIn(nullptr);
}

}  // namespace
