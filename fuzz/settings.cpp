// Any Server.ini through the server's load and save, and single writes of
// the profile layer followed by reads; the file is held in memory, through
// the same text layer as on disk.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "env/log.h"
#include "env/paths.h"
#include "fuzz_support.h"
#include "platform/profile.h"
#include "env/settings.h"

namespace {

std::string file;
ServerPaths layout{};
plat::MemoryProfile memory;

void WriteFile(const std::string& contents) {
  memory.lines = plat::SplitProfileText(contents);
  memory.present = true;
  ++memory.changes;
}

std::string ReadFile() { return plat::JoinProfileLines(memory.lines); }

const char* const kSections[] = {"Network Configuration", "Timers", "Debug", "Archive", "Other", ""};
const char* const kKeys[] = {"Manager", "Version", "Port", "Manager Port",
                             "Acknowledgment Timeout", "Acknowledgment Retries",
                             "Kelvo Rendering Timeout", "Kelvo Loading Timeout",
                             "Level", "Command", "Options"};

struct Loaded {
  int result;
  std::string managerName, archiveCommand, archiveOptions;
  uint16_t port, managerPort;
  int32_t ackRetries, debugLevel;
  float ackTimeout;
  uint32_t renderTimeout, loadTimeout;

  bool operator==(const Loaded& o) const {
    return result == o.result && managerName == o.managerName &&
           archiveCommand == o.archiveCommand && archiveOptions == o.archiveOptions &&
           port == o.port && managerPort == o.managerPort && ackRetries == o.ackRetries &&
           debugLevel == o.debugLevel && ackTimeout == o.ackTimeout &&
           renderTimeout == o.renderTimeout && loadTimeout == o.loadTimeout;
  }
};

Loaded Load(Settings& server) {
  debugLevel = 0;
  Loaded loaded;
  char failure[2 * kPathMax];
  loaded.result = LoadSettings(server, failure, sizeof failure);
  loaded.managerName = server.managerName;
  loaded.archiveCommand = server.archiveCommand;
  loaded.archiveOptions = server.archiveOptions;
  loaded.port = server.port;
  loaded.managerPort = server.managerPort;
  loaded.ackRetries = server.limits.ackRetries;
  loaded.debugLevel = debugLevel;
  loaded.ackTimeout = server.limits.ackTimeout;
  loaded.renderTimeout = server.limits.renderTimeout;
  loaded.loadTimeout = server.limits.loadTimeout;
  return loaded;
}

// The lines of a text without their line ends; carriage returns at a line's
// end count as part of its end, as a line added behind it may make them so.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t newline = std::min(text.find('\n', start), text.size());
    size_t end = newline;
    while (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = newline + 1;
  }
  return lines;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

bool IsBlank(char c) { return std::strchr(" \t\r\n\v\f\x1a", c) != nullptr && c != 0; }

std::string Trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// A line that a write may change: one with a key of one of the names given.
bool IsKeyLine(const std::string& line, const std::vector<std::string>& keys) {
  std::string text = Trimmed(line);
  if (text.empty() || text[0] == ';') return false;
  size_t close = text.rfind(']');
  if (text[0] == '[' && close != std::string::npos && close > 0) return false;
  size_t equals = text.find('=');
  if (equals == std::string::npos) return false;
  std::string name = Lower(Trimmed(text.substr(0, equals)));
  for (const std::string& key : keys) {
    if (name == Lower(key)) return true;
  }
  return false;
}

const char kMark[] = "\xEF\xBB\xBF";

bool Marked(const std::string& text) { return text.compare(0, 3, kMark) == 0; }

// The byte-order mark belongs to the file, not to its first line: a line
// written before that one takes it over.
std::string Unmarked(const std::string& text) { return Marked(text) ? text.substr(3) : text; }

// Every line of before that is no key line of those names is in after, in
// the same order, and a marked file stays marked.
void CheckLinesKept(const std::string& before, const std::string& after,
                    const std::vector<std::string>& keys, const char* what) {
  if (Marked(before) && !Marked(after)) fuzz::Fail("%s lost the byte-order mark", what);
  std::vector<std::string> kept = Lines(Unmarked(after));
  size_t at = 0;
  for (const std::string& line : Lines(Unmarked(before))) {
    if (IsKeyLine(line, keys)) continue;
    while (at < kept.size() && kept[at] != line) ++at;
    if (at == kept.size()) fuzz::Fail("%s lost the line %s", what, fuzz::Hex(line.data(), line.size()).c_str());
    ++at;
  }
}

void CheckLoadAndSave(const std::string& contents) {
  WriteFile(contents);
  Settings first;
  Loaded loaded = Load(first);
  if (!loaded.result) fuzz::Fail("a present settings file was not loaded");
  SaveSettings(first);
  std::string saved = ReadFile();
  CheckLinesKept(contents, saved, std::vector<std::string>(std::begin(kKeys), std::end(kKeys)), "a save");
  SaveSettings(first);
  if (ReadFile() != saved) fuzz::Fail("a second save changed the file");
  Settings second;
  if (!(Load(second) == loaded)) fuzz::Fail("a value did not survive a save and reload");
  if (ReadFile() != saved) fuzz::Fail("a reload of a saved file changed it");
}

std::string Name(fuzz::Input& input, const char* const* names, size_t count) {
  if (input.Choose(4) != 0) return names[input.Choose(static_cast<unsigned>(count))];
  // Names that stay names: no bracket, no '=', no line end, no blank at the ends.
  std::string name = Trimmed(input.Text(20));
  for (char& c : name) {
    if (std::strchr("[]=;\r\n", c) != nullptr || c == 0 || IsBlank(c)) c = '_';
  }
  // Written first in a file, a name that starts with the byte-order mark's
  // bytes reads back as marked, with the system functions too.
  if (Marked(name)) name[0] = '_';
  return name.empty() ? "x" : name;
}

// A value that reads back as itself: no line end, no blank at its ends, and
// no pair of quotes around it.
std::string Value(fuzz::Input& input) {
  std::string value = input.Text(300);
  for (char& c : value) {
    if (c == 0 || c == '\n' || c == '\r') c = '_';
  }
  value = Trimmed(value);
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
    value.back() = '_';
  }
  return value;
}

