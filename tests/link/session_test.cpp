// Manager sessions over a real loopback connection: the test is the manager,
// the server's session runs on a thread of its own as the library would run
// it, with the real communication object.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm_fixture.h"
#include "link/config_block.h"
#include "link/job_store.h"
#include "comm/packet.h"
#include "link/session_gate.h"
#include "platform/disk.h"
#include "platform/net.h"
#include "platform/shell.h"
#include "server/render_server.h"
#include "support/fake_peers.h"
#include "support/job_bytes.h"
#include "support/log_capture.h"
#include "support/scoped_paths.h"
#include "support/temp_dir.h"
#include "support/until.h"
#include "support/seams.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kManager = 0x7F000001;
const std::string S(1, plat::kPathSeparator);
const bool kWindows = plat::kPathSeparator == '\\';


std::string WithoutCr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// The file holds exactly these bytes; a mismatch names its first offset
// rather than printing kilobytes.
::testing::AssertionResult Holds(const std::string& path, const std::string& expected) {
  std::string actual = ReadFile(path);
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << path << " holds " << actual.size() << " bytes, expected "
                                       << expected.size() << ", first difference at " << at;
}

// Seams of the job store: a disk that fills after so many bytes, and one of
// so much free space.
std::atomic<size_t> writableBytes{0};
size_t WriteUntilFull(const void* data, size_t size, std::FILE* file) {
  size_t room = std::min(size, writableBytes.load());
  size_t written = std::fwrite(data, 1, room, file);
  writableBytes -= written;
  if (written < size) errno = ENOSPC;
  return written;
}
std::atomic<uint64_t> freeBytes{0};
int FixedFreeSpace(const char*, uint64_t* bytes) {
  *bytes = freeBytes.load();
  return 1;
}

// A renderer start that succeeds without a process to watch; the result of
// the next starts, for the launches that fail.
std::atomic<int> startResult{1};
int StartNothing(const char*, const char*, plat::ProcessRecord&) { return startResult.load(); }
const RendererSystem kNoRenderer{FakeClock, plat::SleepMs, StartNothing,
                                 plat::CurrentUserName, plat::SetProcessPriority,
                                 plat::UdpPortOwner};

// The job store's writes and free space go to these when set; a test may
// change them while its server runs.
std::atomic<JobWriteFunction> jobWriter{nullptr};
std::atomic<FreeSpaceFunction> freeSpace{nullptr};
size_t TestWrite(const void* data, size_t size, std::FILE* file) {
  JobWriteFunction write = jobWriter.load();
  return write != nullptr ? write(data, size, file) : std::fwrite(data, 1, size, file);
}
int TestFreeSpace(const char* path, uint64_t* bytes) {
  FreeSpaceFunction source = freeSpace.load();
  return source != nullptr ? source(path, bytes) : plat::FreeDiskBytes(path, bytes);
}
ServerSystem SessionSystemWith(int idleLimitMs) {
  ServerSystem system = OnFakeClock(ServerSystem::WithRenderer(kNoRenderer));
  system.jobStore = JobStoreSystem{TestWrite, TestFreeSpace};
  system.sessionIdleMs = idleLimitMs;
  return system;
}

// A job store that begins the server's stop once the job's bytes are written.
RenderServer* stopWhenStored = nullptr;
std::atomic<size_t> bytesUntilStop{0};
size_t WriteThenStop(const void* data, size_t size, std::FILE* file) {
  size_t written = std::fwrite(data, 1, size, file);
  if (stopWhenStored != nullptr && (bytesUntilStop -= written) == 0) stopWhenStored->Shutdown();
  return written;
}

// A connection beside the fixture's own, with its session.
struct Peer {
  int32_t client = plat::kNoSocket;
  int32_t served = plat::kNoSocket;
  ConnectionInfo info;
  std::thread session;
  std::atomic<bool> ended{false};

  ~Peer() {
    if (client != plat::kNoSocket) plat::SocketClose(client);
    if (session.joinable()) session.join();
    if (served != plat::kNoSocket) plat::SocketClose(served);
  }
};

class SessionTest : public ::testing::Test {
 protected:
  explicit SessionTest(int idleLimitMs = kSessionIdleMs) : server_(SessionSystemWith(idleLimitMs)) {}
  void SetUp() override {
    fakeNow = 1000;
    fs::create_directory(network_);
    fs::create_directory(jobs_);
    std::snprintf(paths_.layout.jobsDir, kPathMax, "%s", jobs_.c_str());
    // A launch finds a renderer and starts nothing.
    std::snprintf(paths_.layout.homeDir, kPathMax, "%s", dir_.path().c_str());
    WriteFile(dir_.File("kelvo.exe"), "");
    startResult = 1;
    TCPcomm* comm = wendoCreate(1);
    ASSERT_NE(comm, nullptr);
    server_.TEST_UseComm(comm);
    ASSERT_NE(comm->Init(0), 0);
    server_.TEST_Link().SetManagerAddress(kManager);
    server_.TEST_Settings().limits.ackTimeout = 5.0f;
    listener_ = plat::TcpListen(0);
    ASSERT_NE(listener_, plat::kNoSocket);
  }

  void TearDown() override {
    CloseClient();
    Join();
    peers_.clear();
    if (listener_ != plat::kNoSocket) plat::SocketClose(listener_);
    jobWriter = nullptr;
    freeSpace = nullptr;
  }

  // A connection from the manager's side, accepted as the serve loop would,
  // and its session started.
  void Open(uint32_t address = kManager, const char* hostName = "127.0.0.1") {
    Accept(client_, served_);
    ASSERT_NE(served_, plat::kNoSocket);
    Start(info_, session_, served_, address, hostName);
  }

  // Another connection, beside the one of Open.
  Peer& OpenPeer(uint32_t address = kManager, const char* hostName = "127.0.0.1") {
    peers_.push_back(std::unique_ptr<Peer>(new Peer));
    Peer& peer = *peers_.back();
    Accept(peer.client, peer.served);
    if (peer.served != plat::kNoSocket) {
      Start(peer.info, peer.session, peer.served, address, hostName, &peer.ended);
    }
    return peer;
  }

  void Accept(int32_t& client, int32_t& served) {
    client = plat::TcpConnect(kLoopback, plat::LocalPort(listener_));
    ASSERT_NE(client, plat::kNoSocket);
    ASSERT_EQ(plat::WaitReadable(listener_, nullptr, 10000), plat::kWaitReady);
    uint32_t peer = 0;
    uint16_t peerPort = 0;
    served = plat::TcpAccept(listener_, &peer, &peerPort);
  }

  void Start(ConnectionInfo& info, std::thread& session, int32_t served, uint32_t address,
             const char* hostName, std::atomic<bool>* ended = nullptr) {
    info = ConnectionInfo();
    info.user = &server_.TEST_Sessions();
    info.socket = served;
    info.address = address;
    std::snprintf(info.hostName, sizeof info.hostName, "%s", hostName);
    ConnectionInfo* started = &info;
    session = std::thread([started, ended] {
      SessionServer::SessionThread(started);
      if (ended != nullptr) *ended = true;
    });
    ++opened_;
  }

