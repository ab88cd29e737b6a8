// The Windows C runtime's rules for taking a command line apart, so that a
// program started on Linux gets the arguments it would get on Windows.
#include <cstddef>

#include "platform/process.h"

namespace plat {

namespace {

class Words {
 public:
  Words(char* out, unsigned size) : out_(out), size_(size) {}
  void Put(char c) {
    if (used_ < size_) out_[used_] = c;
    ++used_;
  }
  bool Fits() const { return used_ <= size_; }

 private:
  char* out_;
  size_t size_;
  size_t used_ = 0;
};

bool Blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

int SplitCommandLine(const char* commandLine, char* out, unsigned size) {
  Words words(out, size);
  const char* p = commandLine;
  // The program name: quotes only group, backslashes are plain characters.
  bool inQuotes = false;
  for (; *p != 0; ++p) {
    if (*p == '"') {
      inQuotes = !inQuotes;
    } else if (!inQuotes && Blank(*p)) {
      break;
    } else {
      words.Put(*p);
    }
  }
  words.Put(0);
  int count = 1;

  for (;;) {
    while (Blank(*p)) ++p;
    if (*p == 0) break;
    inQuotes = false;
    for (;;) {
      unsigned backslashes = 0;
      while (*p == '\\') {
        ++p;
        ++backslashes;
      }
      bool copy = true;
      if (*p == '"') {
        // 2n backslashes and a quote: n backslashes and a quote that groups;
        // 2n+1: n backslashes and a plain quote.
        if (backslashes % 2 == 0) {
          if (inQuotes && p[1] == '"') {
            ++p;  // "" inside quotes is one plain quote
          } else {
            copy = false;
            inQuotes = !inQuotes;
          }
        }
        backslashes /= 2;
      }
      for (; backslashes > 0; --backslashes) words.Put('\\');
      if (*p == 0 || (!inQuotes && Blank(*p))) break;
      if (copy) words.Put(*p);
      ++p;
    }
    words.Put(0);
    ++count;
  }
  return words.Fits() ? count : -1;
}

}  // namespace plat
