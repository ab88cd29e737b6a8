// An independent account of one manager session: which commands the server
// sees in a byte stream delivered in given chunks, which jobs it stores
// where, what it launches and what it hands the archive command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// A stream in the chunks it is delivered in: its bytes in one piece, and
// where each chunk ends. Sized once, so that an input allocates nothing for
// it.
class Chunks {
 public:
  Chunks(size_t bytes, size_t count) {
    bytes_.reserve(bytes);
    ends_.reserve(count);
  }
  size_t Count() const { return ends_.size(); }
  const uint8_t* Data(size_t i) const { return bytes_.data() + Start(i); }
  size_t Size(size_t i) const { return ends_[i] - Start(i); }
  size_t Total() const { return bytes_.size(); }
  // A new chunk of n bytes to fill.
  uint8_t* Add(size_t n) {
    bytes_.resize(bytes_.size() + n);
    ends_.push_back(bytes_.size());
    return bytes_.data() + bytes_.size() - n;
  }
  void Clear() {
    bytes_.clear();
    ends_.clear();
  }

 private:
  size_t Start(size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }
  Bytes bytes_;
  std::vector<size_t> ends_;
};

// What becomes of the announced bytes of a job that is refused or fails.
enum class RefusedJob {
  kDrained,   // read and dropped; the session goes on behind them
  kClosed,    // the session ends
  kParsedOn,  // read by the next receives as commands (the old behaviour)
};

struct SessionSetup {
  std::string tempDir;       // with its separator
  std::string rendererPath;  // the renderer program's full path
  std::string archiveCommand;
  std::string archiveOptions;
  bool confirmable = false;  // registration is Registering or NotResponding
};

// What becomes of an archive job whose archive path is its job path.
enum class OwnArchiveName {
  kRefused,     // refused aloud like a bad name
  kStoredAside,  // the archive goes under some other name in the same folder
  kOverwrites,   // the archive lies on the job path (the old behaviour)
};

struct ModelChoices {
  RefusedJob refused;
  OwnArchiveName ownName;
};

struct StoredJob {
  std::string path;     // where the data lies; empty when the server names it
  std::string jobPath;  // which the data must not lie on when path is empty
  Bytes data;
  bool archive = false;
};

struct SessionOutcome {
  std::vector<std::string> launches;    // renderer command lines, in order
  // Per unpack: directory, then arguments; an empty archive path where the
  // server names the archive.
  std::vector<std::string> unpackArgs;
  int configurationBlocks = 0;
  bool registered = false;
  bool anyJob = false;
  bool lastJobStored = false;  // the last job whose header came was stored
  bool anyJobStored = false;
  StoredJob lastStored;        // the files of the last job stored
  // Whether they stay: yes when no whole header followed them; a job that
  // came after them and failed may or may not have swept them (before the
  // hardening: now they stay until a later job is stored).
  enum class Files { kGone, kStay, kMayStay } storedFiles = Files::kGone;
};

// What the server must do with the stream; the limit on a path is 259
// characters, as for every path of the server.
SessionOutcome PredictSession(const Chunks& chunks, const SessionSetup& setup,
                              ModelChoices choices);

// The file-name rule of a job: one plain name that stays in its directory.
bool IsPlainJobName(const std::string& name);
// The archive's path for a job path: the name's extension becomes "zip".
std::string ArchivePathOf(const std::string& jobPath);
// Whether two paths name one file as Windows compares them: any letter
// case, trailing dots and blanks ignored.
bool SameFileOnWindows(const std::string& a, const std::string& b);
// text as one single-quoted word of the POSIX shell.
std::string ShellQuoted(const std::string& text);

}  // namespace fuzz
