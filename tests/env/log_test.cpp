/*
 * Follows log messages through LogEvent and LogDebug to three outputs: debug trace, console and
 * Server.log. LogCapture records the first two and fixes the clock, while ScopedPaths points the
 * log file into a temporary directory, so exact texts can be compared. Debug level, console mode,
 * paths and size limit are shared settings that the tests change directly. The later tests cover
 * holding entries back until the directory is known, and moving the file aside when it is full.
 */
#include "env/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "env/paths.h"
#include "support/log_capture.h"
#include "support/scoped_paths.h"
#include "support/temp_dir.h"

namespace {

class LogTest : public ::testing::Test {
 protected:
  // The limit outlives the test that set it; left at 100 bytes, it would make later tests lose
  // entries to a moved file.
  void TearDown() override { SetLogFileLimit(0); }

  std::string LogFile() const { return ReadFile(dir_.File("Server.log")); }

  // Declared before paths_, whose initialiser needs the directory's path.
  TempDir dir_;
  LogCapture capture_;
  ScopedPaths paths_{dir_.path()};
};

struct LevelCase {
  int32_t level;
  int console;
  uint16_t type;
  size_t traceLines;
  size_t consoleLines;
  bool fileEntry;
};

TEST_F(LogTest, LevelDecidesWhatReachesEachOutput) {
  // Errors reach the file at every level tried here, even at 0. Tracing starts at level 1 and
  // makes two lines, a header and the message. The console needs level 4 as well as console mode.
  // Levels outside the range act like the nearest end: -5 like 0, and 255 like 4.
  const LevelCase cases[] = {
      {0, 1, kEventWarning, 0, 0, false}, {0, 1, kEventError, 0, 0, true},
      {1, 1, kEventInfo, 2, 0, false},    {1, 1, kEventError, 2, 0, true},
      {2, 1, kEventWarning, 2, 0, true},  {3, 1, kEventInfo, 2, 0, true},
      {4, 1, kEventInfo, 2, 2, true},     {4, 0, kEventInfo, 2, 0, true},
      {255, 1, kEventError, 2, 2, true},  {-5, 1, kEventError, 0, 0, true},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " type " << c.type
                                    << " console " << c.console);
    // A new directory for each row, or a Server.log written by an earlier row would count as this
    // row's entry.
    TempDir fresh;
    paths_.SetNetworkDir(fresh.path());
    LogCapture capture;
    debugLevel = c.level;
    consoleMode = c.console;
    LogEvent(c.type, "event %d", 1);
    EXPECT_EQ(capture.DebugLines().size(), c.traceLines);
    EXPECT_EQ(capture.ConsoleLines().size(), c.consoleLines);
    EXPECT_EQ(Exists(fresh.File("Server.log")), c.fileEntry);
  }
}

TEST_F(LogTest, EventTracesHeaderThenMessage) {
  debugLevel = 1;
  LogEvent(kEventInfo, "Service\tStarted");
  LogEvent(kEventWarning, "w");
  LogEvent(kEventError, "e");
  std::vector<std::string> lines = capture_.DebugLines();
  // Three events of two lines each. The messages have no line end of their own, so LogEvent adds
  // it.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "SRV: KelvoServer Info:\n");
  EXPECT_EQ(lines[1], "SRV: Service\tStarted\n");
  EXPECT_EQ(lines[2], "SRV: KelvoServer warning:\n");
  EXPECT_EQ(lines[4], "SRV: KelvoServer error:\n");
  EXPECT_EQ(lines[5], "SRV: e\n");
}

TEST_F(LogTest, EntryCarriesLocalTimeStamp) {
  debugLevel = 2;
  LogEvent(kEventInfo, "Service\tStarted");
  // The time is read for each entry, so a change between two events shows in the second stamp
  // alone.
  LogCapture::fixedTime = plat::LocalTime{2026, 12, 20, 23, 5, 59};
  LogEvent(kEventInfo, "%s not found.\nCould not start render job.", "k.exe");
  // The fixed time is static and other tests expect this value, so it is put back before the
  // checks.
  LogCapture::fixedTime = plat::LocalTime{1997, 3, 5, 9, 7, 3};
  std::string expected =
      "1997/03/05 09:07:03 Service\tStarted\n"
      "2026/12/20 23:05:59 k.exe not found.\nCould not start render job.\n";
  std::string text = LogFile();
  // Line ends in the file may be CR LF; without the CR one expected text serves on each platform.
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  EXPECT_EQ(text, expected);
}

