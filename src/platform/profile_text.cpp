#include "platform/profile_text.h"

#include <cstring>

#include "platform/platform.h"
#include "platform/profile.h"

namespace plat {

namespace {

enum LineKind { kOtherLine, kSectionLine, kKeyLine };

// Where a part of a line's text begins and ends: lines are looked through
// for every key, and copying their parts would cost most of the look-up.
struct Span {
  size_t begin = 0;
  size_t end = 0;
};

struct ParsedLine {
  LineKind kind = kOtherLine;
  Span name;   // section or key name, trimmed
  Span value;  // trimmed, quotes still on
};

// Where a key stands, or would go, in a file.
struct Location {
  bool sectionFound = false;
  size_t insertAt = 0;  // after the section's last key line, else its header
  long keyLine = -1;
  ParsedLine key;
};

MemoryProfile* inMemory = nullptr;

MemoryProfile* HeldInMemory(const char* file) {
  return inMemory != nullptr && file != nullptr && inMemory->path == file ? inMemory : nullptr;
}

// The system functions count Ctrl-Z as white space too.
bool IsBlank(char c) {
  switch (c) {
    case ' ': case '\t': case '\r': case '\n': case '\v': case '\f': case '\x1a':
      return true;
    default:
      return false;
  }
}

Span Trimmed(const std::string& text, size_t begin, size_t end) {
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return Span{begin, end};
}

std::string Part(const std::string& text, Span span) {
  return text.substr(span.begin, span.end - span.begin);
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(const std::string& text, Span a, const char* b) {
  size_t n = std::strlen(b);
  if (a.end - a.begin != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (Lower(text[a.begin + i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string Unquoted(const std::string& value) {
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') &&
      value.back() == value[0]) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

const char kMark[] = "\xEF\xBB\xBF";

// Editors that save UTF-8 may put a byte-order mark first in the file; the
// system functions skip it there, and only there.
size_t MarkLength(const ProfileLines& lines, size_t index) {
  return index == 0 && lines[0].text.compare(0, 3, kMark) == 0 ? 3 : 0;
}

ParsedLine Parse(const std::string& text, size_t begin) {
  ParsedLine parsed;
  while (begin < text.size() && IsBlank(text[begin])) ++begin;
  if (begin == text.size() || text[begin] == ';') return parsed;
  if (text[begin] == '[') {
    size_t close = text.rfind(']');
    if (close != std::string::npos && close > begin) {
      parsed.kind = kSectionLine;
      parsed.name = Trimmed(text, begin + 1, close);
      return parsed;
    }
  }
  size_t equals = text.find('=', begin);
  if (equals == std::string::npos) return parsed;
  parsed.kind = kKeyLine;
  parsed.name = Trimmed(text, begin, equals);
  parsed.value = Trimmed(text, equals + 1, text.size());
  return parsed;
}

ParsedLine ParseAt(const ProfileLines& lines, size_t index) {
  return Parse(lines[index].text, MarkLength(lines, index));
}

// The lines' parse, where it is kept: one entry a line.
using ParsedLines = std::vector<ParsedLine>;

// Only the first section of a name is searched, and the first key in it.
// Lines before any section header form a section without a name. The lines
// are parsed here unless their parse is given.
Location Find(const ProfileLines& lines, const ParsedLines* given, const char* section,
              const char* key) {
  Location found;
  bool inside = section[0] == 0;
  found.sectionFound = inside;
  for (size_t i = 0; i < lines.size(); ++i) {
    ParsedLine parsed = given != nullptr ? (*given)[i] : ParseAt(lines, i);
    if (parsed.kind == kSectionLine) {
      if (inside) break;
      if (SameName(lines[i].text, parsed.name, section)) {
        inside = true;
        found.sectionFound = true;
        found.insertAt = i + 1;
      }
    } else if (inside && parsed.kind == kKeyLine) {
      found.insertAt = i + 1;
      if (found.keyLine < 0 && SameName(lines[i].text, parsed.name, key)) {
        found.keyLine = static_cast<long>(i);
        found.key = parsed;
      }
    }
  }
  return found;
}

// New lines follow the file's own line ends; a new file gets LF.
std::string LineEndOf(const ProfileLines& lines) {
  for (const ProfileLine& line : lines) {
    if (!line.end.empty()) return line.end;
  }
  return "\n";
}

void InsertLine(ProfileLines& lines, ParsedLines* parsed, size_t at, const std::string& text,
                const std::string& end) {
  if (at > 0 && lines[at - 1].end.empty()) lines[at - 1].end = end;
  std::string first = text;
  if (at == 0) {
    // The mark stays first in the file: on the next line it would be text,
    // and a section header there would be one no more.
    if (!lines.empty() && MarkLength(lines, 0) > 0) {
      lines[0].text.erase(0, 3);
      first = kMark + text;
    }
  }
  lines.insert(lines.begin() + static_cast<long>(at), ProfileLine{first, end});
  if (parsed == nullptr) return;
  // The new line, and the one it pushed on, which may have lost the mark.
  parsed->insert(parsed->begin() + static_cast<long>(at), ParseAt(lines, at));
  if (at + 1 < lines.size()) (*parsed)[at + 1] = ParseAt(lines, at + 1);
}

}  // namespace

ProfileLines SplitProfileText(const std::string& text) {
  ProfileLines lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t newline = text.find('\n', start);
    ProfileLine line;
    if (newline == std::string::npos) {
      line.text = text.substr(start);
      start = text.size();
    } else {
      size_t end = newline;
      if (end > start && text[end - 1] == '\r') --end;
      line.text = text.substr(start, end - start);
      line.end = text.substr(end, newline + 1 - end);
      start = newline + 1;
    }
    lines.push_back(line);
  }
  return lines;
}

std::string JoinProfileLines(const ProfileLines& lines) {
  size_t size = 0;
  for (const ProfileLine& line : lines) size += line.text.size() + line.end.size();
  std::string text;
  text.reserve(size);
  for (const ProfileLine& line : lines) {
    text += line.text;
    text += line.end;
  }
  return text;
}

namespace {

// The parse of the lines held in memory, kept from one look-up to the next
// and changed with them: the server reads and writes key after key of one
// file, and parsing every line for each cost most of a load.
struct MemoryParse {
  const MemoryProfile* memory = nullptr;
  unsigned changes = 0;
  ParsedLines lines;
};
MemoryParse memoryParse;

ParsedLines& ParseOf(const MemoryProfile& memory) {
  if (memoryParse.memory != &memory || memoryParse.changes != memory.changes ||
      memoryParse.lines.size() != memory.lines.size()) {
    memoryParse.memory = &memory;
    memoryParse.changes = memory.changes;
    memoryParse.lines.clear();
    for (size_t i = 0; i < memory.lines.size(); ++i) {
      memoryParse.lines.push_back(ParseAt(memory.lines, i));
    }
  }
  return memoryParse.lines;
}

unsigned ReadLines(const ProfileLines* lines, const ParsedLines* parsed, const char* section,
                   const char* key, const char* fallback, char* out, unsigned size) {
  if (size == 0) return 0;
  std::string value;
  bool found = false;
  if (section != nullptr && key != nullptr && lines != nullptr) {
    Location where = Find(*lines, parsed, section, key);
    if (where.keyLine >= 0) {
      value = Unquoted(Part((*lines)[static_cast<size_t>(where.keyLine)].text, where.key.value));
      found = true;
    }
  }
  if (!found) {
    value = fallback != nullptr ? fallback : "";
    while (!value.empty() && value.back() == ' ') value.pop_back();
    value = Unquoted(value);
  }
  size_t n = value.size() < size - 1 ? value.size() : size - 1;
  std::memcpy(out, value.data(), n);
  out[n] = 0;
  return static_cast<unsigned>(n);
}

// The parse, where given, is changed with the lines.
ProfileChange ChangeLines(ProfileLines& lines, ParsedLines* parsed, const char* section,
                          const char* key, const char* value) {
  if (section == nullptr || key == nullptr || value == nullptr) return ProfileChange::kRefused;
  while (IsBlank(*value)) ++value;
  Location where = Find(lines, parsed, section, key);
  const std::string end = LineEndOf(lines);
  if (where.keyLine >= 0) {
    // An unchanged value leaves the file untouched, as the system does.
    size_t at = static_cast<size_t>(where.keyLine);
    std::string& text = lines[at].text;
    if (Part(text, where.key.value) == value) return ProfileChange::kUnchanged;
    text = text.substr(0, MarkLength(lines, at)) + Part(text, where.key.name) + "=" + value;
    if (parsed != nullptr) (*parsed)[at] = ParseAt(lines, at);
  } else if (where.sectionFound) {
    InsertLine(lines, parsed, where.insertAt, std::string(key) + "=" + value, end);
  } else {
    InsertLine(lines, parsed, lines.size(), "[" + std::string(section) + "]", end);
    InsertLine(lines, parsed, lines.size(), std::string(key) + "=" + value, end);
  }
  return ProfileChange::kChanged;
}

}  // namespace

unsigned ReadProfileLines(const ProfileLines* lines, const char* section, const char* key,
                          const char* fallback, char* out, unsigned size) {
  return ReadLines(lines, nullptr, section, key, fallback, out, size);
}

ProfileChange ChangeProfileLines(ProfileLines& lines, const char* section, const char* key,
                                 const char* value) {
  return ChangeLines(lines, nullptr, section, key, value);
}

void UseMemoryProfile(MemoryProfile* memory) {
  inMemory = memory;
  memoryParse = MemoryParse{};
}

int ProfileExists(const char* file) {
  if (MemoryProfile* memory = HeldInMemory(file)) return memory->present ? 1 : 0;
  return PathExists(file);
}

bool ReadMemoryProfile(const char* file, const char* section, const char* key,
                       const char* fallback, char* out, unsigned size, unsigned* copied) {
  MemoryProfile* memory = HeldInMemory(file);
  if (memory == nullptr) return false;
  *copied = memory->present
                ? ReadLines(&memory->lines, &ParseOf(*memory), section, key, fallback, out, size)
                : ReadLines(nullptr, nullptr, section, key, fallback, out, size);
  return true;
}

bool WriteMemoryProfile(const char* file, const char* section, const char* key,
                        const char* value, int* result) {
  MemoryProfile* memory = HeldInMemory(file);
  if (memory == nullptr) return false;
  if (!memory->present) memory->lines.clear();
  ProfileChange change = ChangeLines(memory->lines, &ParseOf(*memory), section, key, value);
  if (change == ProfileChange::kChanged) memory->present = true;
  *result = change == ProfileChange::kRefused ? 0 : 1;
  return true;
}

}  // namespace plat
