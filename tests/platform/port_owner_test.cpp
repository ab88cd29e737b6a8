// Who holds the socket that a datagram came from: real programs sending from
// sockets of their own on this machine.
#include "platform/port_owner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/udp_rows.h"
#include "renderer/stand_in_home.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

std::string Name(plat::PortOwner owner) {
  switch (owner) {
    case plat::PortOwner::kTree:
      return "tree";
    case plat::PortOwner::kOther:
      return "other";
    case plat::PortOwner::kNone:
      return "none";
    case plat::PortOwner::kUnknown:
      return "unknown";
  }
  return "?";
}

// What UdpPortOwner gives where the system names owners; elsewhere it
// gives "unknown" for every port.
std::string Expected(const char* owner) {
  return plat::PortOwnersNamed() ? owner : "unknown";
}

// The ports that the next count KVRDs came from.
std::set<uint16_t> ReportPorts(StandInHome& home, int count) {
  std::set<uint16_t> ports;
  for (int i = 0; i < count; ++i) {
    Received received = home.Receive();
    EXPECT_EQ(received.tag, "KVRD");
    ports.insert(received.fromPort);
  }
  return ports;
}

TEST(UdpPortOwner, OwnSocketsAreTheCallersWhileOpenAndNoOnesOnceClosed) {
  ASSERT_EQ(plat::NetStartup(), 1);
  plat::ProcessRecord self = plat::CurrentProcessRecord();
  int32_t socket = plat::UdpOpen(0);
  int32_t peer = plat::UdpOpen(0);
  ASSERT_NE(socket, plat::kNoSocket);
  ASSERT_NE(peer, plat::kNoSocket);
  uint16_t port = plat::LocalPort(socket);
  // Linux and Windows name them, Wine does not: what applies here goes into
  // the test's record.
  const char* named = plat::PortOwnersNamed() ? "yes" : "no";
  RecordProperty("port_owners_named", named);
  std::printf("Port owners named here: %s\n", named);
  if (plat::kPathSeparator == '/') {
    EXPECT_TRUE(plat::PortOwnersNamed());
  }
  EXPECT_EQ(Name(plat::UdpPortOwner(kLoopback, port, self)), Expected("tree"));
  // Bound to every address: it counts for each of them.
  EXPECT_EQ(Name(plat::UdpPortOwner(0x0A000001, port, self)), Expected("tree"));
  // Used or not.
  uint8_t byte = 1;
  ASSERT_EQ(plat::DatagramSend(socket, &byte, 1, kLoopback, plat::LocalPort(peer)), 1);
  EXPECT_EQ(Name(plat::UdpPortOwner(kLoopback, port, self)), Expected("tree"));
  plat::ProcessRecord nobody;
  EXPECT_EQ(Name(plat::UdpPortOwner(kLoopback, port, nobody)), Expected("other"));
  plat::SocketClose(socket);
  EXPECT_EQ(Name(plat::UdpPortOwner(kLoopback, port, self)), Expected("none"));
  plat::SocketClose(peer);
  plat::NetCleanup();
}

// A line of /proc/net/udp (an address of 8 hex digits) or udp6 (32), as the
// kernel writes it: each word of the address as the number it is in memory.
struct Bound {
  std::vector<uint32_t> words;  // network order, as the socket holds them
  uint16_t port;
  unsigned long inode;
  unsigned uid = 1000;
};

std::string Table(const std::vector<Bound>& sockets) {
  std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode ref pointer drops\n";
  int slot = 0;
  for (const Bound& b : sockets) {
    char line[256];
    int n = std::snprintf(line, sizeof line, "%5d: ", slot++);
    for (uint32_t word : b.words) n += std::snprintf(line + n, sizeof line - n, "%08X", word);
    std::snprintf(line + n, sizeof line - n,
                  ":%04X 00000000:0000 07 00000000:00000000 00:00000000 00000000 %5u        0 "
                  "%lu 2 0000000000000000 0\n",
                  b.port, b.uid, b.inode);
    text += line;
  }
  return text;
}

uint32_t N(uint32_t hostOrder) { return plat::HostToNetwork32(hostOrder); }

