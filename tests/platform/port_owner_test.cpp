// Who holds the socket that a datagram came from: real programs sending from
// sockets of their own on this machine.
#include "platform/port_owner.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/net.h"
#include "platform/platform.h"
#include "renderer/stand_in_home.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

const char* Name(plat::PortOwner owner) {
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
  // Wine keeps a socket's descriptor in its server until the program moves
  // data through it: until then it names no owner. Linux and Windows do.
  std::string boundOnly = Name(plat::UdpPortOwner(kLoopback, port, self));
  RecordProperty("bound_socket_owner", boundOnly);
  if (plat::kPathSeparator == '\\') {
    EXPECT_TRUE(boundOnly == "tree" || boundOnly == "unknown") << boundOnly;
  } else {
    EXPECT_EQ(boundOnly, "tree");
  }
  // Once it has sent, as every socket that a datagram came from has.
  uint8_t byte = 1;
  ASSERT_EQ(plat::DatagramSend(socket, &byte, 1, kLoopback, plat::LocalPort(peer)), 1);
  EXPECT_STREQ(Name(plat::UdpPortOwner(kLoopback, port, self)), "tree");
  // Bound to every address: it counts for each of them.
  EXPECT_STREQ(Name(plat::UdpPortOwner(0x0A000001, port, self)), "tree");
  plat::ProcessRecord nobody;
  EXPECT_STREQ(Name(plat::UdpPortOwner(kLoopback, port, nobody)), "other");
  plat::SocketClose(socket);
  EXPECT_STREQ(Name(plat::UdpPortOwner(kLoopback, port, self)), "none");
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
      EXPECT_STREQ(Name(plat::UdpPortOwner(kLoopback, port, renderer)), "tree");
      EXPECT_STREQ(Name(plat::UdpPortOwner(kLoopback, port, stranger)), "other");
      EXPECT_STREQ(Name(plat::UdpPortOwner(kLoopback, port, self)), "other");
    }
    EXPECT_STREQ(Name(plat::UdpPortOwner(kLoopback, strangerPort, renderer)), "other");
    EXPECT_STREQ(Name(plat::UdpPortOwner(kLoopback, strangerPort, stranger)), "tree");
    // Gone with its program.
    EndProcess(stranger);
    EXPECT_STREQ(Name(plat::UdpPortOwner(kLoopback, strangerPort, renderer)), "none");
    uint32_t childId = WrittenProcessId(pidFile);
    EndProcess(renderer);
    plat::ProcessRecord child = plat::OpenProcessRecord(childId);
    EndProcess(child);
  }
}

}  // namespace
