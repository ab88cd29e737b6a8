// The renderer command-line splitter on any line and on lines quoted by the
// C runtime's rules, and the program's option parsing on any argument vector.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "host/command_line.h"
#include "platform/process.h"

namespace {

using Words = std::vector<std::string>;

// The words of out; count of them.
Words WordsOf(const char* out, int count) {
  Words words;
  for (const char* word = out; static_cast<int>(words.size()) < count; word += std::strlen(word) + 1) {
    words.emplace_back(word);
  }
  return words;
}

// An argument as the C runtime's splitter reads it back: quoted when it
// holds a blank or a quote or is empty, backslashes doubled before a quote.
std::string Quoted(const std::string& word) {
  if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) return word;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

// Any line, in exactly the buffer the renderer's start gives it and in a
// buffer of any size.
void CheckAnyLine(const std::string& line, unsigned size) {
  std::vector<char> fitting(2 * line.size() + 2);
  int count = plat::SplitCommandLine(line.c_str(), fitting.data(), static_cast<unsigned>(fitting.size()));
  if (count < 1) fuzz::Fail("the start's buffer did not fit %s", fuzz::Hex(line.data(), line.size()).c_str());
  Words words = WordsOf(fitting.data(), count);
  size_t used = 0;
  for (const std::string& word : words) used += word.size() + 1;
  if (used > line.size() + 1) fuzz::Fail("the words of a line took more than the line");

  std::vector<char> any(size);
  int again = plat::SplitCommandLine(line.c_str(), any.data(), size);
  bool fits = used <= size;
  if (fits ? again != count : again != -1) {
    fuzz::Fail("%d words in %u bytes, %zu needed", again, size, used);
  }
  if (fits && WordsOf(any.data(), again) != words) fuzz::Fail("a buffer's size changed the words");
}

void CheckRoundTrip(const Words& words) {
  std::string line = "\"" + words[0] + "\"";
  for (size_t i = 1; i < words.size(); ++i) line += " " + Quoted(words[i]);
  std::vector<char> out(2 * line.size() + 2);
  int count = plat::SplitCommandLine(line.c_str(), out.data(), static_cast<unsigned>(out.size()));
  if (count < 1 || WordsOf(out.data(), count) != words) {
    fuzz::Fail("line %s did not split into its words", line.c_str());
  }
}

// What the options ran, and what the actions gave back.
struct Ran {
  int console = 0, install = 0, remove = 0, dispatcher = 0, check = 0;
} ran;
int givenResult = 0, givenConsoleResult = 0;
uint32_t givenStartError = 0;
// What the settings check gives here, where it finds the same files each time.

int RecordConsole() {
  ++ran.console;
  return givenConsoleResult;
}
int RecordInstall() {
  ++ran.install;
  return givenResult;
}
int RecordRemove() {
  ++ran.remove;
  return givenResult;
}
int RecordCheck() {
  ++ran.check;
  return givenResult;
}
int RecordDispatcher(uint32_t& failedStartError) {
  ++ran.dispatcher;
  failedStartError = givenStartError;
  return givenResult;
}

bool IsOption(const std::string& word) { return !word.empty() && (word[0] == '-' || word[0] == '/'); }

// One option word: exactly its action, with its exit code.
void CheckOption(const std::string& word) {
  ran = Ran{};
  debugLaunch = 0;
  int code = OptionExitCode(word.c_str());
  char letter = word.size() > 1 ? word[1] : 0;
  Ran expected{};
  int expectedCode = 0;
  // The long options are whole words; any other word is read by its letter.
  bool version = word == "--version";
  if (word == "--check") letter = 'c';
  if (version) {
    expectedCode = 0;
  } else if (letter == 'c') {
    expected.check = 1;
    expectedCode = givenResult;
  } else if (letter == 'd' || letter == 'm') {
    expected.console = 1;
    expectedCode = givenConsoleResult;
  } else if (letter == 'i' || letter == 'r') {
    (letter == 'i' ? expected.install : expected.remove) = 1;
    expectedCode = givenResult;
  } else if (letter != '?') {
    expectedCode = -1;
  }
  if (code != expectedCode || std::memcmp(&ran, &expected, sizeof ran) != 0 ||
      debugLaunch != (letter == 'm' ? 1 : 0)) {
    fuzz::Fail("option %s ran the wrong action or gave %d", fuzz::Hex(word.data(), word.size()).c_str(), code);
  }
}

// Argument vectors without an option word run to their end: the service
// dispatcher when the name is alone or missing (the console when no service
// manager is there), else the usage.
void CheckWithoutOptions(Words words) {
  ran = Ran{};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  int code = ServerMain(static_cast<int>(words.size()), argv.data());
  Ran expected{};
  int expectedCode = -1;
  if (words.size() < 2) {
    expected.dispatcher = 1;
    bool console = givenResult != 0 && givenStartError == kErrorFailedServiceControllerConnect;
    expected.console = console ? 1 : 0;
    expectedCode = givenResult == 0 ? 0 : console ? givenConsoleResult : givenResult;
  }
  if (code != expectedCode || std::memcmp(&ran, &expected, sizeof ran) != 0) {
    fuzz::Fail("%zu arguments without options ran the wrong actions or gave %d", words.size(), code);
  }
}

Words ReadWords(fuzz::Input& input, size_t most) {
  Words words;
  size_t count = 1 + input.Choose(static_cast<unsigned>(most));
  while (words.size() < count) {
    std::string word = input.Text(60);
    words.push_back(word.substr(0, word.find('\0')));
  }
  return words;
}

}  // namespace

// The program's own path, put in place at link time (--wrap, see
// CMakeLists.txt): the folders that the server makes beside it go into
// scratch, not beside the fuzzer.
std::string programPath;
extern "C" int __wrap__ZN4plat14ModuleFileNameEPcj(char* out, unsigned size) {
  if (programPath.size() + 1 > size) return 0;
  std::memcpy(out, programPath.c_str(), programPath.size() + 1);
  return 1;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  programPath = fuzz::ScratchDirectory("command-lines") + "kelvo-server";
  fuzz::QuietLog();
  SetHostActions(
      HostActions{RecordConsole, RecordInstall, RecordRemove, RecordDispatcher, RecordCheck});
  // The usage text is not the matter here.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) fuzz::Fail("no /dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  switch (input.Choose(3)) {
    case 0: {
      unsigned bufferSize = input.U16() % 1024;
      std::vector<uint8_t> rest = input.Rest();
      std::string line(rest.begin(), rest.end());
      CheckAnyLine(line.substr(0, line.find('\0')), bufferSize);
      break;
    }
    case 1: {
      Words words = ReadWords(input, 8);
      // The program name knows no escapes: it cannot hold a quote.
      for (char& c : words[0]) {
        if (c == '"') c = '_';
      }
      CheckRoundTrip(words);
      break;
    }
    default: {
      givenResult = static_cast<int8_t>(input.Byte());
      givenConsoleResult = static_cast<int8_t>(input.Byte());
      givenStartError = input.Flag() ? kErrorFailedServiceControllerConnect : input.U32();
      Words words = ReadWords(input, 6);
      for (const std::string& word : words) {
        if (IsOption(word)) CheckOption(word);
      }
      bool anyOption = false;
      for (size_t i = 1; i < words.size(); ++i) anyOption = anyOption || IsOption(words[i]);
      // A process may be started without even its name.
      if (!anyOption) CheckWithoutOptions(words.size() == 1 && words[0] == "-" ? Words() : words);
    }
  }
  return 0;
}
