// Who holds the socket that a datagram came from: real programs sending from
// sockets of their own on this machine.
#include "platform/port_owner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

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
