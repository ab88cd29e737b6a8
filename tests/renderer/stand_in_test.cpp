#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/net.h"
#include "renderer/stand_in_home.h"
#include "support/program.h"

namespace {

const int32_t kJobWords[4] = {1, 2, 3, 4};

bool SendOrder(StandInHome& home, int32_t frame) {
  FrameOrder order = MakeFrameOrder(kJobWords, frame);
  return home.Send("NEWF", order.bytes, kFrameOrderSize);
}

// The checksum is tested apart from the payload, so a damaged packet and a wrong result show up as
// different failures. A wrong tag leaves this helper early but does not stop the calling test.
void ExpectResult(StandInHome& home, const char* tag, int32_t frame, const char* text) {
  Received received = home.Receive();
  ASSERT_EQ(received.tag, tag);
  EXPECT_EQ(PacketChecksum(received.packet), StoredChecksum(received.packet));
  FrameResult expected = MakeFrameResult(frame, 0, text);
  EXPECT_EQ(std::memcmp(PacketPayload(received.packet), expected.bytes, kFrameResultSize), 0);
  EXPECT_EQ(PacketLength(received.packet), kFrameResultSize);
}

// Nothing more is waiting on the server's socket.
bool Quiet(StandInHome& home) {
  // A wait of 0 ms only polls, so this means something once the process has exited and can send no
  // more.
  return plat::WaitReadable(home.socket, nullptr, 0) == plat::kWaitTimeout;
}

TEST(StandInTest, RendersItsFramesAndGoesDownWhenCancelled) {
  StandInHome home;
  plat::ProcessRecord record = home.Start("render-ms=20\nfail-frame=3\n");
  ASSERT_EQ(home.Receive().tag, "KVRD");
  ASSERT_TRUE(SendOrder(home, 2));
  ExpectResult(home, "KVFR", 2, "done");
  ASSERT_TRUE(SendOrder(home, 3));
  ExpectResult(home, "KVER", 3, "failed");
  ASSERT_TRUE(home.Send("CANC"));
  EXPECT_EQ(home.Receive().tag, "KVDN");
  ASSERT_TRUE(AwaitExit(record));
  EXPECT_EQ(record.exitCode, 0);
  plat::CloseProcess(record);
}

TEST(StandInTest, ScriptedEndings) {
  struct Case {
    const char* script;
    std::vector<const char*> reports;  // what it sends, frame 1 ordered after KVRD
    int exitCode;
  };
  const Case cases[] = {
      {"exit-at-start\n", {"KVDN"}, 0},
      {"exit-after-frames=1\n", {"KVRD", "KVFR"}, 0},
      {"lifetime-ms=0\n", {"KVRD"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    StandInHome home;
    plat::ProcessRecord record = home.Start(c.script);
    for (const char* tag : c.reports) {
      Received received = home.Receive();
      EXPECT_EQ(received.tag, tag);
      // An order only to a renderer that stays for it.
      if (received.tag == "KVRD" && c.reports.size() > 1) SendOrder(home, 1);
    }
    ASSERT_TRUE(AwaitExit(record));
    EXPECT_EQ(record.exitCode, c.exitCode);
    EXPECT_TRUE(Quiet(home));
    plat::CloseProcess(record);
  }
}

TEST(StandInTest, UnreadableJobFileGoesDownAtOnce) {
  StandInHome home;
  plat::ProcessRecord record;
  // The job file is never written. The start itself still succeeds and gives 1; the failure shows
  // in the KVDN without a KVRD before it, and in exit code 1.
  ASSERT_EQ(plat::StartProcess(home.CommandLine(home.dir.File("missing.scn")).c_str(),
                               home.dir.path().c_str(), record),
            1);
  EXPECT_EQ(home.Receive().tag, "KVDN");
  ASSERT_TRUE(AwaitExit(record));
  EXPECT_EQ(record.exitCode, 1);
  plat::CloseProcess(record);
}

TEST(StandInTest, BadArgumentsGiveTheUsage) {
  // In turn: nothing at all, the option without its file, a wrong option, and one argument too
  // many.
  for (const char* arguments : {"", "-server", "-client job.scn", "-server a b"}) {
    SCOPED_TRACE(arguments);
    ProgramResult result = RunProgram(BuiltProgram("kelvo"), arguments);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.output.find("Usage: kelvo -server \"<job file>\""), std::string::npos);
  }
}

}  // namespace
