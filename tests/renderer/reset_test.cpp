/*
 * Drives a renderer supervisor into each of seven states and checks what a reset leaves behind.
 * Each round builds its own home and server, adopts and launches a job, lets Reach feed the events
 * that lead to the state, then resets and compares a snapshot. State, endpoint and frame numbers
 * must be cleared, while the job path and the cancelled flag stay as they were. Only a user
 * session also restarts registration.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "renderer/stand_in_home.h"
#include "server/render_server.h"
#include "support/fake_comm.h"
#include "support/fake_peers.h"
#include "support/log_capture.h"
#include "support/seams.h"
#include "support/server_fixture.h"

namespace {

// Each state reached through the events that lead there.
void Reach(RendererSupervisor& supervisor, uint16_t state) {
  const ConnectionInfo renderer = RendererEndpoint(0x7F000001, 5001);
  if (state == kRendererLoading) return;
  if (state == kRendererUserSession) {
    supervisor.TEST_Apply(kCodeKvup, renderer);
    return;
  }
  supervisor.TEST_Apply(kCodeKvrd, renderer);
  // Idle is reached by way of Ready: the announcement comes first, then the acknowledged reset.
  if (state == kRendererIdle) supervisor.OnAcknowledged(kAckReset);
  if (state == kRendererReady || state == kRendererIdle) return;
  supervisor.Assign(7);
  if (state == kRendererRendering) return;
  Packet result;
  // The result names frame 7, the one just assigned; its tag alone decides between CompleteSent
  // (KVFR) and ErrorSent (KVER).
  FrameResult done = MakeFrameResult(7, 0, "done");
  BuildPacket(result, state == kRendererCompleteSent ? "KVFR" : "KVER", done.bytes,
              kFrameResultSize, 0);
  supervisor.TEST_Apply(DecodePacketCode(result), renderer, result);
}

TEST(ResetRendererTest, BackToIdleAndRegisteringAgainOnlyAfterAUserSession) {
  for (uint16_t state : {kRendererUserSession, kRendererIdle, kRendererLoading, kRendererReady,
                         kRendererRendering, kRendererCompleteSent, kRendererErrorSent}) {
    SCOPED_TRACE(state);
    LogCapture capture;
    StandInHome home;
    FakeCommServer node(
        RendererSystem{plat::TickCount, NoSleep, StartSelf, NoUser, PriorityAllowed, OwnersUnknown});
    RenderServer& server = node.server;
    RendererSupervisor& renderer = server.Renderer();
    // Withdrawn and 99 seconds differ from what a restart sets (registering, 6 seconds), so an
    // untouched timer can be told from a rewritten one.
    server.TEST_Link().TEST_RegistrationTimer().state = kWithdrawn;
    server.TEST_Link().TEST_RegistrationTimer().seconds = 99.0f;
    uint32_t job = 0;
    std::string jobPath = home.Job("job.scn", "");
    ASSERT_TRUE(renderer.AdoptJob(HeaderWithWords(std::vector<int32_t>(4, 0).data()),
                                  jobPath.c_str(), &job));
    ASSERT_EQ(renderer.Launch(), 1);
    Reach(renderer, state);
    // Without this check, a Reach that stopped short would let the reset pass from the wrong
    // state.
    ASSERT_EQ(renderer.Observe().state, state);
    // The manager's cancel went to the renderer.
    bool cancelled = renderer.Observe().cancelled;

    renderer.Reset();

    RendererSnapshot after = renderer.Observe();
    EXPECT_EQ(after.state, kRendererIdle);
    EXPECT_EQ(after.rendererPort, 0u);
    EXPECT_EQ(after.rendererAddress, 0u);
    EXPECT_EQ(after.frame, -1);
    EXPECT_EQ(after.assigned, -2);
    EXPECT_EQ(after.cancelled, cancelled);
    char kept[kPathMax];
    renderer.CopyJob(nullptr, kept);
    EXPECT_EQ(kept, jobPath);
    bool user = state == kRendererUserSession;
    EXPECT_EQ(capture.Traced("Recycling\n"), user);
    EXPECT_EQ(server.TEST_Link().TEST_RegistrationTimer().state.load(), user ? kRegistering : kWithdrawn);
    EXPECT_EQ(server.TEST_Link().TEST_RegistrationTimer().seconds.load(), user ? 6.0f : 99.0f);
  }
}

}  // namespace
