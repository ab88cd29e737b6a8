/*
 * Checks how the server's settings are read from, corrected on reading and written back to
 * Server.ini. A test puts a file into a temporary directory, loads it through a small wrapper
 * round the record, and compares the record's fields, the file as it then stands and the trace
 * lines the load gave. Tables of cases take a fresh directory for each row, except two that reuse
 * one file and so count only the trace lines that are new. The debug level and the read-only
 * switch live outside the record and outlast it, so they have to be put back between tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "env/log.h"
#include "env/paths.h"
#include "env/settings.h"
#include "env/settings_checks.h"
#include "support/log_capture.h"
#include "support/scoped_paths.h"
#include "support/temp_dir.h"

namespace {

// The record and what its loading found, as the server keeps them.
struct SettingsFile : Settings {
  char defaultsFailure[2 * kPathMax] = "";
  // Gives 1 when a file was read, however poor its contents, and 0 when there was none or its path
  // was too long. A missing file gives 0 even when a default file has been written in its place.
  int Load() { return LoadSettings(*this, defaultsFailure, sizeof defaultsFailure); }
  int Save() const { return SaveSettings(*this); }
  const char* DefaultsFailure() const { return defaultsFailure; }
};

// The whole file as a first load writes it, order of sections and keys included. It has bare
// newlines, since it is compared with text from which WithoutCr has taken the carriage returns.
const char kDefaultFile[] =
    "[Network Configuration]\n"
    "Manager=localhost\n"
    "Version=110\n"
    "Port=1700\n"
    "Manager Port=1708\n"
    "[Timers]\n"
    "Acknowledgment Timeout=20\n"
    "Acknowledgment Retries=6\n"
    "Kelvo Rendering Timeout=14400\n"
    "Kelvo Loading Timeout=300\n"
    "[Debug]\n"
    "Level=255\n"
    "[Archive]\n"
    "Command=pkunzip\n"
    "Options=-o\n";

std::string WithoutCr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// An event is two trace lines: its header, then its message.
bool Logged(const LogCapture& capture, const char* header, const std::string& message) {
  std::vector<std::string> lines = capture.DebugLines();
  // Written as i + 1 < size so that an empty capture ends the loop at once; size() - 1 would wrap
  // round to a huge number. Header and message must be neighbours and match whole lines, so a
  // message under another header does not count.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i] == std::string("SRV: ") + header + "\n" &&
        lines[i + 1] == "SRV: " + message + "\n") {
      return true;
    }
  }
  return false;
}

bool Warned(const LogCapture& capture, const std::string& message) {
  return Logged(capture, "KelvoServer warning:", message);
}

size_t TimesTraced(const LogCapture& capture, const std::string& message) {
  std::vector<std::string> lines = capture.DebugLines();
  return static_cast<size_t>(
      std::count(lines.begin(), lines.end(), "SRV: " + message + "\n"));
}

class SettingsTest : public ::testing::Test {
 protected:
  // The level is global and a load can change it. At 0 nothing is traced, so the checks on log
  // lines would fail after a test that left it there.
  void SetUp() override { debugLevel = 255; }

  void UseDirectory(const std::string& dir) { paths_.SetNetworkDir(dir); }
  // Nothing is put between directory and name, so networkDir has to end with a separator.
  std::string Ini() const { return std::string(paths_.layout.networkDir) + "Server.ini"; }
  std::string IniText() const { return WithoutCr(ReadFile(Ini())); }

  // Declared before paths_, which is built from its path. Members are built in this order and torn
  // down in reverse, so the directory outlives the paths that name it.
  TempDir dir_;
  LogCapture capture_;
  ScopedPaths paths_{dir_.path()};
};

TEST_F(SettingsTest, MissingFileIsWrittenFromTheCurrentValues) {
  SettingsFile server;
  EXPECT_EQ(server.Load(), 0);
  EXPECT_EQ(IniText(), kDefaultFile);
  EXPECT_TRUE(
      Logged(capture_, "KelvoServer error:", "Server.ini not found. Aborting service."));
  EXPECT_NE(
      ReadFile(dir_.File("Server.log")).find("Server.ini not found. Aborting service."),
      std::string::npos);

  TempDir other;
  UseDirectory(other.path());
  SettingsFile changed;
  // Set before the load, so the file written for a missing one must carry the record's present
  // values and not the built-in ones.
  changed.port = 1800;
  std::snprintf(changed.managerName, kPathMax, "%s", "farm");
  EXPECT_EQ(changed.Load(), 0);
  std::string text = IniText();
  EXPECT_NE(text.find("Manager=farm\n"), std::string::npos);
  EXPECT_NE(text.find("Port=1800\n"), std::string::npos);
}

// These readers all give a double, so that ports, timeouts and the level fit one column of the
// table below.
double PortOf(const SettingsFile& s) { return s.port; }
double ManagerPortOf(const SettingsFile& s) { return s.managerPort; }
double AckTimeoutOf(const SettingsFile& s) { return s.limits.ackTimeout; }
double AckRetriesOf(const SettingsFile& s) { return s.limits.ackRetries; }
double RenderTimeoutOf(const SettingsFile& s) { return s.limits.renderTimeout; }
double LoadTimeoutOf(const SettingsFile& s) { return s.limits.loadTimeout; }
double LevelOf(const SettingsFile&) { return debugLevel.load(); }

struct NumberCase {
  const char* section;
  const char* key;
  std::string value;
  double (*field)(const SettingsFile&);
  double expected;
};

TEST_F(SettingsTest, NumbersAreReadAndCorrected) {
  const char* net = "Network Configuration";
  const char* timers = "Timers";
  // A port is cut to 16 bits, and 0 then means the default: 70000 - 65536 gives 4464, -1 gives
  // 65535, and 65536 gives 0 and so 1700. Text after the digits is ignored, and text without
  // digits reads as 0. Of 30 zeros and 1234, the 31st character is the 1, so the port is 1.
  // Timeouts and retries below 1 become 1, and too large a rendering timeout stops at 2147483647.
  // The level may be negative.
  const NumberCase cases[] = {
      {net, "Port", "0", PortOf, 1700},
      {net, "Port", "65536", PortOf, 1700},
      {net, "Port", "abc", PortOf, 1700},
      {net, "Port", "", PortOf, 1700},
      {net, "Port", "-1", PortOf, 65535},
      {net, "Port", "70000", PortOf, 4464},
      {net, "Port", "1701x", PortOf, 1701},
      {net, "Port", "+1702", PortOf, 1702},
      // Only the first 31 characters are read.
      {net, "Port", std::string(30, '0') + "1234", PortOf, 1},
      {net, "Manager Port", "0", ManagerPortOf, 1708},
      {net, "Manager Port", "1800", ManagerPortOf, 1800},
      {timers, "Acknowledgment Timeout", "", AckTimeoutOf, 1},
      {timers, "Acknowledgment Timeout", "-3", AckTimeoutOf, 1},
      {timers, "Acknowledgment Timeout", "7.9", AckTimeoutOf, 7},
      {timers, "Acknowledgment Retries", "", AckRetriesOf, 1},
      {timers, "Acknowledgment Retries", "3", AckRetriesOf, 3},
      {timers, "Kelvo Rendering Timeout", "0", RenderTimeoutOf, 1},
      {timers, "Kelvo Rendering Timeout", "99999999999", RenderTimeoutOf, 2147483647},
      {timers, "Kelvo Loading Timeout", "-5", LoadTimeoutOf, 1},
      {timers, "Kelvo Loading Timeout", "45", LoadTimeoutOf, 45},
      {"Debug", "Level", "-2", LevelOf, -2},
      {"Debug", "Level", "3", LevelOf, 3},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << "=" << c.value);
    TempDir fresh;
    UseDirectory(fresh.path());
    WriteFile(Ini(), std::string("[") + c.section + "]\n" + c.key + "=" + c.value + "\n");
    // Set again for each row, as the Level rows change the global.
    debugLevel = 255;
    SettingsFile server;
    EXPECT_EQ(server.Load(), 1);
    EXPECT_EQ(c.field(server), c.expected);
  }
}

TEST_F(SettingsTest, MissingKeysTakeTheirDefaults) {
  // The section is there without its key, and the record is then filled with values unlike the
  // built-in ones, so the checks show which of the two sources a missing key falls back to.
  WriteFile(Ini(), "[Debug]\n");
  SettingsFile server;
  std::snprintf(server.managerName, kPathMax, "%s", "farm");
  server.port = 1800;
  server.managerPort = 1801;
  server.limits.ackTimeout = 3;
  server.limits.ackRetries = 2;
  server.limits.renderTimeout = 5000;
  server.limits.loadTimeout = 50;
  std::snprintf(server.archiveCommand, kPathMax, "%s", "unzip");
  std::snprintf(server.archiveOptions, kPathMax, "%s", "-q");
  debugLevel = 7;
  EXPECT_EQ(server.Load(), 1);
  // Built-in defaults for the network keys and the acknowledgement; the
  // current values for the rest.
  EXPECT_STREQ(server.managerName, "localhost");
  EXPECT_EQ(server.port, 1700);
  EXPECT_EQ(server.managerPort, 1708);
  EXPECT_EQ(server.limits.ackTimeout, 20.0f);
  EXPECT_EQ(server.limits.ackRetries, 6);
  EXPECT_EQ(server.limits.renderTimeout, 5000u);
  EXPECT_EQ(server.limits.loadTimeout, 50u);
  EXPECT_EQ(debugLevel.load(), 7);
  EXPECT_STREQ(server.archiveCommand, "unzip");
  EXPECT_STREQ(server.archiveOptions, "-q");
}

TEST_F(SettingsTest, LevelZeroAloneKeepsTheDefaultsAndStopsTracing) {
  // There is no Version key either, which does not count as another version, so the file must stay
  // as it was.
  const std::string before = "[Debug]\nLevel=0\n";
  WriteFile(Ini(), before);
  SettingsFile server;
  EXPECT_EQ(server.Load(), 1);
  EXPECT_EQ(debugLevel.load(), 0);
  EXPECT_STREQ(server.managerName, "localhost");
  EXPECT_EQ(server.port, 1700);
  EXPECT_EQ(server.managerPort, 1708);
  EXPECT_EQ(server.limits.ackTimeout, 20.0f);
  EXPECT_EQ(server.limits.ackRetries, 6);
  EXPECT_EQ(server.limits.renderTimeout, 14400u);
  EXPECT_EQ(server.limits.loadTimeout, 300u);
  EXPECT_STREQ(server.archiveCommand, "pkunzip");
  EXPECT_STREQ(server.archiveOptions, "-o");
  EXPECT_EQ(ReadFile(Ini()), before);
  // Counted first, so that the LogDebug call after the load can be seen to add nothing at level 0.
  size_t traced = capture_.DebugLines().size();
  LogDebug("after the settings\n");
  EXPECT_EQ(capture_.DebugLines().size(), traced);
}

const char* ManagerNameOf(const SettingsFile& s) { return s.managerName; }
const char* CommandOf(const SettingsFile& s) { return s.archiveCommand; }
const char* OptionsOf(const SettingsFile& s) { return s.archiveOptions; }

TEST_F(SettingsTest, TextsAreReadAsTheyStand) {
  struct Case {
    std::string file;
    const char* (*field)(const SettingsFile&);
    std::string expected;
  };
  // A key that is there but empty gives an empty text; the fallback is for a missing key only. A
  // name of 300 characters is cut to 259 and the load still succeeds.
  const Case cases[] = {
      {"[Network Configuration]\nManager=\n", ManagerNameOf, ""},
      {"[Archive]\nCommand=\n", CommandOf, ""},
      {"[Archive]\nOptions=\n", OptionsOf, ""},
      {"[Network Configuration]\nManager=render-mgr\n", ManagerNameOf, "render-mgr"},
      {"[Archive]\nCommand=unzip\nOptions=-qq\n", CommandOf, "unzip"},
      {"[Archive]\nCommand=unzip\nOptions=-qq\n", OptionsOf, "-qq"},
      {"[Network Configuration]\nManager=" + std::string(300, 'm') + "\n", ManagerNameOf,
       std::string(259, 'm')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir fresh;
    UseDirectory(fresh.path());
    WriteFile(Ini(), c.file);
    SettingsFile server;
    EXPECT_EQ(server.Load(), 1);
    EXPECT_EQ(c.field(server), c.expected);
  }
}

// Reading takes off blanks at a text's ends and one pair of quotes around it.
TEST_F(SettingsTest, TextsSurviveASaveAndReload) {
  struct Case {
    std::string text;
    std::string line;  // as written
  };
  // A text is put in quotes just where reading would otherwise take something off it. Blanks at
  // either end, a tab included, and a text already in a pair of single or double quotes need that;
  // a lone opening quote does not. So "a b" with its quotes is written with two pairs, and reading
  // takes off the outer one.
  const Case cases[] = {
      {"unzip", "Command=unzip\n"},
      {" -o ", "Command=\" -o \"\n"},
      {"-o ", "Command=\"-o \"\n"},
      {" -o", "Command=\" -o\"\n"},
      {"'x'", "Command=\"'x'\"\n"},
      {"\"a b\"", "Command=\"\"a b\"\"\n"},
      {"\"a", "Command=\"a\n"},
      {"\t", "Command=\"\t\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir fresh;
    UseDirectory(fresh.path());
    SettingsFile saved;
    std::snprintf(saved.archiveCommand, kPathMax, "%s", c.text.c_str());
    std::snprintf(saved.managerName, kPathMax, "%s", c.text.c_str());
    saved.Save();
    EXPECT_NE(IniText().find("\n" + c.line), std::string::npos);
    // A new record, so that the texts can only have come from the file.
    SettingsFile loaded;
    EXPECT_EQ(loaded.Load(), 1);
    EXPECT_EQ(CommandOf(loaded), c.text);
    EXPECT_EQ(ManagerNameOf(loaded), c.text);
  }
}

TEST_F(SettingsTest, ShortTimeoutsAreWarnedAbout) {
  struct Case {
    const char* render;
    const char* load;
    const char* renderWarning;  // null: none
    const char* loadWarning;
  };
  // Rendering is warned about below 600 seconds and loading below 10; the bounds themselves pass.
  // The corrected value is what counts: a 0 becomes 1 first, and the warning names 1.
  const Case cases[] = {
      {"599", "10", "Kelvo rendering timeout set to 599 seconds!", nullptr},
      {"600", "9", nullptr, "Kelvo loading timeout set to 9 seconds!"},
      {"0", "0", "Kelvo rendering timeout set to 1 seconds!",
       "Kelvo loading timeout set to 1 seconds!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.render << " " << c.load);
    TempDir fresh;
    UseDirectory(fresh.path());
    WriteFile(Ini(), std::string("[Timers]\nKelvo Rendering Timeout=") + c.render +
                         "\nKelvo Loading Timeout=" + c.load + "\n");
    // A capture for this row alone, so a warning from an earlier row cannot meet or break a check.
    LogCapture capture;
    SettingsFile server;
    EXPECT_EQ(server.Load(), 1);
    if (c.renderWarning != nullptr) {
      EXPECT_TRUE(Warned(capture, c.renderWarning));
    } else {
      // Part of the text is enough here, which catches a warning whatever number it names.
      EXPECT_FALSE(capture.Traced("rendering timeout"));
    }
    if (c.loadWarning != nullptr) {
      EXPECT_TRUE(Warned(capture, c.loadWarning));
    } else {
      EXPECT_FALSE(capture.Traced("loading timeout"));
    }
  }
}

TEST_F(SettingsTest, OnlyAnotherVersionRewritesTheFile) {
  struct Case {
    const char* versionLine;
    bool rewritten;
  };
  // An empty version counts as another one, but a missing key does not. The number ends at the
  // first character that is not a digit, so 110abc reads as 110 and the file is left alone.
  const Case cases[] = {
      {"Version=100\n", true},  {"Version=\n", true}, {"Version=110abc\n", false},
      {"Version=110\n", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.versionLine);
    TempDir fresh;
    UseDirectory(fresh.path());
    const std::string before =
        std::string("[Network Configuration]\n") + c.versionLine + "Port=1800\n";
    WriteFile(Ini(), before);
    LogCapture capture;
    debugLevel = 255;
    SettingsFile server;
    EXPECT_EQ(server.Load(), 1);
    EXPECT_EQ(Warned(capture, "Server.ini updated."), c.rewritten);
    if (c.rewritten) {
      EXPECT_NE(IniText().find("Version=110\n"), std::string::npos);
    } else {
      EXPECT_EQ(ReadFile(Ini()), before);
    }
  }
}

TEST_F(SettingsTest, VersionRewriteCompletesTheFileAndKeepsTheRest) {
  WriteFile(Ini(),
            "; render node 12\n"
            "[Network Configuration]\n"
            "Version=100\n"
            "Port=1800\n"
            "Owner=lab\n"
            "[Timers]\n"
            "Acknowledgment Timeout=7\n"
            "[Local]\n"
            "Note=keep me\n");
  // Keys already there keep their place, and of their values only Version changes. Missing keys go
  // to the end of their own section, so Manager follows Owner; missing sections go to the end of
  // the file, after [Local]. The comment line and the keys and section the server does not know
  // stay as they were.
  const char* expected =
      "; render node 12\n"
      "[Network Configuration]\n"
      "Version=110\n"
      "Port=1800\n"
      "Owner=lab\n"
      "Manager=localhost\n"
      "Manager Port=1708\n"
      "[Timers]\n"
      "Acknowledgment Timeout=7\n"
      "Acknowledgment Retries=6\n"
      "Kelvo Rendering Timeout=14400\n"
      "Kelvo Loading Timeout=300\n"
      "[Local]\n"
      "Note=keep me\n"
      "[Debug]\n"
      "Level=255\n"
      "[Archive]\n"
      "Command=pkunzip\n"
      "Options=-o\n";
  SettingsFile server;
  EXPECT_EQ(server.Load(), 1);
  EXPECT_EQ(IniText(), expected);
  // The second reading at start-up finds the current version.
  const std::string rewritten = ReadFile(Ini());
  EXPECT_EQ(server.Load(), 1);
  EXPECT_EQ(ReadFile(Ini()), rewritten);
  // One line for two loads: the second must not write again.
  EXPECT_EQ(TimesTraced(capture_, "Server.ini updated."), 1u);
}

TEST_F(SettingsTest, AcknowledgmentTimeoutIsWrittenAsWholeSecondsTowardZero) {
  struct Case {
    float seconds;
    const char* written;
  };
  // Save cuts the fraction off, so -2.5 becomes -2 and not -3. It does not apply the lower bound
  // of 1 that a load applies, and 3e9, too large for a signed 32-bit number, is written as the
  // largest one.
  const Case cases[] = {
      {7.0f, "7"},
      {7.9f, "7"},
      {-2.5f, "-2"},
      {3e9f, "2147483647"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    TempDir fresh;
    UseDirectory(fresh.path());
    SettingsFile server;
    server.limits.ackTimeout = c.seconds;
    server.Save();
    EXPECT_NE(IniText().find(std::string("\nAcknowledgment Timeout=") + c.written + "\n"),
              std::string::npos);
  }
}

TEST_F(SettingsTest, PathBeyond259CharactersIsRefused) {
  struct Case {
    size_t pathLength;  // of the settings file
    bool usable;
  };
  const Case cases[] = {{259, true}, {260, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pathLength);
    TempDir fresh;
    // Server.ini takes 10 characters and the separator added below takes 1, so with a temporary
    // path of 40 the directory name is 259 - 10 - 40 - 1 = 208 long. The temporary path must be
    // short enough for this, as the sum is unsigned.
    const size_t nameLength =
        c.pathLength - std::strlen("Server.ini") - fresh.path().size() - 1;
    std::string network = fresh.path() + std::string(nameLength, 'n');
    std::error_code error;
    ASSERT_TRUE(std::filesystem::create_directory(network, error)) << error.message();
    network += plat::kPathSeparator;
    UseDirectory(network);
    ASSERT_EQ(Ini().size(), c.pathLength);
    LogCapture capture;
    SettingsFile server;
    // 0 in both rows, for different reasons: the shorter path has no file yet, the longer one is
    // refused. The file and the trace tell them apart.
    EXPECT_EQ(server.Load(), 0);
    server.Save();
    EXPECT_EQ(Exists(Ini()), c.usable);
    // The name that a path cut off by one character would give; nothing may be written there in
    // place of the real file.
    EXPECT_FALSE(Exists(network + "Server.in"));
    EXPECT_EQ(capture.Traced("Settings file path too long: "), !c.usable);
    EXPECT_EQ(capture.Traced("Server.ini not found."), c.usable);
  }
}

}  // namespace

// The port is the one expected in the record after loading, where 0 stands for an endpoint that is
// off.
struct MetricsCase {
  const char* section;  // the [Metrics] lines, or null for none
  uint16_t port;
  const char* address;
  const char* warning;  // or null
};

TEST_F(SettingsTest, MetricsKeysAreReadWhenPresentAndNeverWritten) {
  // Read more strictly than the server's own ports: 70000 is refused, not cut to 4464, and
  // trailing letters or a sign turn the endpoint off. A bad address also sets the port to 0, but
  // its text stays in the record, and it is warned about even without a port. An empty address
  // gives 127.0.0.1. Port 1700 clashes because the file leaves the server's own port at its
  // default.
  const MetricsCase cases[] = {
      {nullptr, 0, "127.0.0.1", nullptr},
      {"Port=9100\n", 9100, "127.0.0.1", nullptr},
      {"Port=9100\nAddress=0.0.0.0\n", 9100, "0.0.0.0", nullptr},
      {"Port=9100\nAddress=\n", 9100, "127.0.0.1", nullptr},
      {"Port=0\nAddress=10.1.2.3\n", 0, "10.1.2.3", nullptr},
      {"Port=70000\n", 0, "127.0.0.1", "[Metrics] Port=70000 is not a port number (a whole number from 0 to 65535): the metrics endpoint is off."},
      {"Port=-1\n", 0, "127.0.0.1", "[Metrics] Port=-1 is not a port number (a whole number from 0 to 65535): the metrics endpoint is off."},
      {"Port=abc\n", 0, "127.0.0.1", "[Metrics] Port=abc is not a port number (a whole number from 0 to 65535): the metrics endpoint is off."},
      {"Port=27291x\n", 0, "127.0.0.1", "[Metrics] Port=27291x is not a port number (a whole number from 0 to 65535): the metrics endpoint is off."},
      {"Port=+9100\n", 0, "127.0.0.1", "[Metrics] Port=+9100 is not a port number (a whole number from 0 to 65535): the metrics endpoint is off."},
      {"Port=\n", 0, "127.0.0.1", "[Metrics] Port is empty: the metrics endpoint is off."},
      {"Port=09100\n", 9100, "127.0.0.1", nullptr},
      {"Port=9100\nAddress=::1\n", 9100, "::1", nullptr},
      {"Port=9100\nAddress=localhost\n", 0, "localhost", "[Metrics] Address=localhost is not a numeric IPv4 or IPv6 address: the metrics endpoint is off."},
      {"Port=9100\nAddress=10.0.0.256\n", 0, "10.0.0.256", "[Metrics] Address=10.0.0.256 is not a numeric IPv4 or IPv6 address: the metrics endpoint is off."},
      {"Address=node 12\n", 0, "node 12", "[Metrics] Address=node 12 is not a numeric IPv4 or IPv6 address: the metrics endpoint is off."},
      {"Port=1700\n", 0, "127.0.0.1",
       "[Metrics] Port=1700 is the server's own port: the metrics endpoint is off."},
  };
  // The number of trace lines already looked at. All rows share one directory and one capture, so
  // counting starts where the row before ended.
  size_t traced = 0;
  for (const MetricsCase& c : cases) {
    SCOPED_TRACE(c.section != nullptr ? c.section : "no section");
    // An older version: the rewrite that follows must leave [Metrics] as it is.
    std::string text = "[Network Configuration]\nVersion=100\n";
    if (c.section != nullptr) text += std::string("[Metrics]\n") + c.section;
    WriteFile(Ini(), text);
    SettingsFile server;
    EXPECT_EQ(server.Load(), 1);
    EXPECT_EQ(server.metrics.port, c.port);
    EXPECT_STREQ(server.metrics.address, c.address);
    size_t metricsWarnings = 0;
    std::vector<std::string> lines = capture_.DebugLines();
    for (size_t i = traced; i < lines.size(); ++i) {
      if (lines[i].rfind("SRV: [Metrics]", 0) == 0) ++metricsWarnings;
    }
    traced = lines.size();
    if (c.warning != nullptr) {
      EXPECT_TRUE(Warned(capture_, c.warning));
    }
    // The settings are read once here: one warning, or none.
    EXPECT_EQ(metricsWarnings, c.warning != nullptr ? 1u : 0u);
    std::string saved = IniText();
    // Shows that the rewrite took place; without it the checks that follow would pass on a file
    // nobody had touched.
    ASSERT_NE(saved.find("Version=110"), std::string::npos);
    size_t at = saved.find("[Metrics]\n");
    if (c.section == nullptr) {
      EXPECT_EQ(at, std::string::npos);
    } else {
      ASSERT_NE(at, std::string::npos);
      size_t body = at + std::strlen("[Metrics]\n");
      // The body runs to the next section's bracket, or to the end of the file if none follows,
      // and must equal the lines put in, even a refused Port=70000.
      EXPECT_EQ(saved.substr(body, saved.find('[', body) - body), c.section);
    }
  }
}

TEST(SettingsChecksTest, PortNumbersAreWholeNumbersInRange) {
  // Digits only, and at most five of them: 00080 is 80, while 000001 is refused although its value
  // is 1.
  struct Case {
    const char* text;
    bool valid;
    uint16_t port;
  } const cases[] = {
      {"0", true, 0},       {"1", true, 1},          {"65535", true, 65535},
      {"00080", true, 80},  {"65536", false, 0},     {"99999", false, 0},
      {"", false, 0},       {"27291x", false, 0},    {"x1", false, 0},
      {"-1", false, 0},     {"+1", false, 0},        {"1 2", false, 0},
      {"0x50", false, 0},   {"000001", false, 0},    {"1.5", false, 0},
  };
  for (const Case& c : cases) {
    // A value that no row expects, so a refused text can be seen to leave the port as it was.
    uint16_t port = 7;
    EXPECT_EQ(ParsePortNumber(c.text, &port), c.valid) << c.text;
    EXPECT_EQ(port, c.valid ? c.port : 7) << c.text;
  }
}

TEST_F(SettingsTest, AFileWithNothingKnownIsWarnedAboutAndTheDefaultsAreUsed) {
  // One known key in its own section is enough to avoid the warning, even with an empty value, and
  // case does not matter. Manager outside a section, or under another program's, does not count.
  struct Case {
    std::string text;
    bool warned;
  } const cases[] = {
      {std::string("\x8f\x01\xff garbage\n\x00\x13==\n[", 10), true},
      {"[Other Program]\nManager=farm\n", true},
      {"Manager=farm\n", true},
      {"", true},
      {"[network configuration]\nmanager=farm\n", false},
      {"[Metrics]\nAddress=\n", false},
      {"[Debug]\nLevel=2\n", false},
  };
  const std::string warning = Ini() + " holds none of the server's sections and keys: the defaults are used.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(Ini(), c.text);
    // Taken before the load, as the path and so the message are the same in all rows.
    size_t before = TimesTraced(capture_, warning);
    SettingsFile server;
    // An empty file is still a file: the load gives 1, unlike a missing one.
    EXPECT_EQ(server.Load(), 1);
    EXPECT_EQ(TimesTraced(capture_, warning) - before, c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(server.port, 1700);
    }
  }
}

TEST_F(SettingsTest, ReadOnlySettingsWriteNothing) {
  SetSettingsReadOnly(true);
  SettingsFile missing;
  EXPECT_EQ(missing.Load(), 0);
  EXPECT_FALSE(std::filesystem::exists(Ini()));
  // The log may not exist, so that is asked first and ReadFile is called only when it does.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("Server.log")) &&
               ReadFile(dir_.File("Server.log")).find("Default") != std::string::npos);
  const std::string old = "[Network Configuration]\nVersion=100\nManager=farm\n";
  WriteFile(Ini(), old);
  SettingsFile older;
  // The values are read as usual; only the writing is held back, and a warning says what a start
  // would do.
  EXPECT_EQ(older.Load(), 1);
  EXPECT_STREQ(older.managerName, "farm");
  EXPECT_EQ(ReadFile(Ini()), old);
  EXPECT_TRUE(Warned(capture_, "Server.ini is of another version: a start would rewrite it."));
  // The switch is not part of the record, so left on it would also hold back the writes of later
  // tests. With it off, loading the same old file rewrites it.
  SetSettingsReadOnly(false);
  SettingsFile writing;
  EXPECT_EQ(writing.Load(), 1);
  EXPECT_NE(ReadFile(Ini()), old);
}
