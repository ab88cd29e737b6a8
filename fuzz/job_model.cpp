/*
 * Replays one manager session on paper: it walks the delivered bytes through the same kind of
 * receives a server makes and records what must come of them. PredictSession drives a Stream over
 * the chunks, recognises commands by their first four bytes, and for a job reads the header, asks
 * Place for its paths, then collects or skips its data. The path rules it leans on are public, so
 * other fuzz targets can hold the real ones against them. Nothing here touches a file or starts a
 * process.
 */
#include "job_model.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace fuzz {

namespace {

// Lengths are compared with > against this, so a path of exactly 259 characters still passes.
constexpr size_t kPathLimit = 259;
constexpr size_t kReceiveSize = 512;
constexpr size_t kHeaderSize = 444;
// The name field runs from 36 to 380, right up to the archive size word that PredictSession reads
// at 380.
constexpr size_t kNameOffset = 36;
constexpr size_t kNameSize = 344;

// The stream as the server's receives see it: a receive takes at most what
// is left of the chunk at hand, an exact read runs on across chunks.
class Stream {
 public:
  // Keeps a reference, so the chunks must outlive the stream.
  explicit Stream(const Chunks& chunks) : chunks_(chunks) {}

  // Into out, empty at the end of the stream.
  void Receive(size_t most, Bytes* out) {
    // Empty chunks are skipped first, because an empty result has to mean the end of the stream
    // and nothing else.
    out->clear();
    while (chunk_ < chunks_.Count() && at_ == chunks_.Size(chunk_)) Next();
    if (chunk_ == chunks_.Count()) return;
    const uint8_t* current = chunks_.Data(chunk_);
    size_t n = std::min(most, chunks_.Size(chunk_) - at_);
    out->assign(current + at_, current + at_ + n);
    at_ += n;
  }

  // False when the stream ends first; everything up to its end is used.
  // Copied once, straight from the chunks: a job's data is most of a stream.
  bool ReadExact(uint64_t count, Bytes* out) {
    while (count > 0) {
      while (chunk_ < chunks_.Count() && at_ == chunks_.Size(chunk_)) Next();
      if (chunk_ == chunks_.Count()) return false;
      const uint8_t* current = chunks_.Data(chunk_);
      size_t n = static_cast<size_t>(std::min<uint64_t>(count, chunks_.Size(chunk_) - at_));
      // Appends rather than replaces, so a caller can complete a header or job data it already
      // holds in part; a null out drops the bytes.
      if (out != nullptr) out->insert(out->end(), current + at_, current + at_ + n);
      at_ += n;
      count -= n;
    }
    return true;
  }

 private:
  void Next() {
    ++chunk_;
    at_ = 0;
  }
  const Chunks& chunks_;
  size_t chunk_ = 0;
  size_t at_ = 0;
};

// Little-endian: 01 02 00 00 gives 513. The caller must make sure that four bytes exist at offset.
uint32_t Word(const Bytes& bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

bool StartsWith(const Bytes& bytes, const char* tag) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), tag, 4) == 0;
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Windows opens these devices in every directory, whatever follows the dot.
bool NamesDevice(const std::string& name) {
  // Cut at the first dot, not the last: "nul.a.b" gives "NUL". Blanks before the dot are dropped
  // next, so "con .txt" is a device too.
  std::string stem = Upper(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (stem == device) return true;
  }
  // Exactly one digit from 1 to 9: "COM1" is a device, "COM0" and "COM10" are not.
  return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
         stem[3] >= '1' && stem[3] <= '9';
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

struct Job {
  std::string name;
  bool archive = false;
  uint32_t size = 0;
};

// Where a job goes, or why it cannot.
struct Placement {
  bool accepted = false;
  std::string jobPath, archivePath, commandLine;
  bool ownArchiveName = false;  // the archive would lie on the job file
};

// Each early return leaves accepted false, with the paths worked out so far still filled in.
Placement Place(const Job& job, const SessionSetup& setup) {
  Placement placement;
  if (!IsPlainJobName(job.name)) return placement;
  placement.jobPath = setup.tempDir + job.name;
  if (placement.jobPath.size() > kPathLimit) return placement;
  if (job.archive) {
    placement.archivePath = ArchivePathOf(placement.jobPath);
    if (placement.archivePath.size() > kPathLimit) return placement;
    placement.ownArchiveName = SameFileOnWindows(placement.archivePath, placement.jobPath);
    placement.commandLine = setup.archiveCommand + " " + setup.archiveOptions + " " +
                            ShellQuoted(placement.archivePath);
    // Measured after quoting: a single quote in the path takes four characters here instead of
    // one.
    if (placement.commandLine.size() > kPathLimit) return placement;
  }
  placement.accepted = true;
  return placement;
}

}  // namespace

bool IsPlainJobName(const std::string& name) {
  if (name.empty() || name.find_first_not_of('.') == std::string::npos) return false;
  if (name.find_first_of("\\/:\"") != std::string::npos) return false;
  return !NamesDevice(name);
}

std::string ArchivePathOf(const std::string& jobPath) {
  // A dot in a folder name is no extension: "a.b/job" becomes "a.b/job.zip", while "/t/job.scn"
  // becomes "/t/job.zip". "/t/.scn" becomes "/t/.zip", but a bare ".scn" becomes ".scn.zip".
  size_t nameStart = jobPath.find_last_of("/:");
  nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
  size_t dot = jobPath.rfind('.');
  if (dot == std::string::npos || dot < nameStart || dot == 0) return jobPath + ".zip";
  return jobPath.substr(0, dot + 1) + "zip";
}

