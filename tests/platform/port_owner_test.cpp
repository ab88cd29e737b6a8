// Who holds the socket that a datagram came from: real programs sending from
// sockets of their own on this machine.
#include "platform/port_owner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/platform.h"
#include "renderer/stand_in_home.h"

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
                  ":%04X 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 "
                  "%lu 2 0000000000000000 0\n",
                  b.port, b.inode);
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

}  // namespace