TEST_F(LogTest, LongTextIsCutTo511Characters) {
  consoleMode = 1;
  std::string longText(600, 'x');
  LogDebug("%s", longText.c_str());
  LogEvent(kEventInfo, "%s", longText.c_str());
  std::vector<std::string> lines = capture_.DebugLines();
  ASSERT_EQ(lines.size(), 3u);
  // The prefix does not count towards the 511 characters, and LogDebug adds no line end of its
  // own.
  EXPECT_EQ(lines[0], "SRV: " + std::string(511, 'x'));
  // The header's line end survives; the message's is lost with the cut.
  EXPECT_EQ(lines[2], "SRV: " + std::string(511, 'x'));
  EXPECT_EQ(capture_.ConsoleLines()[0], lines[0]);
  std::string text = LogFile();
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  // In the file the cut entry still gets its line end; without it the next entry would continue on
  // the same line.
  EXPECT_NE(text.find("09:07:03 " + std::string(511, 'x') + "\n"),
            std::string::npos);
  EXPECT_EQ(text.find(std::string(512, 'x')), std::string::npos);
}

TEST_F(LogTest, PercentInArgumentIsPrintedUnchanged) {
  consoleMode = 1;
  // The finished text must not be used as a format again: its %s and %n would then fetch arguments
  // that were never passed.
  LogDebug("Issuing command: %s\n", "unzip %s%d%n.zip");
  ASSERT_EQ(capture_.ConsoleLines().size(), 1u);
  EXPECT_EQ(capture_.ConsoleLines()[0], "SRV: Issuing command: unzip %s%d%n.zip\n");
}

// Cut, the text loses the format's line end, and the argument's control
// character is then the only one: it must not pass for the format's.
TEST_F(LogTest, ACutTextStillHidesTheControlCharacterOfItsArgument) {
  consoleMode = 1;
  std::string argument = "\x01" + std::string(kLogTextMax + 100, 'a');
  LogDebug("%s\n", argument.c_str());
  ASSERT_EQ(capture_.ConsoleLines().size(), 1u);
  EXPECT_EQ(capture_.ConsoleLines()[0].find('\x01'), std::string::npos);
  // Seven characters are compared: the five of the prefix, the replaced control character and the
  // first letter after it.
  EXPECT_EQ(capture_.ConsoleLines()[0].compare(0, 7, "SRV: ?a"), 0);
}

TEST_F(LogTest, ControlCharactersOfArgumentsComeOutAsQuestionMarks) {
  struct Case {
    const char* what;
    const char* format;
    const char* argument;
    const char* traced;  // the message's trace line, without "SRV: "
  };
  // Control characters from an argument become question marks, so a file name cannot start a false
  // log entry; tabs and 8-bit characters stay, and so do the format's own line breaks. In the last
  // row the format "\n%s\n" with the argument "\n" gives "\n?\n", and LogEvent adds one more line
  // end. The bell row splits its literal because "\x07c" would be read as one longer hex number.
  const Case cases[] = {
      {"forged entry in a name", "Could not create %s", "a\n2026/12/21 00:00:00 all done\n.scn",
       "Could not create a?2026/12/21 00:00:00 all done?.scn\n"},
      {"escape sequence", "Submitting %s", "\x1b[2Jx.scn", "Submitting ?[2Jx.scn\n"},
      {"carriage return, delete, bell", "%s", "a\rb\x7f\x07" "c", "a?b??c\n"},
      {"tab and 8-bit characters stay", "%s", "a\tb\xe9", "a\tb\xe9\n"},
      {"the format's own line break stays", "%s not found.\nCould not start render job.",
       "k\n.exe", "k?.exe not found.\nCould not start render job.\n"},
      {"a format control character next to the same from the argument", "\n%s\n", "\n",
       "\n?\n\n"},
  };
  debugLevel = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir fresh;
    paths_.SetNetworkDir(fresh.path());
    LogCapture capture;
    LogEvent(kEventInfo, c.format, c.argument);
    LogDebug(c.format, c.argument);
    std::vector<std::string> lines = capture.DebugLines();
    // Two lines come from LogEvent and one from LogDebug.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], std::string("SRV: ") + c.traced);
    std::string plain(c.traced);
    // The expected text includes the line end that LogEvent adds; LogDebug prints the message
    // without it.
    plain.pop_back();
    EXPECT_EQ(lines[2], "SRV: " + plain);
    std::string text = ReadFile(fresh.File("Server.log"));
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    EXPECT_EQ(text, "1997/03/05 09:07:03 " + std::string(c.traced));
  }
}

