// What every fuzz target shares: reading choices out of the input, a quiet
// log, scratch directories, snapshots of a directory tree, and the one way a
// target reports a broken promise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fuzz {

// Takes the input apart from the front; past its end every read gives zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Empty() const { return used_ >= size_; }
  size_t Left() const { return used_ < size_ ? size_ - used_ : 0; }
  uint8_t Byte();
  uint16_t U16();
  uint32_t U32();
  // One of count choices.
  unsigned Choose(unsigned count) { return count == 0 ? 0 : Byte() % count; }
  bool Flag() { return (Byte() & 1) != 0; }
  std::vector<uint8_t> Bytes(size_t count);
  // Up to count bytes copied to into, fewer at the end; how many.
  size_t Take(uint8_t* into, size_t count);
  // A text of at most maxLength characters, its length read first.
  std::string Text(size_t maxLength);
  std::vector<uint8_t> Rest();

 private:
  const uint8_t* data_;
  size_t size_;
  size_t used_ = 0;
};

// The oracles of the hardened behaviour, each part on by default once its
// mends are in: datagrams (manager packets always to the manager, renderer
// tags only from this machine, long datagrams dropped) and sessions (refused
// connections and refused jobs' bytes change nothing, no archive job on its
// own archive's path, no files of failed jobs left). KELVO_FUZZ_STRICT=1 or 0
// in the environment turns all of them on or off.
enum class Hardening { kDatagrams, kSessions };
bool Strict(Hardening part);

// Trace lines go nowhere and time stamps are fixed.
void QuietLog();

// A new empty directory under TMPDIR (or /tmp) for the whole run, with its
// final separator. Removed when the process ends normally.
std::string ScratchDirectory(const char* purpose);
void RemoveTree(const std::string& path);
void MakeDirectories(const std::string& path);
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);
// The names in a directory, sorted; empty when it cannot be read.
std::vector<std::string> ListDirectory(const std::string& path);

// Everything under root as it stands: type, size, inode and modification
// time of each entry, except those whose path begins with an excluded prefix.
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot SnapshotTree(const std::string& root, const std::vector<std::string>& excluded);
// The first difference of two snapshots, empty when they are the same.
std::string FirstDifference(const TreeSnapshot& before, const TreeSnapshot& after);

// Changes under root since the last look, told by the kernel (inotify) rather
// than found by walking the tree: every folder under root but the excluded
// ones is watched for writes, attribute changes, creations, removals and
// renames; entries whose path begins with an excluded prefix do not count.
// Where the kernel's queue overflowed, or no watch could be set, a snapshot
// taken at Start is compared instead.
class TreeWatch {
 public:
  void Start(const std::string& root, const std::vector<std::string>& excluded);
  // The first change since the last call, empty when there was none.
  std::string Changes();

 private:
  bool Excluded(const std::string& path) const;

  int fd_ = -1;
  std::string root_;
  std::vector<std::string> excluded_;
  std::map<int, std::string> folders_;  // by watch descriptor
  TreeSnapshot snapshot_;
};

// A broken promise: the message on standard error, then abort, so that
// libFuzzer keeps the input.
[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Hex(const void* data, size_t size);

}  // namespace fuzz
