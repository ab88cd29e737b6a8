#include "platform/profile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace plat {

const int kSystemProfileFunctions = 0;

namespace {

struct Line {
  std::string text;  // without its line end
  std::string end;   // "\r\n", "\n", or empty for a last line without one
};

enum LineKind { kOtherLine, kSectionLine, kKeyLine };

struct ParsedLine {
  LineKind kind = kOtherLine;
  std::string name;   // section or key name, trimmed
  std::string value;  // trimmed, quotes still on
};

// Where a key stands, or would go, in a file.
struct Location {
  bool sectionFound = false;
  size_t insertAt = 0;  // after the section's last key line, else its header
  long keyLine = -1;
  ParsedLine key;
};

// The system functions count Ctrl-Z as white space too.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\x1a';
}

std::string Trimmed(const std::string& text, size_t begin, size_t end) {
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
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
size_t MarkLength(const std::vector<Line>& lines, size_t index) {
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

// 0 with errno set when the file could not be read.
int LoadLines(const char* file, std::vector<Line>& lines) {
  std::FILE* in = std::fopen(file, "rb");
  if (in == nullptr) return 0;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, n);
  bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) return 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t newline = text.find('\n', start);
    Line line;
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
  return 1;
}

// Only the first section of a name is searched, and the first key in it.
// Lines before any section header form a section without a name.
Location Find(const std::vector<Line>& lines, const char* section, const char* key) {
  Location found;
  bool inside = section[0] == 0;
  found.sectionFound = inside;
  for (size_t i = 0; i < lines.size(); ++i) {
    ParsedLine parsed = Parse(lines[i].text, MarkLength(lines, i));
    if (parsed.kind == kSectionLine) {
      if (inside) break;
      if (SameName(parsed.name, section)) {
        inside = true;
        found.sectionFound = true;
        found.insertAt = i + 1;
      }
    } else if (inside && parsed.kind == kKeyLine) {
      found.insertAt = i + 1;
      if (found.keyLine < 0 && SameName(parsed.name, key)) {
        found.keyLine = static_cast<long>(i);
        found.key = parsed;
      }
    }
  }
  return found;
}

// New lines follow the file's own line ends; a new file gets LF.
std::string LineEndOf(const std::vector<Line>& lines) {
  for (const Line& line : lines) {
    if (!line.end.empty()) return line.end;
  }
  return "\n";
}

void InsertLine(std::vector<Line>& lines, size_t at, const std::string& text,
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
  lines.insert(lines.begin() + static_cast<long>(at), Line{first, end});
}

int SaveLines(const char* file, const std::vector<Line>& lines) {
  std::FILE* out = std::fopen(file, "wb");
  if (out == nullptr) return 0;
  bool failed = false;
  for (const Line& line : lines) {
    std::string whole = line.text + line.end;
    if (std::fwrite(whole.data(), 1, whole.size(), out) != whole.size()) failed = true;
  }
  if (std::fclose(out) != 0) failed = true;
  return failed ? 0 : 1;
}

}  // namespace

unsigned ReadProfileValue(const char* section, const char* key, const char* fallback,
                          char* out, unsigned size, const char* file) {
  if (size == 0) return 0;
  std::string value;
  bool found = false;
  std::vector<Line> lines;
  if (section != nullptr && key != nullptr && LoadLines(file, lines)) {
    Location where = Find(lines, section, key);
    if (where.keyLine >= 0) {
      value = Unquoted(where.key.value);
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

int WriteProfileValue(const char* section, const char* key, const char* value,
                      const char* file) {
  if (section == nullptr || key == nullptr || value == nullptr) return 0;
  std::vector<Line> lines;
  if (!LoadLines(file, lines) && errno != ENOENT) return 0;
  while (IsBlank(*value)) ++value;
  Location where = Find(lines, section, key);
  const std::string end = LineEndOf(lines);
  if (where.keyLine >= 0) {
    // An unchanged value leaves the file untouched, as the system does.
    if (where.key.value == value) return 1;
    std::string& text = lines[static_cast<size_t>(where.keyLine)].text;
    text = text.substr(0, MarkLength(lines, static_cast<size_t>(where.keyLine))) +
           where.key.name + "=" + value;
  } else if (where.sectionFound) {
    InsertLine(lines, where.insertAt, std::string(key) + "=" + value, end);
  } else {
    InsertLine(lines, lines.size(), "[" + std::string(section) + "]", end);
    InsertLine(lines, lines.size(), std::string(key) + "=" + value, end);
  }
  return SaveLines(file, lines);
}

}  // namespace plat