bool SameFileOnWindows(const std::string& a, const std::string& b) {
  auto significant = [](std::string path) {
    while (!path.empty() && (path.back() == '.' || path.back() == ' ')) path.pop_back();
    return Upper(path);
  };
  return significant(a) == significant(b);
}

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  // A quote cannot stand inside single quotes, so the word is closed, an escaped quote added and
  // the word reopened: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

SessionOutcome PredictSession(const Chunks& chunks, const SessionSetup& setup,
                              ModelChoices choices) {
  const RefusedJob refused = choices.refused;
  SessionOutcome outcome;
  Stream stream(chunks);
  Bytes command, carried, header, behind;
  for (;;) {
    // Bytes that arrived behind a job's data in the same receive are the next command, taken
    // before anything more is read.
    if (carried.empty()) {
      stream.Receive(kReceiveSize, &command);
    } else {
      command.swap(carried);
    }
    carried.clear();
    if (command.empty()) break;
    if (StartsWith(command, "EXIT")) {
      outcome.registered = setup.confirmable;
      break;
    }
    if (StartsWith(command, "GSCB")) {
      ++outcome.configurationBlocks;
      // Whatever else came in the same receive is dropped with the command, so two tags in one
      // chunk count once.
      continue;
    }
    if (!StartsWith(command, "NJOB")) continue;

    outcome.anyJob = true;
    // Cleared before the header is complete: a header cut short counts as a job not stored, yet
    // leaves storedFiles alone.
    outcome.lastJobStored = false;
    header.assign(command.begin(),
                  command.begin() + static_cast<long>(std::min(command.size(), kHeaderSize)));
    behind.clear();
    if (command.size() > kHeaderSize) behind.assign(command.begin() + kHeaderSize, command.end());
    if (header.size() < kHeaderSize && !stream.ReadExact(kHeaderSize - header.size(), &header)) {
      break;
    }
    // A whole header is a new job, which may sweep the last one's files.
    if (outcome.storedFiles == SessionOutcome::Files::kStay) {
      outcome.storedFiles = SessionOutcome::Files::kMayStay;
    }
    Job job;
    const char* name = reinterpret_cast<const char*>(header.data() + kNameOffset);
    // Bounded, since a name may fill all 344 bytes without a terminator.
    job.name.assign(name, strnlen(name, kNameSize));
    uint32_t archiveSize = Word(header, 380);
    // A nonzero archive size decides the kind of job; the word at 32 is then ignored.
    job.archive = archiveSize != 0;
    job.size = job.archive ? archiveSize : Word(header, 32);

    // Splits what came behind the header into data and next command. A full receive of 512 leaves
    // 68 bytes: a job of 50 takes 50 and carries 18, a job of 1000 takes all 68 and reads 932
    // more.
    size_t early = std::min<size_t>(behind.size(), job.size);
    Bytes data;
    // No more than the stream holds, whatever the header announces.
    data.reserve(std::min<size_t>(job.size, chunks.Total()));
    data.assign(behind.begin(), behind.begin() + static_cast<long>(early));
    Placement placement = Place(job, setup);
    bool aside = job.archive && placement.ownArchiveName;
    bool refusedAloud =
        !placement.accepted || (aside && choices.ownName == OwnArchiveName::kRefused);
    aside = aside && choices.ownName == OwnArchiveName::kStoredAside;
    if (refusedAloud) {
      if (refused == RefusedJob::kClosed) break;
      // The bytes in behind are lost here; parsing resumes with the next receive.
      if (refused == RefusedJob::kParsedOn) continue;
      if (!stream.ReadExact(job.size - early, nullptr)) break;
      carried.assign(behind.begin() + static_cast<long>(early), behind.end());
      continue;
    }
    // A cut transfer ends the session with lastStored still describing the earlier job, if there
    // was one.
    if (!stream.ReadExact(job.size - early, &data)) break;
    carried.assign(behind.begin() + static_cast<long>(early), behind.end());
    outcome.lastJobStored = true;
    outcome.anyJobStored = true;
    outcome.storedFiles = SessionOutcome::Files::kStay;
    outcome.lastStored.archive = job.archive;
    outcome.lastStored.path = job.archive ? placement.archivePath : placement.jobPath;
    // An empty path tells the comparison that the server picks the name; it also goes into
    // unpackArgs as an empty argument.
    if (aside) outcome.lastStored.path.clear();
    outcome.lastStored.jobPath = placement.jobPath;
    outcome.lastStored.data = std::move(data);
    if (job.archive) {
      // A plain name holds no slash, so the last one is the separator ending tempDir, and the
      // folder comes out without it.
      std::string directory = placement.archivePath.substr(0, placement.archivePath.rfind('/'));
      outcome.unpackArgs.push_back(directory);
      // The options stand unquoted in the command line, so they are split at blanks; empty options
      // add no argument.
      for (const std::string& word : Words(setup.archiveOptions)) outcome.unpackArgs.push_back(word);
      outcome.unpackArgs.push_back(outcome.lastStored.path);
    }
    // The job name cannot end these quotes early, as IsPlainJobName refuses a double quote.
    outcome.launches.push_back("\"" + setup.rendererPath + "\" -server \"" + placement.jobPath +
                               "\"");
  }
  return outcome;
}

}  // namespace fuzz