TEST(UdpPortOwner, ATableOfSocketsGivesTheTreeOthersNoneOrUnknown) {
  const uint16_t kPort = 0x1F90;
  const std::vector<uint32_t> loopback = {N(kLoopback)};
  const std::vector<uint32_t> everyV4 = {0};
  const std::vector<uint32_t> mapped = {0, 0, N(0xFFFF), N(kLoopback)};
  const std::vector<uint32_t> everyV6 = {0, 0, 0, 0};
  const std::vector<uint32_t> elsewhere = {N(0x0A000001)};
  struct Case {
    const char* what;
    std::vector<Bound> sockets;
    std::set<unsigned long> treeHolds;
    bool treeReadable;
    const char* owner;
  };
  const Case cases[] = {
      {"nothing bound", {}, {}, true, "none"},
      {"another port or address", {{loopback, 80, 7}, {elsewhere, kPort, 8}}, {7, 8}, true, "none"},
      {"the tree's", {{loopback, kPort, 7}}, {7}, true, "tree"},
      {"the tree's on every address", {{everyV4, kPort, 7}}, {7}, true, "tree"},
      {"the tree's, IPv4 mapped and every IPv6 address",
       {{mapped, kPort, 7}, {everyV6, kPort, 9}}, {7, 9}, true, "tree"},
      {"another's", {{loopback, kPort, 7}}, {}, true, "other"},
      {"one of two the tree's", {{loopback, kPort, 7}, {everyV6, kPort, 9}}, {7}, true, "other"},
      {"the tree's, though one of it may not be read", {{loopback, kPort, 7}}, {7}, false, "tree"},
      {"held where the descriptors may not be read", {{loopback, kPort, 7}}, {}, false, "unknown"},
      {"closing", {{loopback, kPort, 0}}, {}, true, "unknown"},
      {"closing beside the tree's", {{loopback, kPort, 0}, {everyV4, kPort, 7}}, {7}, true,
       "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string table = Table(c.sockets);
    plat::PortOwner owner = plat::UdpPortOwnerInTable(
        table, kLoopback, kPort, [&c](std::set<unsigned long>& wanted) {
          for (unsigned long inode : c.treeHolds) wanted.erase(inode);
          return c.treeReadable;
        });
    EXPECT_EQ(Name(owner), c.owner) << table;
  }
}

// What /proc does not show: which IPv6 sockets take no IPv4 datagram, and
// that a socket of another user than the tree's is not the tree's whoever
// holds it; such a socket is judged before any process is looked at.
TEST(UdpPortOwner, AV6OnlySocketHoldsNoIPv4AddressAndAnotherUsersIsNeverTheTrees) {
  const uint16_t kPort = 0x1F90;
  const std::vector<uint32_t> loopback = {N(kLoopback)};
  const std::vector<uint32_t> everyV4 = {0};
  const std::vector<uint32_t> everyV6 = {0, 0, 0, 0};
  const std::vector<uint32_t> mapped = {0, 0, N(0xFFFF), N(kLoopback)};
  struct Case {
    const char* what;
    std::vector<Bound> sockets;
    std::set<unsigned long> v6Only;
    int64_t treeUid;
    std::set<unsigned long> treeHolds;
    const char* owner;
    bool treeLookedAt;
    uint64_t socket;  // UdpSocketAt's answer
  };
  const Case cases[] = {
      {"the tree's beside another's v6-only on every address",
       {{everyV4, kPort, 7}, {everyV6, kPort, 9, 65534}}, {9}, 1000, {7}, "tree", true, 7},
      {"another's dual-stack on every address", {{everyV6, kPort, 9, 65534}}, {}, 1000, {9},
       "other", false, 9},
      {"another's v6-only alone", {{everyV6, kPort, 9, 65534}}, {9}, 1000, {9}, "none", false,
       plat::kSocketNone},
      {"the tree's dual-stack", {{everyV6, kPort, 9}}, {}, 1000, {9}, "tree", true, 9},
      {"v6-only takes no mapped address either", {{mapped, kPort, 9}}, {9}, 1000, {9}, "none",
       false, plat::kSocketNone},
      {"another user's, though the tree's descriptors name it", {{loopback, kPort, 7, 65534}},
       {}, 1000, {7}, "other", false, 7},
      {"another user's beside the tree's", {{loopback, kPort, 7}, {everyV4, kPort, 8, 0}}, {},
       1000, {7, 8}, "other", false, plat::kSocketUnknown},
      {"another user's, closing", {{loopback, kPort, 0, 65534}}, {}, 1000, {}, "other", false,
       plat::kSocketUnknown},
      {"the tree's user's, held by another process", {{loopback, kPort, 7}}, {}, 1000, {},
       "other", true, 7},
      {"any user's when none is asked for", {{loopback, kPort, 7, 65534}}, {}, -1, {7}, "tree",
       true, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string table = Table(c.sockets);
    plat::UdpTableFacts facts;
    facts.v6Only = c.v6Only;
    facts.treeUid = c.treeUid;
    bool lookedAt = false;
    plat::PortOwner owner = plat::UdpPortOwnerInTable(
        table, kLoopback, kPort,
        [&c, &lookedAt](std::set<unsigned long>& wanted) {
          lookedAt = true;
          for (unsigned long inode : c.treeHolds) wanted.erase(inode);
          return true;
        },
        facts);
    EXPECT_EQ(Name(owner), c.owner) << table;
    EXPECT_EQ(lookedAt, c.treeLookedAt);
    std::vector<plat::UdpRow> rows = plat::ParseUdpTable(table);
    for (plat::UdpRow& row : rows) row.v6Only = row.v6 && c.v6Only.count(row.inode) != 0;
    EXPECT_EQ(plat::UdpSocketOfRows(rows, kLoopback, kPort), c.socket);
  }
}

// The renderer, its helper (one that stays in its tree and one that tries to
// leave it) and a second program, each sending from a socket of its own.
TEST(UdpPortOwner, RendererAndWhatItStartedOwnTheirSocketsAnotherProgramDoesNot) {
  struct Case {
    const char* what;
    const char* childLines;
  };
  const Case cases[] = {
      {"helper in the tree", "child-reports\n"},
      {"helper that leaves the process group", "child-reports\nchild-detached\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StandInHome home;
    std::string pidFile = home.dir.File("child.pid");
    plat::ProcessRecord renderer =
        home.Start("hang\nstart-child=" + pidFile + "\n" + c.childLines);
    ASSERT_NE(renderer.process, 0u);
    std::set<uint16_t> treePorts = ReportPorts(home, 2);
    ASSERT_EQ(treePorts.size(), 2u);
    plat::ProcessRecord stranger = home.Start("hang\n");
    ASSERT_NE(stranger.process, 0u);
    std::set<uint16_t> strangerPorts = ReportPorts(home, 1);
    ASSERT_EQ(strangerPorts.size(), 1u);
    uint16_t strangerPort = *strangerPorts.begin();

    plat::ProcessRecord self = plat::CurrentProcessRecord();
    for (uint16_t port : treePorts) {
      SCOPED_TRACE(port);
      EXPECT_EQ(Name(plat::UdpPortOwner(kLoopback, port, renderer)), Expected("tree"));
      EXPECT_EQ(Name(plat::UdpPortOwner(kLoopback, port, stranger)), Expected("other"));
      EXPECT_EQ(Name(plat::UdpPortOwner(kLoopback, port, self)), Expected("other"));
    }
    EXPECT_EQ(Name(plat::UdpPortOwner(kLoopback, strangerPort, renderer)), Expected("other"));
    EXPECT_EQ(Name(plat::UdpPortOwner(kLoopback, strangerPort, stranger)), Expected("tree"));
    // Gone with its program.
    EndProcess(stranger);
    EXPECT_EQ(Name(plat::UdpPortOwner(kLoopback, strangerPort, renderer)), Expected("none"));
    uint32_t childId = WrittenProcessId(pidFile);
    EndProcess(renderer);
    plat::ProcessRecord child = plat::OpenProcessRecord(childId);
    EndProcess(child);
  }
}

bool OnLinux() { return plat::kPathSeparator == '/'; }

// The inode of a socket of this process, as its descriptor names it (Linux).
uint64_t InodeOf(int32_t socket) {
  std::error_code error;
  std::string target =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(socket), error).string();
  unsigned long inode = 0;
  return std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1 ? inode : 0;
}

// What UdpSocketAt gives where the system names sockets by an identity of
// their own; elsewhere it gives kSocketUnknown for every port.
uint64_t ExpectedSocket(uint64_t linux) { return OnLinux() ? linux : plat::kSocketUnknown; }

TEST(UdpSocketAt, NamesTheSocketBoundThereUntilItClosesAndAnotherTakesItsPort) {
  ASSERT_EQ(plat::NetStartup(), 1);
  int32_t first = plat::UdpOpen(0);
  ASSERT_NE(first, plat::kNoSocket);
  const uint16_t port = plat::LocalPort(first);
  const uint64_t firstId = plat::UdpSocketAt(kLoopback, port);
  EXPECT_EQ(firstId, ExpectedSocket(OnLinux() ? InodeOf(first) : 0));
  EXPECT_NE(firstId, plat::kSocketNone);
  // Bound to every address: the same socket for each of them.
  EXPECT_EQ(plat::UdpSocketAt(0x0A000001, port), firstId);
  // One that takes IPv6 alone is not where an IPv4 datagram goes.
  int32_t v6Only = plat::Udp6Open(port, true);
  if (v6Only != plat::kNoSocket) {
    EXPECT_EQ(plat::UdpSocketAt(kLoopback, port), firstId);
  }
  plat::SocketClose(first);
  EXPECT_EQ(plat::UdpSocketAt(kLoopback, port), ExpectedSocket(plat::kSocketNone));
  int32_t second = plat::UdpOpen(port);
  ASSERT_NE(second, plat::kNoSocket);
  const uint64_t secondId = plat::UdpSocketAt(kLoopback, port);
  EXPECT_EQ(secondId, ExpectedSocket(OnLinux() ? InodeOf(second) : 0));
  if (OnLinux()) {
    EXPECT_NE(secondId, firstId) << "the port bound again is another socket";
  }
  plat::SocketClose(second);
  plat::SocketClose(v6Only);

  // Dual-stack: it takes IPv4 datagrams, and is the tree's.
  int32_t dual = plat::Udp6Open(0, false);
  if (dual != plat::kNoSocket) {
    const uint16_t dualPort = plat::LocalPort(dual);
    ASSERT_NE(dualPort, 0);
    EXPECT_EQ(plat::UdpSocketAt(kLoopback, dualPort),
              ExpectedSocket(OnLinux() ? InodeOf(dual) : 0));
    EXPECT_EQ(Name(plat::UdpPortOwner(kLoopback, dualPort, plat::CurrentProcessRecord())),
              Expected("tree"));
    plat::SocketClose(dual);
  }
  const uint16_t free = plat::FreeServerPort();
  ASSERT_NE(free, 0);
  EXPECT_EQ(plat::UdpSocketAt(kLoopback, free), ExpectedSocket(plat::kSocketNone));
  plat::NetCleanup();
}

bool AsRoot() {
  char user[64] = "";
  return OnLinux() && plat::CurrentUserName(user, sizeof user) && std::string(user) == "root" &&
         plat::RunShellCommand("command -v setpriv >/dev/null 2>&1") == 0;
}

// An unprivileged local user binds an IPv6 socket to every address at a
// port: the renderer's own, beside its IPv4 socket, where it takes IPv6
// alone; another where it takes IPv4 too.
TEST(UdpPortOwner, AnotherUsersIPv6SocketHoldsTheRenderersEndpointOnlyWhereItTakesIPv4) {
  if (!AsRoot()) GTEST_SKIP() << "needs root on Linux and setpriv";
  ASSERT_EQ(plat::NetStartup(), 1);
  TempDir dir;
  // The other user writes its process id here.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const plat::ProcessRecord self = plat::CurrentProcessRecord();
  int32_t renderer = plat::UdpOpen(0);
  ASSERT_NE(renderer, plat::kNoSocket);
  const uint16_t rendererPort = plat::LocalPort(renderer);
  struct Case {
    const char* kind;
    bool atTheRenderersPort;  // a dual-stack socket and an IPv4 one exclude each other
    const char* owner;
  };
  const Case cases[] = {
      {"v6only", true, "tree"},
      {"dual", false, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const uint16_t port = c.atTheRenderersPort ? rendererPort : plat::FreeServerPort();
    ASSERT_NE(port, 0);
    const std::string pidFile = dir.File(std::string(c.kind) + ".pid");
    const std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups \"" +
                             BuiltProgram("kelvo") + "\" -hold-udp " + std::to_string(port) +
                             " " + c.kind + " \"" + pidFile + "\"";
    plat::ProcessRecord holder;
    ASSERT_TRUE(plat::StartProcess(line.c_str(), nullptr, holder));
    ASSERT_NE(WrittenProcessId(pidFile), 0u) << "the other user's socket is not bound";
    EXPECT_EQ(Name(plat::UdpPortOwner(kLoopback, port, self)), c.owner);
    const uint64_t at = plat::UdpSocketAt(kLoopback, port);
    if (c.atTheRenderersPort) {
      EXPECT_EQ(at, InodeOf(renderer));
    } else {
      EXPECT_NE(at, plat::kSocketNone);
      EXPECT_NE(at, plat::kSocketUnknown);
    }
    EndProcess(holder);
  }
  plat::SocketClose(renderer);
  plat::NetCleanup();
}

}  // namespace

// scanf reads "-1" as a number, wrapped round; the kernel writes digits only.
TEST(UdpTable, ANegativeUidOrInodeMakesNoRow) {
  const std::string good =
      "   1: 0100007F:9CBB 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 4242 2 0 0\n";
  std::vector<plat::UdpRow> rows = plat::ParseUdpTable(good);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].inode, 4242u);
  EXPECT_EQ(rows[0].uid, 1000u);
  EXPECT_TRUE(plat::ParseUdpTable(
                  "   1: 0100007F:9CBB 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 -9620000028000000000 2 0 0\n")
                  .empty());
  EXPECT_TRUE(plat::ParseUdpTable(
                  "   1: 0100007F:9CBB 00000000:0000 07 00000000:00000000 00:00000000 00000000  -1        0 4242 2 0 0\n")
                  .empty());
}