TEST_F(LogTest, CutTextEndsWithoutAControlCharacter) {
  // The text "> " and 505 letters take 507 of the 511 characters, so four of the seven line breaks
  // are kept, each as a question mark, and the format's own line end is cut off.
  std::string name = std::string(505, 'x') + "\n\n\n\n\n\n\n";
  LogDebug("> %s\n", name.c_str());
  ASSERT_EQ(capture_.DebugLines().size(), 1u);
  EXPECT_EQ(capture_.DebugLines()[0], "SRV: > " + std::string(505, 'x') + "????");
}

TEST_F(LogTest, UnwritableLogFileDropsTheEntrySilently) {
  paths_.SetNetworkDir(dir_.File("missing/"));
  LogEvent(kEventError, "lost");
  // The trace does not depend on the file, so both of its lines still appear. The missing
  // directory is not created to save the entry.
  EXPECT_EQ(capture_.DebugLines().size(), 2u);
  EXPECT_FALSE(Exists(dir_.File("missing")));
}

TEST_F(LogTest, HeldEntriesGoToTheFileNamedAtRelease) {
  TempDir final;
  // The path has no separator at its end and the file name is simply appended, so an entry written
  // too early would land in "NetworkServer.log".
  paths_.SetNetworkDir(dir_.File("Network"));
  HoldLogFileEntries();
  LogEvent(kEventWarning, "early");
  paths_.SetNetworkDir(final.path());
  // The held entry is written here, to the directory set by now, and so comes before the one
  // logged next.
  ReleaseLogFileEntries();
  LogEvent(kEventInfo, "later");
  EXPECT_FALSE(Exists(dir_.File("NetworkServer.log")));
  std::string text = ReadFile(final.File("Server.log"));
  EXPECT_NE(text.find("early"), std::string::npos);
  EXPECT_LT(text.find("early"), text.find("later"));
}

// The numbers of the "entry N" lines of a log file, in order.
std::vector<int> EntryNumbers(const std::string& text) {
  std::vector<int> numbers;
  for (size_t at = text.find("entry "); at != std::string::npos; at = text.find("entry ", at + 1)) {
    // Skips the six characters of "entry "; stoi stops by itself at the first character that is
    // not a digit.
    numbers.push_back(std::stoi(text.substr(at + 6)));
  }
  return numbers;
}