  void Send(const std::string& bytes) { SendAll(client_, bytes); }

  void CloseClient() {
    if (client_ == plat::kNoSocket) return;
    plat::SocketClose(client_);
    client_ = plat::kNoSocket;
  }

  // Waits for the session to end; the library then closes its socket.
  void Join() {
    if (session_.joinable()) session_.join();
    if (served_ != plat::kNoSocket) plat::SocketClose(served_);
    served_ = plat::kNoSocket;
  }

  // For a session that ends without the manager hanging up. Should it not,
  // the manager hangs up, so that the test fails instead of hanging.
  void AwaitEnd() {
    for (int i = 0; i < 10000 && Count("Exiting TCP Thread") < opened_.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (Count("Exiting TCP Thread") < opened_.load()) {
      ADD_FAILURE() << "the session did not end by itself";
      CloseClient();
    }
    if (session_.joinable()) session_.join();
  }

  // The whole session: the pieces one after another, then the manager hangs
  // up.
  void RunSession(const std::vector<std::string>& pieces) {
    Open();
    for (const std::string& piece : pieces) Send(piece);
    CloseClient();
    Join();
  }


  int Count(const std::string& text) const {
    auto lines = capture_.DebugLines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }

  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::path(temp_), error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  LogCapture capture_;
  TempDir dir_;
  std::string network_ = dir_.path() + "Network" + S;
  std::string jobs_ = dir_.path() + "Jobs" + S;
  std::string temp_ = network_ + "Temp" + S;
  ScopedPaths paths_{network_};
  RenderServer server_;
  int32_t listener_ = plat::kNoSocket;
  int32_t client_ = plat::kNoSocket;
  int32_t served_ = plat::kNoSocket;
  ConnectionInfo info_;
  std::thread session_;
  std::atomic<int> opened_{0};
  std::vector<std::unique_ptr<Peer>> peers_;
};

TEST(SessionCommands, FirstFourBytesPickTheRow) {
  struct Case {
    const char* bytes;
    int length;
    uint16_t code;
  };
  const Case cases[] = {
      {"EXIT", 4, 0},      {"EXIT and more", 13, 0}, {"GLOG", 4, 1},   {"GSCB", 4, 2},
      {"GSTA", 4, 3},      {"NJOB", 4, 4},           {"EXI", 3, 0xFFFF}, {"EXIT", 3, 0xFFFF},
      {"exit", 4, 0xFFFF}, {"JOBN", 4, 0xFFFF},      {"", 0, 0xFFFF},
  };
  RenderServer server;
  for (const Case& c : cases) {
    EXPECT_EQ(SessionServer::TEST_LookupCommand(reinterpret_cast<const uint8_t*>(c.bytes), c.length), c.code)
        << c.bytes << "/" << c.length;
  }
}

TEST_F(SessionTest, StrangerIsRefusedUnreadAndTheKeepAliveStaysAsItWas) {
  // Before: the keep-alive of a manager that went silent, one off, one that
  // watches: none may be revived or restarted by a stranger.
  const KeepAliveState states[] = {kPinging, kKeepAliveOff, kWatching};
  server_.TEST_Link().TEST_RegistrationTimer().state = kRegistering;
  uint32_t base = 0;
  for (KeepAliveState before : states) {
    SCOPED_TRACE(before);
    // Far apart, so that no warning is held back.
    base += 100000;
    fakeNow = base;
    server_.TEST_Link().TEST_KeepAliveTimer().Start();
    server_.TEST_Link().TEST_KeepAliveTimer().state = before;
    fakeNow = base + 20000;
    size_t from = capture_.DebugLines().size();
    Open(0x0A000001, "10.0.0.1");
    Send("EXIT");
    AwaitEnd();
    // Nothing was taken from the connection.
    EXPECT_EQ(ReceiveFor(served_, 4, 10.0f), "EXIT");
    CloseClient();
    Join();
    std::vector<std::string> lines = capture_.DebugLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(from));
    EXPECT_EQ(lines,
              (std::vector<std::string>{"SRV: Entering TCP Thread\n", "SRV: Connection from 10.0.0.1\n",
                                        "SRV: KelvoServer warning:\n",
                                        "SRV: Connection attempt from unknown manager: 10.0.0.1\n",
                                        "SRV: Exiting TCP Thread\n"}));
    EXPECT_EQ(server_.TEST_Link().TEST_RegistrationTimer().state.load(), kRegistering);
    EXPECT_EQ(server_.TEST_Link().TEST_KeepAliveTimer().state.load(), before);
    // The period still counts from before the connection.
    fakeNow = base + 30000;
    EXPECT_EQ(server_.TEST_Link().TEST_KeepAliveTimer().IsTimeout(), 1);
  }
}

TEST_F(SessionTest, StrangerWarningsAreLoggedOncePerSecondWithTheCountLeftOut) {
  ConnectionInfo stranger;
  stranger.user = &server_;
  stranger.address = 0x0A000001;
  std::snprintf(stranger.hostName, sizeof stranger.hostName, "10.0.0.1");
  // A refused connection is traced only with its warning; the count of those
  // held back is a warning of its own, before the next one let through.
  struct Step {
    uint32_t at;  // ms of the fake clock
    int connections;
    int warnings;  // in all, afterwards, counts included
    int traced;  // connections traced in all
    std::string count;  // the latest count's text, if any
  };
  const std::string none;
  const std::string of150 = "Connection attempt from unknown manager: ... and 150 more in the last 1 s\n";
  const std::string of3 = "Connection attempt from unknown manager: ... and 3 more in the last 62 s\n";
  const Step steps[] = {
      {5000, 1, 1, 1, none},   {5000, 140, 1, 1, none}, {5999, 10, 1, 1, none},
      {6000, 1, 3, 2, of150},  {6500, 3, 3, 2, of150},  {68000, 1, 5, 3, of3},
      {70000, 1, 6, 4, of3},   {70500, 1, 6, 4, of3},
      {71400, 1, 8, 5, "Connection attempt from unknown manager: ... and 1 more in the last 2 s\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    fakeNow = step.at;
    for (int i = 0; i < step.connections; ++i) server_.TEST_Sessions().HandleSession(&stranger);
    EXPECT_EQ(Count("SRV: KelvoServer warning:"), step.warnings);
    EXPECT_EQ(Count("SRV: Connection from 10.0.0.1"), step.traced);
    EXPECT_EQ(Count("SRV: Exiting TCP Thread"), step.traced);
    std::vector<std::string> lines = capture_.DebugLines();
    auto count = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
      return line.find("more in the last") != std::string::npos;
    });
    EXPECT_EQ(count == lines.rend() ? none : *count, step.count.empty() ? none : "SRV: " + step.count);
  }
}

