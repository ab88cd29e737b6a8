#include "server/metrics_status.h"

#include <gtest/gtest.h>

#include <string>

#include "env/metrics.h"
#include "server/render_server.h"

namespace {

const char kPage[] =
    "# HELP kelvo_build_info Version and system of this server; always 1.\n"
    "# TYPE kelvo_build_info gauge\n"
    "kelvo_build_info{version=\"1.10\",system=\"windows\"} 1\n"
    "kelvo_start_time_seconds 1700000000\n"
    "kelvo_registration_state{state=\"registering\"} 0\n"
    "kelvo_registration_state{state=\"registered\"} 1\n"
    "kelvo_keepalive_state{state=\"watching\"} 0\n"
    "kelvo_keepalive_state{state=\"pinging\"} 1\n"
    "kelvo_manager_last_heard_seconds 75.250\n"
    "kelvo_renderer_state{state=\"rendering\"} 1\n"
    "kelvo_job_number 4\n"
    "kelvo_frame 17\n"
    "kelvo_jobs_received_total 4\n"
    "kelvo_jobs_refused_total{reason=\"no_room\"} 2\n"
    "kelvo_jobs_refused_total{reason=\"incomplete\"} 1\n"
    "kelvo_job_bytes_received_total 3145728\n"
    "kelvo_renderer_launches_total 5\n"
    "kelvo_renderer_failed_starts_total 1\n"
    "kelvo_renderers_ended_by_force_total 2\n"
    "kelvo_frames_completed_total 40\n"
    "kelvo_frames_in_error_total 3\n"
    "kelvo_results_resent_total 6\n"
    "kelvo_results_given_up_total 0\n"
    "kelvo_frames_lost_total 1\n"
    "kelvo_datagrams_dropped_total{reason=\"damaged\"} 7\n"
    "kelvo_datagrams_dropped_total{reason=\"not_manager\"} 2\n"
    "kelvo_connections_refused_total{reason=\"not_manager\"} 3\n"
    "kelvo_sessions_open 1\n"
    "kelvo_archive_commands_total 2\n"
    "kelvo_archive_commands_failed_total 1\n";

TEST(MetricsStatusTest, ANodesPageReadsAsAFewLines) {
  // The time is 11109 seconds after the start: 3 h 05 min, with the last 9 seconds dropped. 75.250
  // becomes 1 min 15 s and 3145728 bytes 3.0 MiB. Refusals are summed over their reasons: 2 + 1
  // jobs, 7 + 2 datagrams.
  EXPECT_EQ(DescribeNode(kPage, 1700000000 + 3 * 3600 + 5 * 60 + 9),
            "Server 1.10 on windows, up 3 h 05 min\n"
            "Manager: registered, keep-alive pinging, last heard 1 min 15 s ago\n"
            "Renderer: rendering, job 4, frame 17\n"
            "Jobs: 4 received (3.0 MiB), 3 refused; renderer 5 launched, 1 failed to start, 2 ended\n"
            "Frames: 40 completed, 3 in error, 1 lost; results 6 resent, 0 given up\n"
            "Sessions open: 1; refused: 3 connections, 9 datagrams; archive commands 2 run, 1 failed\n");
}

TEST(MetricsStatusTest, TheServersOwnPageIsReadAndAStrangerPageIsNot) {
  metrics::Registry registry;
  registry.SetState(metrics::kRegistrationState, kNotResponding);
  registry.SetState(metrics::kRendererState, kRendererIdle);
  registry.Set(metrics::kFrame, -1);
  std::string lines = DescribeNode(registry.RenderText({"1.10", "linux"}, 0), 0);
  EXPECT_EQ(lines.find("Server 1.10 on linux"), 0u) << lines;
  EXPECT_NE(lines.find("Manager: not_responding, "), std::string::npos) << lines;
  EXPECT_NE(lines.find("Renderer: idle, job "), std::string::npos) << lines;
  EXPECT_NE(lines.find(", no frame\n"), std::string::npos) << lines;
  EXPECT_EQ(DescribeNode("<html>not a node</html>\n", 0), "");
  EXPECT_EQ(DescribeNode("", 0), "");
}

}  // namespace
