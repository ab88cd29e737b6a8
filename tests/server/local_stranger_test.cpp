// The real program on 127.0.0.1 with the stand-in renderer, this test in the
// manager's place, and another user of the machine (nobody) who sends
// renderer tags: from a port the renderer left, during a start that the
// system holds up, in a flood from ever new ports, and with the renderer's
// environment copied. Linux, as root: the stranger is a child that drops to
// nobody.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "comm/comm_fixture.h"
#include "link/config_block.h"
#include "comm/packet.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "renderer/stand_in_home.h"
#include "server/metrics_endpoint.h"
#include "support/job_bytes.h"
#include "support/manager_socket.h"
#include "support/program.h"
#include "support/server_fixture.h"
#include "support/temp_dir.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
// Generous: a process start on a loaded machine.
constexpr int kPatienceMs = 20000;
constexpr uid_t kNobody = 65534;

std::string TagOf(const Packet& packet) {
  return std::string(reinterpret_cast<const char*>(packet.bytes), 4);
}

std::string Heard(const Packet& packet) {
  return TagOf(packet) + " " + std::to_string(PacketValue(packet));
}

const std::string kAckReadyHeard = "AACK " + std::to_string(kAckReady);

Packet Tagged(const char* tag, int32_t frame = -1) {
  Packet packet;
  if (frame >= 0) {
    FrameResult result = MakeFrameResult(frame, 0, "forged");
    BuildPacket(packet, tag, result.bytes, kFrameResultSize, 0);
  } else {
    BuildPacket(packet, tag, nullptr, 0, 0);
  }
  return packet;
}

sockaddr_in LoopbackAt(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(kLoopback);
  return address;
}

// Another user of the machine: a child of the test that has dropped to
// nobody. It runs only system calls (the test has threads), tells the test
// over a pipe when it has done what it was to do, and lives until ended.
class Stranger {
 public:
  Stranger() = default;
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;
  ~Stranger() { End(); }

  // Sends these datagrams to the server, from port (0: one of its own for
  // each), keeping its sockets open. A port the renderer left may take a
  // moment to come free.
  bool SendFrom(uint16_t port, const std::vector<Packet>& packets, uint16_t server) {
    sockaddr_in to = LoopbackAt(server);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(port);
    return Start([&](int done) {
      int bound = -1;
      for (int tries = 0; port != 0 && bound < 0 && tries < 500; ++tries) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0) {
          bound = fd;
        } else {
          close(fd);
          Nap(10);
        }
      }
      if (port != 0 && bound < 0) _exit(2);
      for (const Packet& packet : packets) {
        int fd = port != 0 ? bound : socket(AF_INET, SOCK_DGRAM, 0);
        sendto(fd, packet.bytes, kPacketSize, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      Tell(done);
    });
  }