TEST_F(SessionTest, UnrecognisedReceivesAreLoggedAndTheSessionGoesOnUntilExit) {
  server_.TEST_Link().TEST_KeepAliveTimer().state = kKeepAliveOff;
  Open();
  const char* junk[] = {"GLOG", "GSTA", "EXI", "NJO", "HELLO"};
  int logged = 0;
  for (const char* bytes : junk) {
    // Past the interval of the throttle on these lines.
    fakeNow += 1000;
    Send(bytes);
    ++logged;
    Until([&] { return Count("Unknown TCP giberish from 127.0.0.1\n") == logged; });
    EXPECT_EQ(server_.TEST_Link().TEST_KeepAliveTimer().state.load(), kInSession) << bytes;
  }
  // What follows the tag does not matter, and the session ends by itself.
  Send("EXIT, and then some");
  AwaitEnd();
  EXPECT_EQ(Count("Received \"End of Connection\" command from 127.0.0.1\n"), 1);
  EXPECT_EQ(Count("TCP end of session"), 0);
  EXPECT_EQ(server_.TEST_Link().TEST_KeepAliveTimer().state.load(), kWatching);
}

TEST_F(SessionTest, PeerThatHangsUpEndsTheSession) {
  RunSession({});
  EXPECT_EQ(Count("SRV: TCP end of session\n"), 1);
  EXPECT_EQ(server_.TEST_Link().TEST_KeepAliveTimer().state.load(), kWatching);
}

TEST_F(SessionTest, ExitConfirmsOnlyAPendingRegistration) {
  struct Case {
    RegistrationState before;
    bool confirms;
  };
  const Case cases[] = {
      {kUnregistered, false}, {kRegistering, true},    {kNotResponding, true},
      {kRegistered, false},   {kRegisterFailed, false}, {kWithdrawn, false},
  };
  server_.TEST_Settings().limits.ackTimeout = 7.5f;
  server_.TEST_Settings().limits.ackRetries = 0x10009;  // the timer keeps the low 16 bits
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    fakeNow = 1000;
    server_.TEST_Link().TEST_RegistrationTimer().Start();
    server_.TEST_Link().TEST_RegistrationTimer().seconds = 180.0f;
    server_.TEST_Link().TEST_RegistrationTimer().retries = -1;
    server_.TEST_Link().TEST_RegistrationTimer().state = c.before;
    server_.TEST_Link().TEST_SetManagerGoingDown(1);
    fakeNow = 50000;
    int reachedBefore = Count("Registered with the manager localhost (127.0.0.1) at port 1708.");
    Open();
    Send("EXIT");
    AwaitEnd();
    Join();
    // Said once, naming the manager, where it was reached.
    EXPECT_EQ(Count("Registered with the manager localhost (127.0.0.1) at port 1708.") - reachedBefore,
              c.confirms ? 1 : 0);
    if (c.confirms) {
      EXPECT_EQ(server_.TEST_Link().TEST_RegistrationTimer().state.load(), kRegistered);
      EXPECT_EQ(server_.TEST_Link().TEST_RegistrationTimer().seconds.load(), 7.5f);
      EXPECT_EQ(server_.TEST_Link().TEST_RegistrationTimer().retries.load(), 9);
      EXPECT_EQ(server_.TEST_Link().ManagerGoingDown(), 0);
      fakeNow = 50000 + 7499;
      EXPECT_EQ(server_.TEST_Link().TEST_RegistrationTimer().IsTimeout(), 0);
    } else {
      EXPECT_EQ(server_.TEST_Link().TEST_RegistrationTimer().state.load(), c.before);
      EXPECT_EQ(server_.TEST_Link().TEST_RegistrationTimer().seconds.load(), 180.0f);
      EXPECT_EQ(server_.TEST_Link().TEST_RegistrationTimer().retries.load(), -1);
      EXPECT_EQ(server_.TEST_Link().ManagerGoingDown(), 1);
      // Not restarted: the period still counts from before the session.
      fakeNow = 1000 + 180000;
      EXPECT_EQ(server_.TEST_Link().TEST_RegistrationTimer().IsTimeout(), 1);
    }
  }
}

TEST_F(SessionTest, ConfigurationBlockGoesOutThenExitConfirms) {
  server_.TEST_Link().TEST_RegistrationTimer().state = kRegistering;
  Open();
  Send("GSCB");
  std::string block = ReceiveFor(client_, 736, 10.0f);
  ASSERT_EQ(block.size(), 736u);
  const auto* at = reinterpret_cast<const uint8_t*>(block.data());
  EXPECT_EQ(ReadU32(at + 0), 32u);
  EXPECT_EQ(ReadU32(at + 68), 148u);
  EXPECT_EQ(ReadU32(at + 68 + 16), 2u);  // platform id
  EXPECT_GE(ReadU32(at + 32 + 20), 1u);  // processors
  // The parts that do not change from one moment to the next are exactly
  // what this machine describes.
  MachineDescription machine;
  DescribeMachine(machine);
  ConfigurationBlock expected;
  EncodeConfigurationBlock(machine, expected);
  EXPECT_EQ(block.substr(32), std::string(reinterpret_cast<char*>(expected.bytes) + 32, 736 - 32));
  EXPECT_STRNE(reinterpret_cast<const char*>(at + 216), "");
  const char* temp = std::getenv("TEMP");
  if (temp == nullptr) temp = std::getenv("TMP");
  EXPECT_STREQ(reinterpret_cast<const char*>(at + 476), temp != nullptr ? temp : "");
  EXPECT_EQ(Count("Sending Configuration Block to 127.0.0.1\n"), 1);

  Send("EXIT");
  AwaitEnd();
  EXPECT_EQ(server_.TEST_Link().TEST_RegistrationTimer().state.load(), kRegistered);
}

TEST_F(SessionTest, PlainJobIsStoredInTempExactlyAndSubmitted) {
  // Sizes around the 32000-byte chunks of the transfer.
  const uint32_t sizes[] = {0, 1, 31999, 32000, 70001};
  server_.TEST_Link().TEST_SetManagerGoingDown(1);
  // The job before was called off while it loaded.
  uint32_t before = 0;
  ASSERT_TRUE(server_.Renderer().AdoptJob(JobHeader{}, "", &before));
  server_.Renderer().OnCalledOff(false);
  ASSERT_TRUE(server_.Renderer().Observe().cancelled);
  for (uint32_t size : sizes) {
    SCOPED_TRACE(size);
    fakeNow += 1000;
    std::string header = JobHeaderBytes("job.scn", size);
    std::string data = Pattern(size, static_cast<int>(size));
    RunSession({header, data});
    std::string path = temp_ + "job.scn";
    EXPECT_TRUE(Holds(path, data));
    EXPECT_EQ(Count("SRV: Submitting " + path + "\n     to Kelvo (" + std::to_string(size) +
                    " bytes)\n"),
              1);
    RendererSnapshot renderer = server_.Renderer().Observe();
    EXPECT_EQ(renderer.state, kRendererLoading);
    EXPECT_FALSE(renderer.cancelled);
    EXPECT_EQ(server_.TEST_Link().ManagerGoingDown(), 0);
    EXPECT_EQ(renderer.frameStartTick, fakeNow.load());
    JobHeader kept;
    char jobPath[kPathMax];
    server_.Renderer().CopyJob(&kept, jobPath);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(kept.bytes), 444), header);
    EXPECT_EQ(jobPath, path);
    // A job's data is never taken for commands.
    EXPECT_EQ(Count("giberish"), 0);
  }
  EXPECT_EQ(Count("Received \"New Job\" command from 127.0.0.1\n"), 5);
}

