// Any socket table and any process environment or status text through the
// parsers of the renderer's identity look-up: a verdict every time, the
// tree's descriptors asked about only sockets bound where the datagram came
// from, and the same verdict whichever order the two tables come in.
#include <climits>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/port_owner.h"
#include "platform/posix/marked_start.h"

namespace {

using Inodes = std::set<unsigned long>;

struct Verdict {
  plat::PortOwner owner;
  int asked = 0;
  Inodes wanted;  // what the tree was asked about
};

// The tree holds the inodes whose number is odd, or every one, or none;
// its descriptors are readable unless told otherwise.
Verdict Judge(const std::string& table, uint32_t address, uint16_t port, uint8_t tree) {
  Verdict verdict;
  verdict.owner = plat::UdpPortOwnerInTable(table, address, port, [&](Inodes& wanted) {
    ++verdict.asked;
    verdict.wanted = wanted;
    for (auto it = wanted.begin(); it != wanted.end();) {
      bool held = (tree & 3) == 1 ? (*it & 1) != 0 : (tree & 3) == 2;
      it = held ? wanted.erase(it) : std::next(it);
    }
    return (tree & 4) == 0;
  });
  return verdict;
}

void CheckTable(fuzz::Input& input) {
  uint32_t address = input.U32();
  uint16_t port = input.U16();
  uint8_t tree = input.Byte();
  std::string first = input.Text(4000);
  std::vector<uint8_t> rest = input.Rest();
  std::string second(rest.begin(), rest.end());
  std::string table = first + "\n" + second;
  Verdict verdict = Judge(table, address, port, tree);
  switch (verdict.owner) {
    case plat::PortOwner::kTree: case plat::PortOwner::kOther: case plat::PortOwner::kNone:
    case plat::PortOwner::kUnknown:
      break;
    default:
      fuzz::Fail("no verdict: %d", static_cast<int>(verdict.owner));
  }
  if (verdict.asked > 1) fuzz::Fail("the tree was asked %d times", verdict.asked);
  if (verdict.asked == 1) {
    if (verdict.wanted.empty() || verdict.wanted.count(0) != 0) {
      fuzz::Fail("the tree was asked about no socket or a closing one");
    }
    // Every inode asked about, within the kernel's range, is a number that
    // the table shows; scanf reads numbers past it its own way.
    for (unsigned long inode : verdict.wanted) {
      if (inode <= static_cast<unsigned long>(LONG_MAX) &&
          table.find(std::to_string(inode)) == std::string::npos) {
        fuzz::Fail("the tree was asked about inode %lu, which the table does not show", inode);
      }
    }
  } else if (verdict.owner != plat::PortOwner::kNone && verdict.owner != plat::PortOwner::kUnknown) {
    fuzz::Fail("a verdict on the tree without asking it");
  }
  if (verdict.owner == plat::PortOwner::kNone && verdict.asked != 0) {
    fuzz::Fail("kNone after the tree was asked");
  }
  Verdict swapped = Judge(second + "\n" + first, address, port, tree);
  if (swapped.owner != verdict.owner || swapped.wanted != verdict.wanted) {
    fuzz::Fail("the tables' order changed the verdict");
  }
}

// Entries of an environment block: those ended by a NUL.
bool HoldsAny(const std::string& environ, const std::vector<std::string>& entries) {
  size_t start = 0;
  for (size_t end = environ.find('\0'); end != std::string::npos;
       start = end + 1, end = environ.find('\0', start)) {
    std::string entry = environ.substr(start, end - start);
    for (const std::string& wanted : entries) {
      if (entry == wanted) return true;
    }
  }
  return false;
}

void CheckEnvironment(fuzz::Input& input) {
  std::vector<std::string> entries;
  unsigned count = input.Choose(4);
  // Entries are variables with their values, never with a NUL inside.
  for (unsigned i = 0; i < count; ++i) {
    std::string entry = input.Text(80);
    for (char& c : entry) c = c == 0 ? '_' : c;
    entries.push_back(entry);
  }
  std::vector<uint8_t> rest = input.Rest();
  std::string environ(rest.begin(), rest.end());
  if (plat::EnvironmentTextHoldsAny(environ, entries) != HoldsAny(environ, entries)) {
    fuzz::Fail("environment %s judged wrongly", fuzz::Hex(environ.data(), environ.size()).c_str());
  }
}

void CheckStatus(fuzz::Input& input) {
  unsigned real = input.U32(), effective = input.U32();
  std::vector<uint8_t> rest = input.Rest();
  std::string status(rest.begin(), rest.end());
  bool own = plat::StatusTextNamesUser(status, real, effective);
  // The first Uid line decides: lines behind it change nothing, and one put
  // in front decides instead.
  std::string named = "Uid:\t" + std::to_string(real) + "\t" + std::to_string(effective) + "\t0\t0\n";
  if (!plat::StatusTextNamesUser(named + status, real, effective)) {
    fuzz::Fail("a status led by its Uid line did not name its user");
  }
  std::string other = "Uid:\t" + std::to_string(real + 1) + "\t0\t0\t0\n";
  if (own && !plat::StatusTextNamesUser(status + "\n" + other, real, effective)) {
    fuzz::Fail("a Uid line behind the first changed the verdict");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  switch (input.Choose(3)) {
    case 0:
      CheckTable(input);
      break;
    case 1:
      CheckEnvironment(input);
      break;
    default:
      CheckStatus(input);
      break;
  }
  return 0;
}
