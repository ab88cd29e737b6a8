#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "server/render_server.h"
#include "support/log_capture.h"

namespace {

TEST(ResetRendererTest, BackToIdleAndRegisteringAgainOnlyAfterAUserSession) {
  for (uint16_t state : {kRendererUserSession, kRendererIdle, kRendererLoading, kRendererReady,
                         kRendererRendering, kRendererCompleteSent, kRendererErrorSent}) {
    SCOPED_TRACE(state);
    LogCapture capture;
    RenderServer server;
    server.rendererTimer.state = state;
    server.managerTimer.state = kWithdrawn;
    server.managerTimer.seconds = 99.0f;
    // The last receive came from the renderer.
    server.managerLink.address = 0x7F000001;
    server.managerLink.socket = 5;
    std::snprintf(server.managerLink.hostName, kPathMax, "%s", "127.0.0.1");
    server.rendererLink = server.managerLink;
    server.rendererLink.udpSocket = 9;
    server.rendererLink.user = &server;
    server.currentFrame = 7;
    server.assignedFrame = 7;
    server.jobCancelled = 1;
    std::snprintf(server.jobFilePath, kPathMax, "%s", "job.scn");

    server.ResetRenderer();

    EXPECT_EQ(server.rendererTimer.state.load(), kRendererIdle);
    EXPECT_EQ(server.rendererLink.user, nullptr);
    EXPECT_EQ(server.rendererLink.socket, -1);
    EXPECT_EQ(server.rendererLink.udpSocket, -1);
    EXPECT_EQ(server.rendererLink.address, 0u);
    EXPECT_STREQ(server.rendererLink.hostName, "");
    EXPECT_STREQ(server.managerLink.hostName, server.managerName);
    EXPECT_EQ(server.managerLink.address, 0u);
    EXPECT_EQ(server.managerLink.socket, -1);
    EXPECT_EQ(server.currentFrame, -1);
    EXPECT_EQ(server.assignedFrame, -2);
    EXPECT_EQ(server.jobCancelled.load(), 1);
    EXPECT_STREQ(server.jobFilePath, "job.scn");
    bool user = state == kRendererUserSession;
    EXPECT_EQ(capture.Traced("Recycling\n"), user);
    EXPECT_EQ(server.managerTimer.state.load(), user ? kRegistering : kWithdrawn);
    EXPECT_EQ(server.managerTimer.seconds.load(), user ? 6.0f : 99.0f);
    server.jobFilePath[0] = 0;
  }
}

}  // namespace