TEST_F(SessionTest, ArchiveIsStoredAndUnpackedInTempWithItsPathAsOneArgument) {
  // Names that a shell or cmd would act on if the path were not quoted.
  std::string name = kWindows ? "it's a job & (1) ^x.scn" : "it's a $HOME;`id` & *.scn";
  std::string archive = temp_ + name.substr(0, name.size() - 3) + "zip";
  std::string expected;
  if (kWindows) {
    WriteFile(dir_.File("probe.bat"),
              "@echo off\r\necho %~1>args.txt\r\necho %2>>args.txt\r\n"
              "if \"%~3\"==\"\" echo none>>args.txt\r\n");
    // A quoted program at the start of the line must survive cmd's quote rule.
    std::snprintf(server_.TEST_Settings().archiveCommand, kPathMax, "\"%s\"", dir_.File("probe.bat").c_str());
    expected = "-o\n\"" + archive + "\"\nnone\n";
  } else {
    WriteFile(dir_.File("probe.sh"), "printf '%s\\n' \"$#\" \"$1\" \"$2\" > args.txt\n");
    std::snprintf(server_.TEST_Settings().archiveCommand, kPathMax, "sh %s", dir_.File("probe.sh").c_str());
    expected = "2\n-o\n" + archive + "\n";
  }
  char before[kPathMax];
  ASSERT_EQ(plat::CurrentDirectory(before, sizeof before), 1);
  std::string data = Pattern(100);
  RunSession({JobHeaderBytes(name, 12345, 100), data});

  EXPECT_TRUE(Holds(archive, data));
  // Written by the command into its current directory.
  EXPECT_EQ(WithoutCr(ReadFile(temp_ + "args.txt")), expected);
  EXPECT_EQ(Count("SRV: Issuing command: "), 1);
  EXPECT_EQ(Count("SRV: Submitting " + archive + "\n     to Kelvo (100 bytes)\n"), 1);
  char jobPath[kPathMax];
  server_.Renderer().CopyJob(nullptr, jobPath);
  EXPECT_EQ(jobPath, temp_ + name);
  char after[kPathMax];
  ASSERT_EQ(plat::CurrentDirectory(after, sizeof after), 1);
  EXPECT_STREQ(after, before);
  EXPECT_EQ(server_.Renderer().Observe().state, kRendererLoading);
}

TEST_F(SessionTest, JobGoesToTheJobsDirectoryWhenTempCannotBeMade) {
  std::string absent = dir_.path() + "absent" + S;
  paths_.SetNetworkDir(absent);
  RunSession({JobHeaderBytes("job.scn", 3), "abc"});
  EXPECT_EQ(ReadFile(jobs_ + "job.scn"), "abc");
  EXPECT_EQ(Count("SRV: Could not\tcreate " + absent + "Temp.\n"), 1);
  EXPECT_EQ(Count("SRV: Submitting " + jobs_ + "job.scn\n"), 1);
}

TEST_F(SessionTest, TransferThatStopsHalfwayFailsAfterTheTimeoutAndLeavesNothing) {
  server_.TEST_Settings().limits.ackTimeout = 1.0f;
  server_.TEST_Link().TEST_RegistrationTimer().state = kRegistering;
  Open();
  Send(JobHeaderBytes("job.scn", 40000));
  Until([&] { return Count("Received \"New Job\"") == 1; });
  std::string data = Pattern(40000);
  // The first chunk arrives whole, the second never does; what follows
  // later is no command, so the session ends.
  Send(data.substr(0, 32100));
  AwaitEnd();
  Send("EXIT");
  EXPECT_EQ(server_.Renderer().Observe().state, kRendererIdle);
  EXPECT_EQ(server_.TEST_Link().TEST_RegistrationTimer().state.load(), kRegistering);
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(Count("Submitting"), 0);
  EXPECT_EQ(Count("SRV: The data of job.scn (40000 bytes) did not arrive whole.\n"), 1);
}

TEST_F(SessionTest, RefusedJobsDataIsReadAndDroppedNeverTakenForCommands) {
  // The refused job's data holds a job of its own and an EXIT; behind it a
  // command shows that the session kept in step.
  const uint32_t size = 40000;
  struct Case {
    const char* why;
    std::string name;
    uint32_t archiveSize;
    size_t writable;  // bytes the disk takes
    uint64_t free;    // bytes free on it
    std::string logged;
  };
  const uint64_t roomy = kDiskReserve + 10 * size;
  const Case cases[] = {
      {"unsafe name", "a/b.scn", 0, 1 << 20, roomy, "The job file name \"a/b.scn\" is not a plain file name.\n"},
      {"job path too long", std::string(300, 'j'), 0, 1 << 20, roomy, "The job path for "},
      {"archive over its job file", "job.zip", size, 1 << 20, roomy,
       "The archive " + temp_ + "job.zip would overwrite its own job file.\n"},
      {"disk too small", "job.scn", 0, 1 << 20, kDiskReserve + size - 1,
       temp_ + "job.scn (40000 bytes) does not fit on its disk.\n"},
      {"disk full at once", "job.scn", 0, 0, roomy, "Could not write " + temp_ + "job.scn: "},
      {"disk full in the second chunk", "job.scn", 0, 32001, roomy,
       "Could not write " + temp_ + "job.scn: "},
  };
  jobWriter = WriteUntilFull;
  freeSpace = FixedFreeSpace;
  std::string inner = JobHeaderBytes("inner.scn", 4) + "dataEXIT";
  std::string data = inner + Pattern(size - inner.size());
  server_.TEST_Link().TEST_RegistrationTimer().state = kRegistering;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    writableBytes = c.writable;
    freeBytes = c.free;
    int errors = Count("SRV: KelvoServer error:");
    int logged = c.logged.empty() ? 0 : Count(c.logged);
    int giberish = Count("giberish");
    Open();
    Send(JobHeaderBytes(c.name, c.archiveSize != 0 ? 1 : size, c.archiveSize));
    Until([&] { return Count("Received \"New Job\"") == opened_.load(); });
    Send(data.substr(0, 444));
    Send(data.substr(444, 8));
    Send(data.substr(452));
    fakeNow += 1000;  // past the interval of the throttle on unknown commands
    Send("GLOG");
    Until([&] { return Count("giberish") == giberish + 1; });
    CloseClient();
    Join();
    EXPECT_EQ(server_.Renderer().Observe().state, kRendererIdle);
    EXPECT_EQ(server_.TEST_Link().TEST_RegistrationTimer().state.load(), kRegistering);
    EXPECT_EQ(Count("Received \"New Job\""), opened_.load());
    if (!c.logged.empty()) {
      EXPECT_EQ(Count("SRV: KelvoServer error:"), errors + 1);
      EXPECT_EQ(Count(c.logged), logged + 1);
    }
    EXPECT_TRUE(TempFiles().empty());
  }
  EXPECT_EQ(Count("Submitting"), 0);
  EXPECT_EQ(Count("End of Connection"), 0);
}