  // KVRD at perSecond from a new port each, until ended; tells once the first
  // hundred have gone.
  bool Flood(uint16_t server, int perSecond) {
    sockaddr_in to = LoopbackAt(server);
    Packet ready = Tagged("KVRD");
    long gapNs = 1000000000L / perSecond;
    return Start([&](int done) {
      timespec due;
      clock_gettime(CLOCK_MONOTONIC, &due);
      for (long sent = 0;; ++sent) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sendto(fd, ready.bytes, kPacketSize, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        close(fd);
        if (sent == 100) Tell(done);
        due.tv_nsec += gapNs;
        if (due.tv_nsec >= 1000000000L) {
          due.tv_nsec -= 1000000000L;
          ++due.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
      }
    });
  }

  // Runs program with this environment; it is done once it has written a
  // line that starts with cue.
  bool Run(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
           const std::string& cue) {
    std::vector<char*> argv, envp;
    std::vector<std::string> args = arguments, env = environment;
    for (std::string& word : args) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    for (std::string& entry : env) envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    int output[2];
    if (pipe(output) != 0) return false;
    bool started = Start([&](int) {
      dup2(output[1], 1);
      dup2(output[1], 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    });
    close(output[1]);
    if (!started) {
      close(output[0]);
      return false;
    }
    std::string text;
    char chunk[256];
    ssize_t got;
    while (text.find(cue) == std::string::npos && (got = read(output[0], chunk, sizeof chunk)) > 0) {
      text.append(chunk, static_cast<size_t>(got));
    }
    close(output[0]);
    output_ = text;
    return text.compare(0, cue.size(), cue) == 0 || text.find("\n" + cue) != std::string::npos;
  }

  // Ends it; false when it had failed on its own before.
  bool End() {
    if (pid_ <= 0) return true;
    int status = 0;
    pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return ended == 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const std::string& Output() const { return output_; }

 private:
  static void Nap(long ms) {
    timespec pause{0, ms * 1000000L};
    nanosleep(&pause, nullptr);
  }
  static void Tell(int done) {
    char byte = 1;
    if (write(done, &byte, 1) != 1) _exit(3);
  }

  // Forks the child, which drops to nobody and runs what; true once it has
  // told it is done (Run: once it has started).
  template <typename What>
  bool Start(What what) {
    int done[2];
    if (pipe2(done, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      close(done[0]);
      if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
          setresuid(kNobody, kNobody, kNobody) != 0) {
        _exit(4);
      }
      what(done[1]);
      for (;;) pause();
    }
    close(done[1]);
    char byte = 0;
    bool told = pid_ > 0 && read(done[0], &byte, 1) == 1;
    close(done[0]);
    return told || (pid_ > 0 && byte == 0 && IsExec());
  }
  // A child that execs closes the pipe without a word.
  bool IsExec() const {
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }

  pid_t pid_ = -1;
  std::string output_;
};

// The local UDP port of the socket that the process holds, 0 when none.
uint16_t UdpPortOf(uint32_t pid) {
  std::vector<unsigned long> inodes;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    unsigned long inode = 0;
    if (std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) inodes.push_back(inode);
  }
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    unsigned port = 0;
    unsigned long inode = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), " %*s %*x:%x %*s %*s %*s %*s %*s %*s %*s %lu", &port,
                    &inode) != 2) {
      continue;
    }
    for (unsigned long held : inodes) {
      if (held == inode) return static_cast<uint16_t>(port);
    }
  }
  return 0;
}

std::vector<std::string> EnvironmentOf(uint32_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> entries;
  std::string entry;
  while (std::getline(file, entry, '\0')) entries.push_back(entry);
  return entries;
}

// The count of a metric line of the page, -1 when it is not there.
long Metric(const std::string& page, const std::string& name) {
  std::istringstream lines(page);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() &&
        line[name.size()] == ' ') {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return -1;
}

class LocalStrangerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "another user is played by dropping root";
    ASSERT_EQ(plat::NetStartup(), 1);
    manager_ = plat::UdpOpen(0);
    ASSERT_NE(manager_, plat::kNoSocket);
    port_ = plat::FreeServerPort();
    metricsPort_ = plat::FreeServerPort();
    ASSERT_NE(port_, 0);
    program_ = CopyProgramTo("kelvo-server", dir_.path());
    std::filesystem::copy_file(BuiltProgram("kelvo"), dir_.File("kelvo.exe"));
    std::filesystem::create_directory(dir_.File("Network"));
    ServerIni()
        .Port(port_)
        .ManagerPort(plat::LocalPort(manager_))
        .AckTimeout(5)
        .Level(4)
        .Extra("[Metrics]\nPort=" + std::to_string(metricsPort_) + "\nAddress=127.0.0.1\n")
        .WriteTo(dir_.File("Network/Server.ini"));
    plat::SetEnvironmentValue("KELVO_SERVER_PORT", std::to_string(port_).c_str());
    std::string line = "\"" + program_ + "\" -d";
    ASSERT_TRUE(plat::StartCommandProcess(line.c_str(), dir_.path().c_str(), server_));
    started_ = true;
    Confirm();
  }

  void TearDown() override {
    if (started_) {
      kill(static_cast<pid_t>(server_.processId), SIGINT);
      if (!AwaitExit(server_)) ADD_FAILURE() << "the server did not end on SIGINT";
      EndProcess(server_);
    }
    plat::SetEnvironmentValue("KELVO_SERVER_PORT", nullptr);
    if (manager_ != plat::kNoSocket) plat::SocketClose(manager_);
    plat::NetCleanup();
    if (HasFailure()) std::printf("--- server log\n%s\n", Log().c_str());
  }

  std::string Log() const { return ReadFile(dir_.File("Network/Server.log")); }

  // The next packet to the manager within the time, answering the server's
  // keep-alive probes on the way; false when none came.
  bool Receive(Packet& packet, int timeoutMs) {
    if (!ReceiveAnsweringPings(manager_, packet, timeoutMs, [this] { Send("AACK", kAckPing); })) {
      return false;
    }
    heard_.push_back(Heard(packet));
    return true;
  }

  // Skips what comes before this tag and value (any value: -1).
  bool Next(const char* tag, int32_t value = -1, int timeoutMs = kPatienceMs) {
    Packet packet;
    while (Receive(packet, timeoutMs)) {
      if (TagOf(packet) == tag && (value < 0 || PacketValue(packet) == value)) return true;
    }
    return false;
  }

  void Send(const char* tag, int32_t value) {
    Packet packet;
    BuildPacket(packet, tag, nullptr, 0, value);
    plat::DatagramSend(manager_, packet.bytes, kPacketSize, kLoopback, port_);
  }

  // What the manager hears before the answer to a PING sent now, which is
  // handled after whatever reached the server before it; "(no answer to
  // PING)" last when none came within the time.
  std::vector<std::string> HeardUntilPinged(int timeoutMs = kPatienceMs) {
    Send("PING", 0);
    std::vector<std::string> heard;
    Packet packet;
    while (Receive(packet, timeoutMs)) {
      if (Heard(packet) == "AACK " + std::to_string(kAckPing)) return heard;
      heard.push_back(Heard(packet));
    }
    heard.push_back("(no answer to PING)");
    return heard;
  }

  // Asks for the machine's description and confirms the registration.
  void Confirm() {
    Confirmation seen = ConfirmRegistration(port_, kPatienceMs);
    ASSERT_TRUE(seen.connected);
    ASSERT_TRUE(seen.asked);
    EXPECT_EQ(seen.blockBytes, kConfigurationBlockSize);
    EXPECT_TRUE(seen.exited);
  }

  void DeliverJob(const std::string& script) {
    int32_t socket = ConnectWithin(port_, kPatienceMs);
    ASSERT_NE(socket, plat::kNoSocket);
    SendAll(socket, JobHeaderBytes("scene.scn", static_cast<uint32_t>(script.size())) + script);
    plat::SocketClose(socket);
  }

  // A frame through the renderer: AckFrame, then its result, acknowledged.
  std::string Frame(int32_t frame) {
    Send("NEWF", frame);
    Packet packet;
    while (Receive(packet, kPatienceMs)) {
      std::string tag = TagOf(packet);
      if (tag != "FRCM" && tag != "FRER") continue;
      Send("AACK", kAckResult);
      FrameResult result;
      std::memcpy(result.bytes, PacketPayload(packet), kFrameResultSize);
      return tag + " " + std::to_string(FrameResultFrame(result)) + " " +
             reinterpret_cast<const char*>(result.bytes + 8);
    }
    return "(no result)";
  }

  // The flood's tags the server refused: as another program's, as from no
  // socket (its port closed already), or past what look-ups may take.
  long DroppedFromTheFlood() {
    std::string page;
    if (FetchMetricsPage("127.0.0.1", metricsPort_, "/metrics", 5000, &page) != 200) return -1;
    long dropped = 0;
    for (const char* reason : {"not_judged", "impostor", "not_this_machine"}) {
      dropped += Metric(page, std::string("kelvo_datagrams_dropped_total{reason=\"") + reason +
                                  "\"}");
    }
    return dropped;
  }

  TempDir dir_;
  std::string program_;
  plat::ProcessRecord server_;
  bool started_ = false;
  int32_t manager_ = plat::kNoSocket;
  uint16_t port_ = 0;
  uint16_t metricsPort_ = 0;
  std::vector<std::string> heard_;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : ", ") + line;
  return text;
}

