/*
 * Checks how SplitCommandLine cuts a command line into words by the rules of the Windows C
 * runtime, on each platform alike, and that it refuses words its buffer cannot hold.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

// The words lie one after another in the buffer, each with its terminating zero, so an empty word
// is a lone zero. The count ends the walk; a refusal, -1, gives an empty list.
std::vector<std::string> Split(const std::string& line) {
  char out[256];
  int count = plat::SplitCommandLine(line.c_str(), out, sizeof out);
  std::vector<std::string> words;
  for (const char* word = out; count > 0 && static_cast<int>(words.size()) < count;
       word += std::strlen(word) + 1) {
    words.emplace_back(word);
  }
  return words;
}

TEST(SplitCommandLineTest, WindowsRuntimeRules) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  // Before a quote, two backslashes give one and an odd one left over makes the quote literal:
  // a\\\"b becomes a\"b.
  const Case cases[] = {
      {R"("C:\Program Files\kelvo.exe" -server "C:\a b\job.scn")",
       {R"(C:\Program Files\kelvo.exe)", "-server", R"(C:\a b\job.scn)"}},
      {"/opt/k/kelvo.exe -server \"/tmp/job files/a.scn\"",
       {"/opt/k/kelvo.exe", "-server", "/tmp/job files/a.scn"}},
      {"prog  a\tb  ", {"prog", "a", "b"}},
      // Backslashes count only before a quote.
      {R"(prog a\\b c\)", {"prog", R"(a\\b)", R"(c\)"}},
      {R"(prog "a\"b")", {"prog", R"(a"b)"}},
      {R"(prog a\\"b c")", {"prog", R"(a\b c)"}},
      {R"(prog a\\\"b)", {"prog", R"(a\"b)"}},
      {R"(prog "a""b" c)", {"prog", R"(a"b)", "c"}},
      {R"(prog "" x)", {"prog", "", "x"}},
      {R"(prog a"b c"d)", {"prog", "ab cd"}},
      // The program name knows no escapes.
      {R"("C:\dir\"x y)", {R"(C:\dir\x)", "y"}},
      {"prog", {"prog"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Split(c.line), c.words) << c.line;
  }
}

// Three words of two letters need 3 * 3 = 9 bytes with their zeros; one letter less needs exactly
// 8.
TEST(SplitCommandLineTest, WordsThatDoNotFitAreRefused) {
  char out[8];
  EXPECT_EQ(plat::SplitCommandLine("ab cd ef", out, sizeof out), -1);
  EXPECT_EQ(plat::SplitCommandLine("ab cd e", out, sizeof out), 3);
}

}  // namespace