TEST_F(SessionTest, EarlierJobsFilesAreRemovedWhenANewJobArrives) {
  fs::create_directories(temp_ + "unpacked" + S + "deeper");
  WriteFile(temp_ + "old.scn", "old");
  WriteFile(temp_ + "old.zip", "old");
  WriteFile(temp_ + "~rcv7.part", "cut off by a killed server");
  WriteFile(temp_ + "unpacked" + S + "deeper" + S + "texture.png", "old");
  RunSession({JobHeaderBytes("new.scn", 3), "new"});
  EXPECT_EQ(TempFiles(), std::vector<std::string>{"new.scn"});
  EXPECT_EQ(ReadFile(temp_ + "new.scn"), "new");
}

class SessionIdleTest : public SessionTest {
 protected:
  SessionIdleTest() : SessionTest(1500) {}
};

TEST_F(SessionIdleTest, SilentSessionIsClosedAfterTheIdleLimit) {
  server_.TEST_Link().TEST_KeepAliveTimer().state = kPinging;
  fakeNow = 5000;
  Open();
  // Commands keep it open past the limit.
  for (int i = 1; i <= 4; ++i) {
    fakeNow += 1000;  // past the interval of the throttle on unknown commands
    Send("GLOG");
    Until([&] { return Count("giberish") == i; });
  }
  EXPECT_EQ(server_.TEST_Link().TEST_KeepAliveTimer().state.load(), kInSession);
  EXPECT_EQ(Count("Exiting TCP Thread"), 0);
  // The session looks at the clock at least once a second.
  Until([&] {
    fakeNow += 100;
    return Count("Exiting TCP Thread") == 1;
  });
  Join();
  EXPECT_TRUE(ClosedByPeer(client_, 5.0f));
  EXPECT_EQ(Count("giberish"), 4);
  EXPECT_EQ(Count("SRV: No command from 127.0.0.1 for 2 s: the session was closed.\n"), 1);
  EXPECT_EQ(server_.TEST_Link().TEST_KeepAliveTimer().state.load(), kWatching);
}

TEST_F(SessionTest, BytesThatAreNoCommandDoNotKeepTheSessionOpen) {
  // The default limit, 60 s of the fake clock; one byte every 20 s.
  fakeNow = 5000;
  Open();
  for (int i = 1; i <= 4; ++i) {
    Send("G");
    Until([&] { return Count("giberish") == i; });
    if (i < 4) {
      EXPECT_EQ(Count("Exiting TCP Thread"), 0) << i;
    }
    fakeNow += 20000;
  }
  AwaitEnd();
  Join();
  EXPECT_TRUE(ClosedByPeer(client_, 5.0f));
  EXPECT_EQ(Count("SRV: No command from 127.0.0.1 for 60 s: the session was closed.\n"), 1);
}

TEST_F(SessionTest, PeerThatAsksAndNeverReadsIsClosedOnceNothingMoreGoesOut) {
  server_.TEST_Settings().limits.ackTimeout = 0.5f;
  // The manager's end is the accepted one, so that its small receive window
  // holds from the start; the session's end sends into a small buffer too.
  int32_t listener = plat::TcpListen(0);
  ASSERT_NE(listener, plat::kNoSocket);
  ASSERT_EQ(plat::SetSocketBuffers(listener, 0, 8192), 1);
  served_ = plat::TcpConnect(kLoopback, plat::LocalPort(listener));
  ASSERT_NE(served_, plat::kNoSocket);
  ASSERT_EQ(plat::WaitReadable(listener, nullptr, 10000), plat::kWaitReady);
  uint32_t address = 0;
  uint16_t port = 0;
  client_ = plat::TcpAccept(listener, &address, &port);
  plat::SocketClose(listener);
  ASSERT_NE(client_, plat::kNoSocket);
  ASSERT_EQ(plat::SetSocketBuffers(served_, 8192, 0), 1);
  Start(info_, session_, served_, kManager, "127.0.0.1");
  // One command per receive: the next goes once the last was answered.
  bool closed = false;
  for (int sent = 1; sent <= 10000 && !closed && !HasFailure(); ++sent) {
    Send("GSCB");
    Until([&] {
      return Count("Sending Configuration Block") == sent || Count("Exiting TCP Thread") == 1;
    });
    closed = Count("Exiting TCP Thread") == 1;
  }
  ASSERT_TRUE(closed);
  Join();
  EXPECT_EQ(Count("SRV: The configuration block did not go out to 127.0.0.1 within 1 s: the session "
                  "was closed.\n"),
            1);
  EXPECT_EQ(server_.TEST_Link().TEST_KeepAliveTimer().state.load(), kWatching);
}

TEST_F(SessionTest, SessionsBeyondTheCapAreClosedWhileAJobStillGetsThrough) {
  // Strangers that hold their connections open are refused and count for
  // nothing.
  // Only the first of them is traced, within the throttle's interval.
  for (int i = 0; i < 20; ++i) OpenPeer(0x0A000001, "10.0.0.1").session.join();
  EXPECT_EQ(Count("Exiting TCP Thread"), 1);
  std::vector<Peer*> silent;
  // More end at once, without their peers hanging up; the warning comes
  // once a second, the count of those left out before the next one. Which
  // ones are let in is up to their threads' order.
  for (int i = 0; i < kMaxSessions + 3; ++i) silent.push_back(&OpenPeer());
  Until([&] { return Count("Exiting TCP Thread") == 4; });
  fakeNow += 1000;
  OpenPeer();
  Until([&] { return Count("Exiting TCP Thread") == 5; });
  EXPECT_EQ(Count("SRV: Too many sessions at once: the connection from 127.0.0.1 was closed.\n"),
            2);
  EXPECT_EQ(Count("SRV: Too many sessions at once: ... and 2 more in the last 1 s\n"), 1);
  EXPECT_EQ(server_.TEST_Link().TEST_KeepAliveTimer().state.load(), kInSession);
  // One of the silent ones that were let in goes; a job now gets through.
  auto admitted = [](Peer* peer) { return !peer->ended; };
  Until([&] { return std::count_if(silent.begin(), silent.end(), admitted) == kMaxSessions; });
  auto leaving = std::find_if(silent.begin(), silent.end(), admitted);
  ASSERT_NE(leaving, silent.end());
  plat::SocketClose((*leaving)->client);
  (*leaving)->client = plat::kNoSocket;
  // Its place is free once its thread is on the way out, after the end of
  // its session.
  Until([&] { return Count("Exiting TCP Thread") == 6; });
  RunSession({JobHeaderBytes("job.scn", 5), "scene"});
  EXPECT_EQ(Count("Submitting"), 1);
  EXPECT_EQ(ReadFile(temp_ + "job.scn"), "scene");
  EXPECT_EQ(Count("Too many sessions"), 3);
}