bool HasHeard(const std::vector<std::string>& heard, const std::string& prefix) {
  for (const std::string& line : heard) {
    if (line.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// The renderer is killed while it renders; another user binds its port at
// once and speaks for it, in the order of a row. Nothing of it is taken;
// the next job's renderer is.
class TakenPortTest : public LocalStrangerTest,
                      public ::testing::WithParamInterface<std::vector<const char*>> {};

std::string TagsInOrder(const ::testing::TestParamInfo<std::vector<const char*>>& info) {
  std::string name;
  for (const char* tag : info.param) name += tag;
  return name;
}

TEST_P(TakenPortTest, SpeaksForNoRenderer) {
  const std::string pidFile = dir_.File("renderer.pid");
  DeliverJob("render-ms=600000\npid-file=" + pidFile + "\n");
  ASSERT_TRUE(Next("AACK", kAckReady));
  uint32_t renderer = WrittenProcessId(pidFile);
  ASSERT_NE(renderer, 0u);
  uint16_t rendererPort = UdpPortOf(renderer);
  ASSERT_NE(rendererPort, 0);
  Send("NEWF", 0);
  ASSERT_TRUE(Next("AACK", kAckFrame));

  std::vector<Packet> packets;
  for (const char* tag : GetParam()) {
    bool result = std::strcmp(tag, "KVFR") == 0;
    packets.push_back(Tagged(tag, result ? 0 : -1));
  }
  ASSERT_EQ(kill(static_cast<pid_t>(renderer), SIGKILL), 0);
  Stranger stranger;
  ASSERT_TRUE(stranger.SendFrom(rendererPort, packets, port_));
  heard_.clear();
  std::vector<std::string> heard = HeardUntilPinged();
  EXPECT_FALSE(HasHeard(heard, "(no answer"));
  EXPECT_FALSE(HasHeard(heard, kAckReadyHeard)) << "a node with no renderer reported ready";
  EXPECT_FALSE(HasHeard(heard, "FRCM")) << "the stranger's result reached the manager: "
                                        << Joined(heard);
  // The watchdog finds the renderer gone meanwhile.
  Next("AACK", kAckIdle, 3000);
  EXPECT_FALSE(HasHeard(heard_, kAckReadyHeard));
  EXPECT_FALSE(HasHeard(heard_, "FRCM"));
  EXPECT_TRUE(stranger.End()) << "the stranger could not bind the renderer's port";

  DeliverJob("render-ms=10\n");
  ASSERT_TRUE(Next("AACK", kAckReady));
  EXPECT_EQ(Frame(1), "FRCM 1 done");
}

INSTANTIATE_TEST_SUITE_P(LocalStranger, TakenPortTest,
                         ::testing::Values(std::vector<const char*>{"KVFR", "KVDN"},
                                           std::vector<const char*>{"KVDN", "KVRD"},
                                           std::vector<const char*>{"KVRD"},
                                           std::vector<const char*>{"KVRD", "KVFR", "KVDN"}),
                         TagsInOrder);

// The system holds the renderer's start up (a lease on its program delays
// its exec); meanwhile another user announces itself as the renderer from
// several ports. The datagram thread goes on: PINGs are answered while the
// start is still held, and the renderer that then starts is the one taken.
TEST_F(LocalStrangerTest, AnnouncementsDuringAHeldUpStartStallNothingAndTakeNothing) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  sigaction(SIGIO, &ignore, &before);
  int lease = open(dir_.File("kelvo.exe").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lease, 0);
  if (fcntl(lease, F_SETLEASE, F_WRLCK) != 0) {
    close(lease);
    sigaction(SIGIO, &before, nullptr);
    GTEST_SKIP() << "no lease on the renderer's program: " << std::strerror(errno);
  }
  auto release = [&] {
    if (lease < 0) return;
    fcntl(lease, F_SETLEASE, F_UNLCK);
    close(lease);
    lease = -1;
    sigaction(SIGIO, &before, nullptr);
  };
  // The lease gives way (to a read lease) once an open of the program waits.
  auto held = [&] { return fcntl(lease, F_GETLEASE) == F_RDLCK; };

  DeliverJob("render-ms=10\n");
  for (int i = 0; i < kPatienceMs / 10 && !held(); ++i) plat::SleepMs(10);
  ASSERT_TRUE(held()) << "the start never came to the renderer's program";
  Stranger stranger;
  ASSERT_TRUE(stranger.SendFrom(
      0, {Tagged("KVRD"), Tagged("KVRD"), Tagged("KVRD"), Tagged("KVRD"), Tagged("KVRD")}, port_));
  for (int ping = 0; ping < 5; ++ping) {
    SCOPED_TRACE(ping);
    // Well below the lease's own end (the system's lease-break-time).
    std::vector<std::string> heard = HeardUntilPinged(8000);
    EXPECT_FALSE(HasHeard(heard, "(no answer")) << "a PING waited for the start";
    EXPECT_FALSE(HasHeard(heard, kAckReadyHeard));
    if (HasHeard(heard, "(no answer")) break;
  }
  EXPECT_TRUE(held()) << "the start went on before the PINGs were answered";
  release();

  ASSERT_TRUE(Next("AACK", kAckReady));
  EXPECT_EQ(Frame(0), "FRCM 0 done");
  std::vector<std::string> heard = HeardUntilPinged();
  EXPECT_FALSE(HasHeard(heard, kAckReadyHeard)) << "a held announcement counted";
  EXPECT_TRUE(stranger.End());
  release();
}

// Another user sends renderer tags at 1,000 a second, each from a new port,
// while the renderer renders: every frame's result reaches the manager, and
// PINGs are answered throughout.
TEST_F(LocalStrangerTest, FloodOfAnnouncementsDuringAJobLosesNoFrameResult) {
  DeliverJob("render-ms=100\n");
  ASSERT_TRUE(Next("AACK", kAckReady));
  Stranger flood;
  ASSERT_TRUE(flood.Flood(port_, 1000));
  for (int32_t frame = 0; frame < 10; ++frame) {
    SCOPED_TRACE(frame);
    EXPECT_EQ(Frame(frame), "FRCM " + std::to_string(frame) + " done");
    std::vector<std::string> heard = HeardUntilPinged();
    EXPECT_FALSE(HasHeard(heard, "(no answer"));
  }
  // It reached the server, and its tags were refused.
  EXPECT_GT(DroppedFromTheFlood(), 0);
  EXPECT_TRUE(flood.End());
}

// The same flood from before the job: the renderer's own announcement still
// counts.
TEST_F(LocalStrangerTest, FloodOfAnnouncementsBeforeTheJobDoesNotLockTheRendererOut) {
  Stranger flood;
  ASSERT_TRUE(flood.Flood(port_, 1000));
  DeliverJob("render-ms=10\n");
  ASSERT_TRUE(Next("AACK", kAckReady)) << "the renderer's announcement was not taken";
  EXPECT_EQ(Frame(0), "FRCM 0 done");
  EXPECT_TRUE(flood.End());
}

// Another user's program started with the loading renderer's environment,
// its tree's mark included, announces itself: it is not the renderer, and
// the renderer's own announcement counts once it has loaded.
TEST_F(LocalStrangerTest, AnotherUsersProgramWithTheRenderersMarkIsNotTheRenderer) {
  const std::string pidFile = dir_.File("renderer.pid");
  const std::string cue = dir_.File("loaded");
  DeliverJob("report-when=" + cue + "\npid-file=" + pidFile + "\n");
  uint32_t renderer = WrittenProcessId(pidFile);
  ASSERT_NE(renderer, 0u);
  std::vector<std::string> environment = EnvironmentOf(renderer);
  ASSERT_TRUE(HasHeard(environment, "KELVO_RENDER_TREE="));

  Stranger copy;
  std::string from = std::to_string(plat::FreeServerPort());
  ASSERT_TRUE(copy.Run({BuiltProgram("kelvo-manager"), "send", "-m", from, "-w", "30",
                        "127.0.0.1", std::to_string(port_), "KVRD"},
                       environment, "Sent KVRD"))
      << copy.Output();
  std::vector<std::string> heard = HeardUntilPinged();
  EXPECT_FALSE(HasHeard(heard, kAckReadyHeard)) << "the copied mark was taken for the renderer's";

  WriteFile(cue, "");
  ASSERT_TRUE(Next("AACK", kAckReady));
  EXPECT_EQ(Frame(0), "FRCM 0 done");
  copy.End();
}

}  // namespace

#endif  // _WIN32