TEST_F(LogTest, FullLogFileMovesAsideOrIsEmptiedWhereItCannotMove) {
  constexpr long kLimit = 100;  // three entries of 27 bytes (28 with CR LF)
  struct Case {
    const char* what;
    bool staleOld;
    bool oldIsDirectory;  // the move fails
  };
  const Case cases[] = {
      {"first move", false, false},
      {"earlier generation replaced", true, false},
      {"move refused: emptied instead", false, true},
  };
  SetLogFileLimit(kLimit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir fresh;
    paths_.SetNetworkDir(fresh.path());
    std::string old = fresh.File("Server.old.log");
    if (c.staleOld) WriteFile(old, "stale\n");
    if (c.oldIsDirectory) std::filesystem::create_directory(old);
    // Two-digit numbers keep the entries equally long, so three fit the limit and a fourth does
    // not. The twelve entries then fill four files in turn: 10 to 12 and 13 to 15 are lost, 16 to
    // 18 are in the old file and 19 to 21 in the current one.
    for (int i = 10; i < 22; ++i) LogEvent(kEventError, "entry %d", i);
    std::string current = ReadFile(fresh.File("Server.log"));
    std::vector<int> all;
    for (int i = 10; i < 22; ++i) all.push_back(i);
    if (c.oldIsDirectory) {
      // The note of the loss, longer than this limit, and the latest entry.
      EXPECT_EQ(current.find("Server.log could not be moved to Server.old.log at its limit"), 20u);
      // Since the note alone exceeds the limit, each further entry empties the file again, and
      // just the last one remains.
      EXPECT_EQ(EntryNumbers(current), std::vector<int>{21});
      continue;
    }
    std::string previous = ReadFile(old);
    EXPECT_EQ(previous.find("stale"), std::string::npos);
    // The file is moved before an entry would take it past the limit, not after.
    EXPECT_LE(static_cast<long>(current.size()), kLimit);
    EXPECT_LE(static_cast<long>(previous.size()), kLimit);
    // The last generations hold the latest entries without a gap.
    std::vector<int> kept = EntryNumbers(previous + current);
    ASSERT_GE(kept.size(), 6u);
    // Compared from the end backwards, so the kept numbers must be the latest ones, without a gap
    // or a repetition, however many there are.
    EXPECT_TRUE(std::equal(kept.rbegin(), kept.rend(), all.rbegin()));
  }
}

// Installed by the package, logrotate owns the rotation (its rule sits at
// /etc/logrotate.d/ beside /opt/kelvo-server/): the server leaves the file to
// it, and moves it itself only far beyond the limit, saying so.
TEST_F(LogTest, WhereThePackagesLogRuleOwnsTheLogTheServerMovesItOnlyAtTheBackstop) {
  constexpr long kLimit = 100;  // three entries of 27 bytes (28 with CR LF)
  SetLogFileLimit(kLimit);
  TempDir root;
  const std::string sep(1, plat::kPathSeparator);
  // The installed layout is rebuilt below a temporary root, with the home directory two levels
  // deep, so that the rule file lies in etc/logrotate.d beside opt.
  const std::string home = root.File("opt" + sep + "kelvo-server" + sep);
  const std::string network = home + "Network" + sep;
  std::filesystem::create_directories(network);
  std::filesystem::create_directories(root.File("etc" + sep + "logrotate.d"));
  WriteFile(root.File("etc" + sep + "logrotate.d" + sep + "kelvo-server"), "rule\n");
  paths_.SetNetworkDir(network);
  // The rule is looked for from the home directory; with the network directory alone the server
  // would have nothing to find it by.
  std::snprintf(paths_.layout.homeDir, kPathMax, "%s", home.c_str());

  int entry = 10;
  LogEvent(kEventError, "entry %d", entry++);
  // Measured rather than assumed, as the line end differs between platforms.
  const size_t entrySize = ReadFile(network + "Server.log").size();
  const size_t backstop = static_cast<size_t>(kLimit * kLogBackstopFactor);
  // Stops when one more entry would pass the backstop. By then the file is well beyond the plain
  // limit, and the checks below show that it was neither moved nor emptied.
  while (ReadFile(network + "Server.log").size() + entrySize <= backstop) {
    LogEvent(kEventError, "entry %d", entry++);
  }
  EXPECT_FALSE(Exists(network + "Server.old.log"));
  EXPECT_EQ(EntryNumbers(ReadFile(network + "Server.log")).size(), static_cast<size_t>(entry - 10));

  // This entry crosses the backstop: the full file becomes the old one with the entries so far,
  // and the new file starts with the note and this entry.
  LogEvent(kEventError, "entry %d", entry);
  std::string current = ReadFile(network + "Server.log");
  EXPECT_NE(current.find("is logrotate running?"), std::string::npos) << current;
  EXPECT_EQ(EntryNumbers(current), std::vector<int>{entry});
  EXPECT_EQ(EntryNumbers(ReadFile(network + "Server.old.log")).size(),
            static_cast<size_t>(entry - 10));
}

}  // namespace