TEST_F(SessionTest, ReceptionHoldsNoLockDuringItsTransferAndTwoAtOnceKeepTheirFiles) {
  const uint32_t size = 70000;
  std::string first = Pattern(size, 1);
  std::string second = Pattern(size, 2);
  Peer& a = OpenPeer();
  Peer& b = OpenPeer();
  SendAll(a.client, JobHeaderBytes("same.scn", size) + first.substr(0, 40000));
  SendAll(b.client, JobHeaderBytes("same.scn", size) + second.substr(0, 40000));
  Until([&] { return Count("Received \"New Job\"") == 2 && TempFiles().size() == 2; });
  // Both are mid-transfer: the datagram side's events still go through at
  // once.
  std::atomic<bool> answered{false};
  std::thread datagramSide([&] {
    server_.Renderer().OnAcknowledged(kAckResult);
    answered = true;
  });
  for (int i = 0; i < 1000 && !answered; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(answered);
  datagramSide.join();
  // Neither is whole yet: the job on hand (none) is as it was.
  EXPECT_EQ(server_.Renderer().Observe().state, kRendererIdle);
  SendAll(a.client, first.substr(40000));
  Until([&] { return Count("Submitting") == 1; });
  EXPECT_TRUE(Holds(temp_ + "same.scn", first));
  SendAll(b.client, second.substr(40000));
  Until([&] { return Count("Submitting") == 2; });
  EXPECT_TRUE(Holds(temp_ + "same.scn", second));
  EXPECT_EQ(TempFiles(), std::vector<std::string>{"same.scn"});
}

// A small disk: its free space is what has not been written to it yet.
std::atomic<uint64_t> diskCapacity{0};
std::atomic<uint64_t> diskWritten{0};
size_t WriteToSmallDisk(const void* data, size_t size, std::FILE* file) {
  size_t done = std::fwrite(data, 1, size, file);
  diskWritten += done;
  return done;
}
int SmallDiskSpace(const char*, uint64_t* bytes) {
  *bytes = diskCapacity.load() - diskWritten.load();
  return 1;
}

TEST_F(SessionTest, JobThatDoesNotFitBesideAReceptionInProgressIsRefused) {
  // Room for one job and the reserve, not for two.
  const uint32_t size = 70000;
  diskCapacity = kDiskReserve + size + size / 2;
  diskWritten = 0;
  jobWriter = WriteToSmallDisk;
  freeSpace = SmallDiskSpace;
  std::string first = Pattern(size, 1);
  Peer& a = OpenPeer();
  SendAll(a.client, JobHeaderBytes("a.scn", size) + first.substr(0, 1000));
  Until([&] { return Count("Received \"New Job\"") == 1 && TempFiles().size() == 1; });
  Peer& b = OpenPeer();
  SendAll(b.client, JobHeaderBytes("b.scn", size) + Pattern(size, 2) + "GLOG");
  Until([&] { return Count("giberish") == 1; });
  EXPECT_EQ(Count("SRV: " + temp_ + "b.scn (70000 bytes) does not fit on its disk.\n"), 1);
  SendAll(a.client, first.substr(1000));
  Until([&] { return Count("Submitting") == 1; });
  EXPECT_TRUE(Holds(temp_ + "a.scn", first));
  EXPECT_EQ(TempFiles(), std::vector<std::string>{"a.scn"});
}

TEST_F(SessionTest, NoJobIsTakenOnceTheShutdownHasBegun) {
  ScopedNet net;
  uint32_t job = 0;
  ASSERT_TRUE(server_.Renderer().AdoptJob(JobHeader{}, "", &job));
  server_.Renderer().TEST_Apply(kCodeKvrd, RendererEndpoint(kManager, 5001));
  server_.Shutdown();
  Open();
  Send(JobHeaderBytes("job.scn", 4) + "data");
  AwaitEnd();
  Join();
  EXPECT_TRUE(ClosedByPeer(client_, 5.0f));
  EXPECT_EQ(Count("SRV: The server is shutting down: the job from 127.0.0.1 was refused.\n"), 1);
  EXPECT_EQ(Count("Received \"New Job\""), 0);
  EXPECT_EQ(server_.Renderer().Observe().state, kRendererReady);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(SessionTest, JobStoredWhileTheShutdownBeginsIsNotTaken) {
  stopWhenStored = &server_;
  bytesUntilStop = 4;
  jobWriter = WriteThenStop;
  Open();
  Send(JobHeaderBytes("job.scn", 4) + "da");
  Until([&] { return Count("Received \"New Job\"") == 1; });
  // The communication object outlives the session, as under the serve loop.
  std::unique_ptr<TCPcomm> kept(server_.TEST_UseComm(nullptr));
  Send("ta");
  AwaitEnd();
  Join();
  stopWhenStored = nullptr;
  kept->Close();
  EXPECT_EQ(Count("SRV: The server is shutting down: the job from 127.0.0.1 was refused.\n"), 1);
  EXPECT_EQ(Count("Submitting"), 0);
  EXPECT_TRUE(TempFiles().empty());
  char jobPath[kPathMax];
  server_.Renderer().CopyJob(nullptr, jobPath);
  EXPECT_STREQ(jobPath, "");
}

TEST_F(SessionTest, JobWithAnUnsafeNameFailsAloudWithoutAFile) {
  struct Case {
    std::string name;
    std::string shown;  // as the log gives it
  };
  const Case cases[] = {
      {"", ""},           {".", "."},           {"..", ".."},           {"...", "..."},
      {"a/b.scn", "a/b.scn"}, {"a\\b.scn", "a\\b.scn"}, {"c:job.scn", "c:job.scn"},
      {"a\"b.scn", "a\"b.scn"}, {"CON", "CON"},       {"nul.scn", "nul.scn"},
      {"Com1.txt", "Com1.txt"}, {"LPT9", "LPT9"},   {"aux .scn", "aux .scn"},
      // A line end in the name must not forge a line of the log.
      {"x/\nSRV: forged", "x/?SRV: forged"},
  };
  uint32_t onHand = 0;
  ASSERT_TRUE(server_.Renderer().AdoptJob(JobHeader{}, "", &onHand));
  server_.Renderer().TEST_Apply(kCodeKvrd, RendererEndpoint(kManager, 5001));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunSession({JobHeaderBytes(c.name, 4), "data"});
    // The job on hand goes on.
    EXPECT_EQ(server_.Renderer().Observe().state, kRendererReady);
    EXPECT_EQ(Count("SRV: The job file name \"" + c.shown + "\" is not a plain file name.\n"), 1);
  }
  EXPECT_EQ(Count("Received \"New Job\""), 14);
  EXPECT_EQ(Count("Submitting"), 0);
  EXPECT_EQ(Count("SRV: KelvoServer error:"), 14);
  EXPECT_EQ(Count("SRV: forged"), 1);
  EXPECT_TRUE(TempFiles().empty());
  char jobPath[kPathMax];
  server_.Renderer().CopyJob(nullptr, jobPath);
  EXPECT_STREQ(jobPath, "");
}

TEST_F(SessionTest, PathsAndCommandsThatWouldNotFitFailBeforeAnythingIsWritten) {
  const int room = kPathMax - 1 - static_cast<int>(temp_.size());  // characters left for a name
  ASSERT_GT(room, 10);
  struct Case {
    std::string name;
    uint32_t archiveSize;
    std::string command;
    std::string error;
  };
  const Case cases[] = {
      {std::string(room + 1, 'j'), 0, "pkunzip", "The job path for "},
      // The job path fits; ".zip" behind a name without a dot does not.
      {std::string(room - 1, 'j'), 10, "pkunzip", "The archive path for "},
      {"job.scn", 10, std::string(kPathMax - 10, 'u'), "The unpack command for "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::snprintf(server_.TEST_Settings().archiveCommand, kPathMax, "%s", c.command.c_str());
    int before = Count(c.error);
    RunSession({JobHeaderBytes(c.name, 10, c.archiveSize), Pattern(10)});
    EXPECT_EQ(Count(c.error), before + 1);
    EXPECT_EQ(server_.Renderer().Observe().state, kRendererIdle);
  }
  EXPECT_EQ(Count("SRV: KelvoServer error:\n"), 3);
  EXPECT_EQ(Count("Issuing command"), 0);
  EXPECT_EQ(Count("Submitting"), 0);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(SessionTest, HeaderInPiecesIsCompletedBeforeTheData) {
  std::string header = JobHeaderBytes("job.scn", 10);
  Open();
  Send(header.substr(0, 200));
  Until([&] { return Count("Received \"New Job\"") == 1; });
  Send(header.substr(200) + "0123456789");
  CloseClient();
  Join();
  EXPECT_EQ(ReadFile(temp_ + "job.scn"), "0123456789");
  JobHeader kept;
  server_.Renderer().CopyJob(&kept, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(kept.bytes), 444), header);
}

TEST_F(SessionTest, HeaderCutShortFailsTheReception) {
  RunSession({JobHeaderBytes("job.scn", 10).substr(0, 200)});
  EXPECT_EQ(Count("Received \"New Job\""), 1);
  EXPECT_EQ(Count("SRV: The header of a job from 127.0.0.1 did not arrive whole.\n"), 1);
  EXPECT_EQ(server_.Renderer().Observe().state, kRendererIdle);
  EXPECT_EQ(Count("Submitting"), 0);
  EXPECT_FALSE(Exists(temp_ + "job.scn"));
}

TEST_F(SessionTest, BytesBehindTheHeaderInOneReceiveAreTheFileThenTheNextCommand) {
  server_.TEST_Link().TEST_RegistrationTimer().state = kRegistering;
  // Header, part of the data and nothing else; the rest follows later.
  Open();
  Send(JobHeaderBytes("first.scn", 100) + Pattern(100).substr(0, 60));
  Until([&] { return Count("Received \"New Job\"") == 1; });
  Send(Pattern(100).substr(60));
  Until([&] { return Count("Submitting") == 1; });
  EXPECT_TRUE(Holds(temp_ + "first.scn", Pattern(100)));
  // Header, the whole file and the next command in one piece: the session
  // ends by that EXIT without the manager hanging up.
  Send(JobHeaderBytes("second.scn", 20) + Pattern(20, 3) + "EXIT");
  AwaitEnd();
  EXPECT_TRUE(Holds(temp_ + "second.scn", Pattern(20, 3)));
  EXPECT_EQ(Count("Submitting"), 2);
  EXPECT_EQ(server_.TEST_Link().TEST_RegistrationTimer().state.load(), kRegistered);
  EXPECT_EQ(Count("giberish"), 0);
}

TEST_F(SessionTest, ReceptionThatFailsLeavesTheJobOnHandAsItWasAndOneThatSucceedsReplacesIt) {
  server_.TEST_Comm()->RegisterErrorHandler(CommErrorHandler);
  server_.TEST_Settings().limits.ackTimeout = 0.5f;
  RunSession({JobHeaderBytes("first.scn", 5), "first"});
  // The renderer reports ready: watched and sent to.
  server_.Renderer().TEST_Apply(kCodeKvrd, RendererEndpoint(kManager, 5001));
  const uint32_t job = server_.Renderer().Observe().job;
  JobHeader firstHeader;
  server_.Renderer().CopyJob(&firstHeader, nullptr);
  jobWriter = WriteUntilFull;
  struct Case {
    const char* why;
    std::string sent;
    bool hangUp;
    size_t writable;  // bytes the disk takes
    std::string logged;
  };
  const Case cases[] = {
      {"closed midway", JobHeaderBytes("second.scn", 1000) + Pattern(10), true, 1 << 20,
       "The connection was closed after 10 of 1000 bytes.\n"},
      {"stalled", JobHeaderBytes("second.scn", 100) + Pattern(3), false, 1 << 20,
       "Receiving data timed out after 3 of 100 bytes.\n"},
      {"same name, closed midway", JobHeaderBytes("first.scn", 100) + Pattern(50), true, 1 << 20,
       "The connection was closed after 50 of 100 bytes.\n"},
      {"header cut short", JobHeaderBytes("second.scn", 10).substr(0, 200), true, 1 << 20,
       "The connection was closed after 200 of 444 bytes.\n"},
      {"refused name", JobHeaderBytes("a/b.scn", 4) + "data", true, 1 << 20,
       "is not a plain file name.\n"},
      {"disk full", JobHeaderBytes("second.scn", 4) + "data", true, 0, "Could not write "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    writableBytes = c.writable;
    Open();
    Send(c.sent);
    if (c.hangUp) CloseClient();
    AwaitEnd();
    CloseClient();
    Join();
    EXPECT_EQ(Count(c.logged), 1);
    EXPECT_EQ(server_.Renderer().Observe().state, kRendererReady);
    EXPECT_EQ(server_.Renderer().Observe().job, job);
    EXPECT_EQ(TempFiles(), std::vector<std::string>{"first.scn"});
    EXPECT_EQ(ReadFile(temp_ + "first.scn"), "first");
    char jobPath[kPathMax];
    server_.Renderer().CopyJob(nullptr, jobPath);
    EXPECT_EQ(jobPath, temp_ + "first.scn");
    JobHeader kept;
    server_.Renderer().CopyJob(&kept, nullptr);
    EXPECT_EQ(std::memcmp(kept.bytes, firstHeader.bytes, kJobHeaderSize), 0);
  }
  EXPECT_EQ(Count("Submitting"), 1);
  jobWriter = nullptr;
  RunSession({JobHeaderBytes("second.scn", 6), "second"});
  EXPECT_EQ(TempFiles(), std::vector<std::string>{"second.scn"});
  EXPECT_EQ(server_.Renderer().Observe().state, kRendererLoading);
  EXPECT_EQ(server_.Renderer().Observe().job, job + 1);
  EXPECT_EQ(Count("SRV: Submitting " + temp_ + "second.scn\n"), 1);
}

TEST_F(SessionTest, JobWhoseRendererCannotStartEndsAsAFailedStart) {
  struct Case {
    const char* what;
    bool programThere;
    int startResult;
    std::string logged;
  };
  const Case cases[] = {
      {"no renderer", false, 1, dir_.File("kelvo.exe") + " not found.\nCould not start render job."},
      {"the system refuses it", true, 0,
       dir_.File("kelvo.exe") + " could not be started.\nCould not start render job."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.programThere) fs::remove(dir_.File("kelvo.exe"));
    startResult = c.startResult;
    int failures = Count("Error starting Kelvo");
    RunSession({JobHeaderBytes("job.scn", 5), "scene"});
    EXPECT_EQ(Count("SRV: " + c.logged), 1);
    // The manager hears of it as of a renderer that failed at its start.
    EXPECT_EQ(Count("SRV: Error starting Kelvo\n"), failures + 1);
    EXPECT_EQ(server_.Renderer().Observe().state, kRendererIdle);
    WriteFile(dir_.File("kelvo.exe"), "");
  }
}

TEST_F(SessionTest, ArchiveCommandThatFailsOrLeavesNoJobFileIsLoggedAndTheJobGoesOn) {
  struct Case {
    const char* script;  // run in Temp
    const char* batch;   // the same for cmd
    std::string failure;  // logged, or empty
    bool jobFileMissing;
  };
  const std::string archive = temp_ + "job.zip";
  const Case cases[] = {
      {": > job.scn; exit 3", "type nul > job.scn\r\nexit /b 3\r\n",
       "The archive command for " + archive + " failed with exit code 3.\n", false},
      {"exit 0", "exit /b 0\r\n", "", true},
      {"exit 4", "exit /b 4\r\n", "The archive command for " + archive + " failed with exit code 4.\n",
       true},
      {": > job.scn", "type nul > job.scn\r\n", "", false},
  };
  std::string probe = dir_.File(kWindows ? "unpack.bat" : "unpack.sh");
  std::snprintf(server_.TEST_Settings().archiveCommand, kPathMax, kWindows ? "\"%s\"" : "sh %s", probe.c_str());
  int submitted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    WriteFile(probe, kWindows ? c.batch : c.script);
    int errors = Count("SRV: KelvoServer error:");
    int missing = Count("SRV: " + temp_ + "job.scn is not there after unpacking " + archive + ".\n");
    RunSession({JobHeaderBytes("job.scn", 1, 4), "arch"});
    if (!c.failure.empty()) {
      EXPECT_EQ(Count("SRV: " + c.failure), 1);
    }
    EXPECT_EQ(Count("SRV: " + temp_ + "job.scn is not there after unpacking " + archive + ".\n"),
              missing + (c.jobFileMissing ? 1 : 0));
    int expected = (c.failure.empty() ? 0 : 1) + (c.jobFileMissing ? 1 : 0);
    EXPECT_EQ(Count("SRV: KelvoServer error:"), errors + expected);
    EXPECT_EQ(Count("Submitting"), ++submitted);
    EXPECT_EQ(server_.Renderer().Observe().state, kRendererLoading);
  }
}

// The archive command of the job on hand hangs: it writes the ids of its
// shell and of a child (Linux), then waits.
class HungArchiveTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    if (kWindows) {
      WriteFile(dir_.File("hang.bat"), "echo up> \"" + dir_.File("shell.pid") +
                                           "\"\r\nping -n 60 127.0.0.1 > nul\r\n");
      std::snprintf(server_.TEST_Settings().archiveCommand, kPathMax, "\"%s\"", dir_.File("hang.bat").c_str());
    } else {
      WriteFile(dir_.File("hang.sh"), "sleep 30 & echo $! > '" + dir_.File("child.pid") +
                                          "'\necho $$ > '" + dir_.File("shell.pid") + "'\nwait\n");
      std::snprintf(server_.TEST_Settings().archiveCommand, kPathMax, "sh %s", dir_.File("hang.sh").c_str());
    }
  }

  Peer& StartHungJob() {
    Peer& peer = OpenPeer();
    SendAll(peer.client, JobHeaderBytes("hung.scn", 1, 4) + "arch");
    Until([&] { return Exists(dir_.File("shell.pid")) && !ReadFile(dir_.File("shell.pid")).empty(); });
    return peer;
  }

  void ExpectCommandGone() {
    // The end of the tree on Windows is the shell tests' (its Job Object).
    if (kWindows) return;
    for (const char* file : {"shell.pid", "child.pid"}) {
      uint32_t pid = static_cast<uint32_t>(std::stoul(ReadFile(dir_.File(file))));
      plat::ProcessRecord record = plat::OpenProcessRecord(pid);
      bool gone = false;
      for (int i = 0; i < 2000 && !gone; ++i) {
        gone = record.process == 0 || !plat::ProcessStillActive(record);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(gone) << file;
      plat::CloseProcess(record);
    }
  }

  std::string archive_ = temp_ + "hung.zip";
};

TEST_F(HungArchiveTest, CancelOfTheJobEndsItsCommandAndTheJobWithoutARenderer) {
  StartHungJob();
  EXPECT_EQ(server_.Renderer().Observe().state, kRendererLoading);
  // The manager's CANC or ENDJ while the job is loading.
  server_.Renderer().OnCalledOff(false);
  // The job ends once the renderer's side is reset; its files go right after
  // that change, before the manager hears the node is idle.
  Until([&] {
    return Count("SRV: The archive command for " + archive_ +
                 " was ended: the manager cancelled the job.\n") == 1 &&
           server_.Renderer().Observe().state == kRendererIdle && TempFiles().empty();
  });
  ExpectCommandGone();
  EXPECT_EQ(TempFiles(), std::vector<std::string>{});
  EXPECT_EQ(server_.Renderer().Observe().state, kRendererIdle);
  EXPECT_EQ(Count("Submitting"), 0);
  EXPECT_EQ(Count("Launching"), 0);
}

TEST_F(HungArchiveTest, LaterJobEndsTheCommandBeforeItsSweepAndTakesOver) {
  StartHungJob();
  Peer& later = OpenPeer();
  SendAll(later.client, JobHeaderBytes("later.scn", 5) + "later");
  Until([&] { return Count("Submitting") == 1; });
  EXPECT_EQ(Count("SRV: The archive command for " + archive_ + " was ended: a later job replaces it.\n"),
            1);
  ExpectCommandGone();
  EXPECT_EQ(Count("SRV: Submitting " + temp_ + "later.scn\n"), 1);
  EXPECT_EQ(TempFiles(), std::vector<std::string>{"later.scn"});
  EXPECT_EQ(server_.Renderer().Observe().state, kRendererLoading);
}

// The loading time-out counts from the job's arrival: a command still
// running when it passes is ended, and the job ends as a failed start.
TEST_F(HungArchiveTest, CommandStillRunningAtTheLoadingTimeOutEndsAsAFailedStart) {
  server_.TEST_Settings().limits.loadTimeout = 30;
  StartHungJob();
  fakeNow += 30 * 1000;
  // Not yet: the time-out is not past.
  EXPECT_EQ(Count("did not end within"), 0);
  EXPECT_EQ(server_.Renderer().Observe().state, kRendererLoading);
  fakeNow += 1000 + 1;
  // What the job's end leaves to do (the report, its trace) follows the
  // change of state.
  Until([&] {
    return Count("SRV: The archive command for " + archive_ +
                 " did not end within 30 s: it was ended.\n") == 1 &&
           server_.Renderer().Observe().state == kRendererIdle &&
           Count("SRV: Error starting Kelvo\n") == 1;
  });
  ExpectCommandGone();
  EXPECT_EQ(Count("Submitting"), 0);
  EXPECT_EQ(Count("Launching"), 0);
}

}  // namespace