void CheckWriteAndRead(const std::string& contents, fuzz::Input& input) {
  WriteFile(contents);
  std::string section = Name(input, kSections, sizeof kSections / sizeof kSections[0]);
  std::string key = Name(input, kKeys, sizeof kKeys / sizeof kKeys[0]);
  std::string value = Value(input);
  if (!plat::WriteProfileValue(section.c_str(), key.c_str(), value.c_str(), file.c_str())) {
    fuzz::Fail("a write to a writable file failed");
  }
  std::string written = ReadFile();
  CheckLinesKept(contents, written, {key}, "a write");
  char out[512];
  plat::ReadProfileValue(section.c_str(), key.c_str(), "\x01", out, sizeof out, file.c_str());
  if (value != out) {
    fuzz::Fail("[%s] %s=%s read back as %s", section.c_str(), key.c_str(), value.c_str(), out);
  }
  plat::WriteProfileValue(section.c_str(), key.c_str(), value.c_str(), file.c_str());
  if (ReadFile() != written) fuzz::Fail("writing the same value again changed the file");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  // A folder that is not there: nothing may reach the disk.
  std::snprintf(layout.networkDir, kPathMax, "%s", "/nonexistent/kelvo-fuzz/");
  paths = &layout;
  file = std::string(layout.networkDir) + "Server.ini";
  memory.path = file;
  plat::UseMemoryProfile(&memory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  bool write = input.Flag();
  size_t length = input.U16() % 8192;
  std::vector<uint8_t> bytes = input.Bytes(length);
  std::string contents(bytes.begin(), bytes.end());
  if (write) {
    CheckWriteAndRead(contents, input);
  } else {
    CheckLoadAndSave(contents);
  }
  // Nothing of an input outlives it: memory that does makes libFuzzer look
  // for a leak, which costs more than the input.
  plat::ProfileLines().swap(memory.lines);
  memory.present = false;
  ++memory.changes;
  return 0;
}
