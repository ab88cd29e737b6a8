/*
 * Supplies what the fuzz targets share: it cuts an input's bytes into values, quiets the log,
 * makes scratch directories, reads and writes files, spots changes in a directory tree, and aborts
 * with a report when a check fails. The readers of an input move one cursor, so the order of calls
 * decides what each byte means. Scratch directories are kept in one list, which is worked through
 * both at normal exit and by the failure path. A tree watch takes a snapshot when it starts, then
 * answers from inotify events and falls back to comparing snapshots where events cannot be relied
 * on.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "env/log.h"

namespace fs = std::filesystem;

namespace fuzz {

// A used-up input yields zeros instead of failing, so callers can decode a short input without
// checking its length.
uint8_t Input::Byte() { return used_ < size_ ? data_[used_++] : 0; }

// Little-endian: bytes 34 12 give 0x1234. The low byte is read in a statement of its own because
// the operands of | have no fixed order of evaluation.
uint16_t Input::U16() {
  uint16_t low = Byte();
  return static_cast<uint16_t>(low | Byte() << 8);
}

uint32_t Input::U32() {
  uint32_t low = U16();
  return low | static_cast<uint32_t>(U16()) << 16;
}

// The count is cut to what is left before the vector is made, so a huge count taken from the input
// cannot cause a huge allocation.
std::vector<uint8_t> Input::Bytes(size_t count) {
  std::vector<uint8_t> out(count < Left() ? count : Left());
  Take(out.data(), out.size());
  return out;
}

// Returns how many bytes were copied, which is fewer than asked near the end of the input; the
// rest of the target is left untouched, and the caller must fill it if it reads it.
size_t Input::Take(uint8_t* into, size_t count) {
  size_t n = count < Left() ? count : Left();
  if (n > 0) std::memcpy(into, data_ + used_, n);
  used_ += n;
  return n;
}

// The length may reach maxLength itself: with a maximum of 10, a drawn 25 gives 25 % 11 = 3. The
// text is shorter still if the input ends first.
std::string Input::Text(size_t maxLength) {
  size_t length = U16() % (maxLength + 1);
  std::vector<uint8_t> bytes = Bytes(length);
  return std::string(bytes.begin(), bytes.end());
}

std::vector<uint8_t> Input::Rest() { return Bytes(Left()); }

bool Strict(Hardening part) {
  // Read once, at the first call, so the setting holds for the whole process. Only "0" turns
  // strictness off; unset counts as strict.
  static const char* const value = std::getenv("KELVO_FUZZ_STRICT");
  if (value != nullptr) return std::string(value) != "0";
  (void)part;
  return true;
}

namespace {
void Discard(const char*) {}
void ToStandardError(const char* line) { std::fputs(line, stderr); }
// A constant time keeps log lines the same from run to run.
void FixedTime(plat::LocalTime& out) { out = plat::LocalTime{2026, 1, 2, 3, 4, 5}; }

std::vector<std::string>& ScratchDirectories() {
  static std::vector<std::string> made;
  return made;
}

void RemoveScratchDirectories() {
  for (const std::string& dir : ScratchDirectories()) RemoveTree(dir);
}
}  // namespace

void QuietLog() {
  // KELVO_FUZZ_TRACE=1 shows the server's trace lines, to follow a finding.
  const char* trace = std::getenv("KELVO_FUZZ_TRACE");
  bool shown = trace != nullptr && std::string(trace) == "1";
  SetLogSinks(LogSinks{shown ? ToStandardError : Discard, Discard, FixedTime});
  if (shown) debugLevel = 2;
  consoleMode = 0;
}

std::string ScratchDirectory(const char* purpose) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != 0 ? base : "/tmp") +
                        "/kelvo-fuzz-" + purpose + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  // mkdtemp writes the final name over the X's, so it needs a writable copy with its own
  // terminating zero.
  buffer.push_back(0);
  if (mkdtemp(buffer.data()) == nullptr) Fail("cannot make a scratch directory %s", pattern.c_str());
  // Registered once, for the first directory. The call to ScratchDirectories() has already built
  // the list by then, so the handler runs before the list is destroyed.
  if (ScratchDirectories().empty()) std::atexit(RemoveScratchDirectories);
  ScratchDirectories().push_back(buffer.data());
  return std::string(buffer.data()) + "/";
}

// Errors are dropped: a tree that is already gone is fine, and cleaning up must not throw on the
// way to abort().
void RemoveTree(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

void MakeDirectories(const std::string& path) {
  std::error_code ignored;
  fs::create_directories(path, ignored);
}

// Plain system calls, not streams: a session reads several files an input,
// and each stream's buffers cost more under the sanitizers than the read.
std::string ReadWholeFile(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened reads as empty, so the caller cannot tell it from an empty one.
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("cannot write %s", path.c_str());
  // write may take fewer bytes than offered, so the loop goes on from where it stopped. Empty
  // content skips the loop but still creates or truncates the file.
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) Fail("cannot write %s", path.c_str());
    at += static_cast<size_t>(n);
  }
  close(fd);
}

// getdents64 into a buffer on the stack: opendir's buffer is 32 KiB from the
// heap, which the sanitizer's quarantine then holds on to.
std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  alignas(8) char buffer[4096];
  long n;
  while ((n = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
    for (long at = 0; at < n;) {
      // d_reclen at 16, d_name at 19 in struct linux_dirent64.
      uint16_t length;
      std::memcpy(&length, buffer + at + 16, sizeof length);
      const char* name = buffer + at + 19;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names.emplace_back(name);
      // The record length includes padding, so it leads exactly to the next entry.
      at += length;
    }
  }
  close(fd);
  // The kernel returns entries in no set order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

TreeSnapshot SnapshotTree(const std::string& root, const std::vector<std::string>& excluded) {
  TreeSnapshot snapshot;
  std::error_code error;
  fs::recursive_directory_iterator it(root, error), end;
  for (; !error && it != end; it.increment(error)) {
    std::string path = it->path().string();
    bool skip = false;
    for (const std::string& prefix : excluded) {
      // A plain text prefix: excluding /a/b also excludes /a/bc.
      if (path.compare(0, prefix.size(), prefix) == 0) skip = true;
    }
    if (skip) {
      if (it->is_directory(error)) it.disable_recursion_pending();
      continue;
    }
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) continue;
    // A folder's own times change with every file made in it: its entries
    // tell what happened there.
    if (S_ISDIR(status.st_mode)) {
      snapshot[path] = "folder";
      continue;
    }
    // The inode gives away a file replaced by another of the same size and time. lstat describes a
    // symbolic link itself, not its target.
    std::ostringstream entry;
    entry << status.st_mode << ' ' << status.st_size << ' ' << status.st_ino << ' '
          << status.st_mtim.tv_sec << '.' << status.st_mtim.tv_nsec;
    snapshot[path] = entry.str();
  }
  return snapshot;
}

std::string FirstDifference(const TreeSnapshot& before, const TreeSnapshot& after) {
  for (const auto& entry : before) {
    auto found = after.find(entry.first);
    if (found == after.end()) return "removed " + entry.first;
    if (found->second != entry.second) return "changed " + entry.first;
  }
  for (const auto& entry : after) {
    if (before.find(entry.first) == before.end()) return "created " + entry.first;
  }
  return "";
}

bool TreeWatch::Excluded(const std::string& path) const {
  for (const std::string& prefix : excluded_) {
    if (path.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

void TreeWatch::Start(const std::string& root, const std::vector<std::string>& excluded) {
  root_ = root;
  excluded_ = excluded;
  snapshot_ = SnapshotTree(root, excluded);
  // Non-blocking, so that reading in Changes() ends when the queue is empty instead of waiting.
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return;
  const uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                        IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
  // The trailing slash is dropped because Changes() joins folder and name with one; a root of "/"
  // stays whole.
  std::vector<std::string> folders = {root.size() > 1 && root.back() == '/'
                                          ? root.substr(0, root.size() - 1)
                                          : root};
  std::error_code error;
  fs::recursive_directory_iterator it(root, error), end;
  for (; !error && it != end; it.increment(error)) {
    std::string path = it->path().string();
    // inotify does not watch subfolders, so each folder needs its own watch.
    if (!it->is_directory(error) || it->is_symlink(error)) continue;
    if (Excluded(path)) {
      it.disable_recursion_pending();
      continue;
    }
    folders.push_back(path);
  }
  for (const std::string& folder : folders) {
    int watch = inotify_add_watch(fd_, folder.c_str(), mask);
    if (watch < 0) {
      // A partial set of watches would miss changes, so all are given up and Changes() compares
      // snapshots instead.
      close(fd_);
      fd_ = -1;
      return;
    }
    folders_[watch] = folder;
  }
}

std::string TreeWatch::Changes() {
  if (fd_ < 0) return FirstDifference(snapshot_, SnapshotTree(root_, excluded_));
  alignas(inotify_event) char buffer[16384];
  std::string first;
  bool overflowed = false;
  ssize_t n;
  while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
    for (char* at = buffer; at < buffer + n;) {
      const inotify_event* event = reinterpret_cast<const inotify_event*>(at);
      at += sizeof *event + event->len;
      if (event->mask & IN_Q_OVERFLOW) overflowed = true;
      // An overflow event carries no watch of ours, so it is skipped here once its flag is noted.
      auto folder = folders_.find(event->wd);
      if (folder == folders_.end() || (event->mask & IN_IGNORED)) continue;
      std::string path = folder->second;
      if (event->len > 0) path += "/" + std::string(event->name);
      // Only the earliest change is kept, but the loop reads on to drain the queue, so a later
      // call reports only newer events.
      if (!first.empty() || Excluded(path)) continue;
      const char* what = event->mask & (IN_CREATE | IN_MOVED_TO)         ? "created "
                         : event->mask & (IN_DELETE | IN_DELETE_SELF)     ? "removed "
                         : event->mask & (IN_MOVED_FROM | IN_MOVE_SELF)   ? "renamed "
                                                                          : "changed ";
      first = what + path;
    }
  }
  // Overflow means events were lost. If none of those seen counted, only a comparison with the
  // starting snapshot can tell.
  if (first.empty() && overflowed) return FirstDifference(snapshot_, SnapshotTree(root_, excluded_));
  return first;
}

void Fail(const char* format, ...) {
  std::va_list arguments, again;
  va_start(arguments, format);
  // The first vfprintf uses up its argument list, so the file's copy of the message needs a second
  // one.
  va_copy(again, arguments);
  std::fputs("\n*** broken promise: ", stderr);
  std::vfprintf(stderr, format, arguments);
  std::fputs("\n", stderr);
  va_end(arguments);
  // The jobs of a campaign keep no log: the file that KELVO_FUZZ_FAILURES
  // names keeps each broken promise.
  const char* kept = std::getenv("KELVO_FUZZ_FAILURES");
  if (std::FILE* file = kept != nullptr ? std::fopen(kept, "a") : nullptr) {
    std::fprintf(file, "process %d: ", static_cast<int>(getpid()));
    std::vfprintf(file, format, again);
    std::fputs("\n", file);
    std::fclose(file);
  }
  va_end(again);
  // abort() skips the exit handlers.
  RemoveScratchDirectories();
  // Fail() never returns, and callers rely on this: they go on without handling the error.
  std::abort();
}

std::string Hex(const void* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace fuzz
