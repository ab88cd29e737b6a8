// The session's input, its run and its check; see session_check.h.
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "comm/comm.h"
#include "env/paths.h"
#include "fuzz_support.h"
#include "env/log.h"
#include "link/config_block.h"
#include "job_model.h"
#include "session_check.h"
#include "platform/process.h"
#include "platform/platform.h"
#include "platform/shell.h"
#include "server/render_server.h"

namespace {

using fuzz::Bytes;

constexpr uint32_t kManagerAddress = 0xC000020A;
constexpr size_t kStreamMax = 256 * 1024;
constexpr size_t kChunksMax = 400;
constexpr size_t kConfigurationBlockBytes = 736;

const char* const kCommandTags[] = {"EXIT", "GLOG", "GSCB", "GSTA", "NJOB", "njob", "NJO"};
const char* const kNames[] = {"job.scn", "scene.zip", ".zip", "CON", "com1.scn", "a.b.c",
                              "..", "x", "nodot", "it's.scn", "$(x).scn", "a b.scn",
                              "-rf.scn", "\xe9t\xe9.scn", ".scn", "job.ZIP"};
const char* const kOptions[] = {"-o", "-o -qq", ""};
const uint16_t kRegistrationStates[] = {kUnregistered,  kRegistering,    kNotResponding,
                                        kRegistered,    kRegisterFailed, kWithdrawn};
const uint16_t kKeepAliveStates[] = {kWatching, kPinging, kKeepAliveOff, kInSession};

// The archive command's shell: one that stays and sources each command
// line from a file, instead of one started or forked anew, each of which
// costs more than the rest of an archive job. Sourced, the line is parsed as
// "sh -c" parses it, behind a change to the server's current directory,
// with the same standard streams, search path and exit code. The shell's
// state that a command could leave behind is no matter: a command line
// whose quoting held only calls the report's function, and one that did not
// shows in what that reports. What the platform's own start and wait add
// (the command's tree, its record, the poll for abandon) is no matter of the
// session's bytes, and no session here is abandoned.
class ArchiveShell {
 public:
  void Start(const std::string& directory) {
    commandFile_ = directory + "command";
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fuzz::Fail("no pipes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A line break runs the command; the answer is its exit code.
    char shell[] = "/bin/sh", dashC[] = "-c";
    char loop[] = "while read -r _; do . \"$0\" </dev/null; echo $? >&3; done";
    char* argv[] = {shell, dashC, loop, const_cast<char*>(commandFile_.c_str()), nullptr};
    pid_t pid = 0;
    int error = posix_spawn(&pid, shell, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) fuzz::Fail("the shell does not start");
    close(in[0]);
    close(out[1]);
    requests_ = in[1];
    answers_ = out[0];
  }

  plat::ShellRun Run(const char* commandLine) {
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr) return {plat::ShellEnd::kNotStarted, -1};
    // The command line starts a line of its own, as it does for "sh -c".
    fuzz::WriteWholeFile(commandFile_, "cd -- " + fuzz::ShellQuoted(here) + " || return 126\n" +
                                           commandLine);
    // libFuzzer's timer for slow inputs interrupts a wait now and then.
    ssize_t n;
    while ((n = write(requests_, "\n", 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) fuzz::Fail("the shell took no command");
    std::string answer;
    for (char c = 0; c != '\n'; answer += c) {
      while ((n = read(answers_, &c, 1)) < 0 && errno == EINTR) {
      }
      // A shell that has gone ran something its command line did not say.
      if (n != 1) fuzz::Fail("the archive shell has gone");
    }
    return {plat::ShellEnd::kExited, std::atoi(answer.c_str())};
  }

 private:
  std::string commandFile_;
  int requests_ = -1, answers_ = -1;
};
ArchiveShell archiveShell;

struct Scratch {
  std::string root, home, network, temp, script, command, report, log;
  ServerPaths layout{};
  fuzz::TreeWatch outside;
};
Scratch scratch;

// The machine as it was at the start: its system reads cost more than the
// rest of a session, and no byte of a session reaches them.
MachineDescription machine;
void DescribeMachineOnce(MachineDescription& out) { out = machine; }

// Looked up once, for the same reason.
char userName[256];
int UserNameOnce(char* out, unsigned size) {
  size_t length = std::strlen(userName);
  if (length >= size) return 0;
  std::memcpy(out, userName, length + 1);
  return 1;
}

std::vector<std::string> launched;
int RecordLaunch(const char* commandLine, const char*, plat::ProcessRecord& record) {
  launched.push_back(commandLine);
  record = plat::ProcessRecord{};
  return 1;
}

void SetUpScratch() {
  scratch.root = fuzz::ScratchDirectory("sessions");
  scratch.home = scratch.root + "node/";
  scratch.network = scratch.home + "Network/";
  scratch.temp = scratch.network + "Temp/";
  scratch.script = scratch.root + "unpack";
  scratch.report = scratch.root + "unpack.out";
  scratch.log = scratch.network + "Server.log";
  for (const char* dir : {"Servers/", "Jobs/", "Temp/"}) fuzz::MakeDirectories(scratch.network + dir);
  fuzz::MakeDirectories(scratch.root + "cwd");
  fuzz::WriteWholeFile(scratch.home + "kelvo.exe", "");
  // Builtins only: the search path is empty, so that nothing a name could
  // smuggle into the command line finds a program to run. A function that
  // the command reads in, not a script of its own: the shell that the server
  // starts is then the only process of an archive job.
  fuzz::WriteWholeFile(scratch.script,
                       "u() { { printf '%s\\000' \"$PWD\"; for a in \"$@\"; do "
                       "printf '%s\\000' \"$a\"; done; } >> '" + scratch.report + "'; }\n");
  scratch.command = ". " + scratch.script + "; u";
  std::snprintf(scratch.layout.homeDir, kPathMax, "%s", scratch.home.c_str());
  std::snprintf(scratch.layout.networkDir, kPathMax, "%s", scratch.network.c_str());
  std::snprintf(scratch.layout.serversDir, kPathMax, "%sServers/", scratch.network.c_str());
  std::snprintf(scratch.layout.jobsDir, kPathMax, "%sJobs/", scratch.network.c_str());
  paths = &scratch.layout;
  setenv("PATH", "", 1);
  if (chdir((scratch.root + "cwd").c_str()) != 0) fuzz::Fail("cannot enter the scratch directory");
  archiveShell.Start(fuzz::ScratchDirectory("shell"));
  scratch.outside.Start(
      scratch.root, {scratch.temp.substr(0, scratch.temp.size() - 1), scratch.report, scratch.log});
}

// What an input left: the job folder's files (the folder stays: a remove
// and a make cost more than the rest of a short session) and the archive
// command's report. Removed as the input ends: what outlives an input sets
// off libFuzzer's search for a leak.
struct Leftovers {
  std::vector<std::string> jobFiles;
  bool report = false;
};
bool logWritten = false;

void ClearJobFiles(const Leftovers& leftovers) {
  for (const std::string& name : leftovers.jobFiles) fuzz::RemoveTree(scratch.temp + name);
  if (leftovers.report) std::remove(scratch.report.c_str());
  if (logWritten) std::remove(scratch.log.c_str());
}

// The chunks of the stream, each released once the one before is read.
class ChunkBuilder {
 public:
  explicit ChunkBuilder(fuzz::Chunks& chunks) : chunks_(chunks) { chunks_.Clear(); }
  void Add(const Bytes& bytes, size_t piece) {
    if (piece == 0) piece = bytes.size();
    // A long transfer is not cut finer than the chunk budget allows.
    piece = std::max(piece, bytes.size() / 48 + 1);
    for (size_t at = 0; at < bytes.size() && Room(); at += piece) {
      size_t n = std::min(piece, bytes.size() - at);
      n = std::min(n, kStreamMax - chunks_.Total());
      std::memcpy(chunks_.Add(n), bytes.data() + at, n);
    }
  }
  // size bytes of seed + 7i, written straight into the chunks: a job's data
  // is most of a stream.
  void AddPattern(size_t size, uint8_t seed, size_t piece) {
    if (piece == 0) piece = size;
    piece = std::max(piece, size / 48 + 1);
    // seed + 7i repeats every 256 bytes: copied, not counted byte by byte.
    uint8_t period[512];
    for (size_t i = 0; i < sizeof period; ++i) period[i] = static_cast<uint8_t>(seed + i * 7);
    for (size_t at = 0; at < size && Room(); at += piece) {
      size_t n = std::min(piece, size - at);
      n = std::min(n, kStreamMax - chunks_.Total());
      uint8_t* chunk = chunks_.Add(n);
      for (size_t done = 0; done < n;) {
        size_t phase = (at + done) % 256;
        size_t step = std::min<size_t>(256, n - done);
        std::memcpy(chunk + done, period + phase, step);
        done += step;
      }
    }
  }
  bool Room() const { return chunks_.Total() < kStreamMax && chunks_.Count() < kChunksMax; }

 private:
  fuzz::Chunks& chunks_;
};

void PutWord(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::string JobName(fuzz::Input& input) {
  switch (input.Choose(4)) {
    case 0:
      return input.Text(40);
    case 1:
      return kNames[input.Choose(sizeof kNames / sizeof kNames[0])];
    case 2:
      return std::string(180 + input.Byte(), 'n') + ".scn";
    default:
      return input.Text(40) + ".zip";
  }
}

Bytes JobHeader(fuzz::Input& input) {
  Bytes header(444, 0);
  std::memcpy(header.data(), "NJOB", 4);
  for (size_t at = 12; at < 28; at += 4) PutWord(header, at, input.U32());
  std::string name = JobName(input);
  std::memcpy(header.data() + 36, name.data(), std::min<size_t>(name.size(), 343));
  uint8_t sizes = input.Byte();
  uint32_t size = sizes & 4 ? input.U32() : input.U16() % 70000u;
  if (sizes & 1) {
    PutWord(header, 380, size != 0 ? size : 1);
  } else {
    PutWord(header, 32, size);
  }
  return header;
}

// Into chunks, which are cleared first.
void ReadChunks(fuzz::Input& input, fuzz::Chunks& chunks) {
  ChunkBuilder builder(chunks);
  while (!input.Empty() && builder.Room()) {
    switch (input.Choose(4)) {
      case 0:
        builder.Add(input.Bytes(input.Byte()), 0);
        break;
      case 1: {
        const char* tag = kCommandTags[input.Choose(sizeof kCommandTags / sizeof kCommandTags[0])];
        Bytes command(tag, tag + std::strlen(tag));
        Bytes extra = input.Bytes(input.Choose(8));
        command.insert(command.end(), extra.begin(), extra.end());
        builder.Add(command, 0);
        break;
      }
      case 2: {
        Bytes header = JobHeader(input);
        Bytes extra = input.Bytes(input.Choose(8));
        header.insert(header.end(), extra.begin(), extra.end());
        builder.Add(header, input.Byte());
        break;
      }
      default: {
        size_t size = input.U16() % 70000u;
        uint8_t seed = input.Byte();
        builder.AddPattern(size, seed, input.U16());
        break;
      }
    }
  }
}

std::vector<std::string> ReportedArguments(Leftovers& leftovers) {
  std::string text = fuzz::ReadWholeFile(scratch.report);
  leftovers.report = !text.empty();
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    words.push_back(text.substr(start, end - start));
  }
  return words;
}

struct Observed {
  std::vector<std::string> launches, unpackArgs;
  size_t answerBytes = 0;
  uint16_t registration = 0, renderer = 0, keepAlive = 0;
  std::map<std::string, std::string> tempFiles;  // name, then bytes
};

bool SameUnpackArgs(const std::vector<std::string>& predicted,
                    const std::vector<std::string>& seen, const std::string& jobPath) {
  if (predicted.size() != seen.size()) return false;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (predicted[i].empty()) {
      // A name of the server's own: in the job's folder, not the job file.
      if (seen[i].compare(0, scratch.temp.size(), scratch.temp) != 0 ||
          fuzz::SameFileOnWindows(seen[i], jobPath) ||
          seen[i].find('/', scratch.temp.size()) != std::string::npos) {
        return false;
      }
    } else if (predicted[i] != seen[i]) {
      return false;
    }
  }
  return true;
}

// Empty when the server did what the model says; else the first difference.
std::string Compare(const fuzz::SessionOutcome& model, const Observed& seen,
                    uint16_t registrationBefore, bool strict) {
  if (model.launches != seen.launches) return "renderer launches differ";
  if (!SameUnpackArgs(model.unpackArgs, seen.unpackArgs, model.lastStored.jobPath)) {
    return "archive command arguments differ";
  }
  if (seen.answerBytes != kConfigurationBlockBytes * static_cast<size_t>(model.configurationBlocks)) {
    return "configuration block bytes " + std::to_string(seen.answerBytes) + " for " +
           std::to_string(model.configurationBlocks) + " requests";
  }
  uint16_t registration = model.registered ? static_cast<uint16_t>(kRegistered) : registrationBefore;
  if (seen.registration != registration) return "registration state differs";
  // A job that fails leaves the one on hand as it was; before the
  // hardening it left the node idle.
  if (model.anyJob) {
    bool loading = strict ? model.anyJobStored : model.lastJobStored;
    uint16_t renderer = loading ? kRendererLoading : kRendererIdle;
    if (seen.renderer != renderer) return "renderer state differs";
  }
  // Only the last stored job's files stay; before the hardening, earlier
  // jobs' files and cut transfers may stay beside them, and a job that
  // failed may have swept them.
  using Files = fuzz::SessionOutcome::Files;
  Files files = strict ? (model.anyJobStored ? Files::kStay : Files::kGone) : model.storedFiles;
  bool none = seen.tempFiles.empty();
  if (files == Files::kMayStay && (none || !strict)) return "";
  if (files == Files::kGone) {
    if (!strict || none) return "";
    return "job folder holds " + seen.tempFiles.begin()->first + " of no stored job";
  }
  if (strict && seen.tempFiles.size() != 1) return "job folder holds other files than the last job's";
  const std::string& path = model.lastStored.path;
  auto stored = seen.tempFiles.end();
  for (auto it = seen.tempFiles.begin(); it != seen.tempFiles.end(); ++it) {
    std::string at = scratch.temp + it->first;
    if (path.empty() ? !fuzz::SameFileOnWindows(at, model.lastStored.jobPath) : at == path) {
      stored = it;
    }
  }
  if (stored == seen.tempFiles.end()) return "the last job is not where the model says";
  const std::string data(model.lastStored.data.begin(), model.lastStored.data.end());
  return stored->second == data ? "" : "stored job bytes differ";
}

void CheckSession(const fuzz::Chunks& chunks, const Observed& seen, bool stranger,
                  const char* options, uint16_t registrationBefore, uint16_t keepAliveBefore) {
  const bool strict = fuzz::Strict(fuzz::Hardening::kSessions);
  // A refused connection is not read, and a strict server leaves the
  // keep-alive as it was.
  uint16_t keepAlive = stranger && strict ? keepAliveBefore : static_cast<uint16_t>(kWatching);
  if (seen.keepAlive != keepAlive) fuzz::Fail("keep-alive state %u after the session", seen.keepAlive);
  fuzz::SessionSetup setup;
  setup.tempDir = scratch.temp;
  setup.rendererPath = scratch.home + "kelvo.exe";
  setup.archiveCommand = scratch.command;
  setup.archiveOptions = options;
  setup.confirmable = registrationBefore == kRegistering || registrationBefore == kNotResponding;
  const fuzz::Chunks none(0, 0);
  const fuzz::Chunks& read = stranger ? none : chunks;

  std::vector<fuzz::ModelChoices> allowed;
  if (strict) {
    for (fuzz::RefusedJob refused : {fuzz::RefusedJob::kDrained, fuzz::RefusedJob::kClosed}) {
      for (fuzz::OwnArchiveName own :
           {fuzz::OwnArchiveName::kRefused, fuzz::OwnArchiveName::kStoredAside}) {
        allowed.push_back({refused, own});
      }
    }
  } else {
    allowed.push_back({fuzz::RefusedJob::kParsedOn, fuzz::OwnArchiveName::kOverwrites});
  }
  std::string first;
  for (const fuzz::ModelChoices& choices : allowed) {
    std::string difference =
        Compare(fuzz::PredictSession(read, setup, choices), seen, registrationBefore, strict);
    if (difference.empty()) return;
    if (first.empty()) first = difference;
  }
  fuzz::Fail("the session did not go as the model says: %s", first.c_str());
}

}  // namespace

namespace fuzz {

void SetUpSessions(bool logFile) {
  QuietLog();
  SetLogFileWrites(logFile);
  logWritten = logFile;
  DescribeMachine(machine);
  if (!plat::CurrentUserName(userName, sizeof userName)) Fail("no user name");
  SetUpScratch();
}

void RunSession(const uint8_t* data, size_t size, SessionTransport& transport) {
  Input input(data, size);
  uint8_t flags = input.Byte();
  bool stranger = flags & 1;
  const char* options = kOptions[(flags >> 1) % 3];
  uint16_t registrationBefore = kRegistrationStates[input.Choose(6)];
  uint16_t keepAliveBefore = kKeepAliveStates[input.Choose(4)];
  static fuzz::Chunks chunks(kStreamMax, kChunksMax);
  ReadChunks(input, chunks);

  launched.clear();
  Observed seen;
  Leftovers leftovers;
  {
    ServerSystem system = ServerSystem::WithRenderer(
        RendererSystem{transport.Clock(), plat::SleepMs, RecordLaunch, UserNameOnce,
                       plat::SetProcessPriority, plat::UdpPortOwner});
    system.clock = transport.Clock();
    system.describeMachine = DescribeMachineOnce;
    RenderServer server(system);
    std::snprintf(server.TEST_Settings().archiveCommand, kPathMax, "%s", scratch.command.c_str());
    std::snprintf(server.TEST_Settings().archiveOptions, kPathMax, "%s", options);
    server.TEST_Link().SetManagerAddress(kManagerAddress);
    server.TEST_Settings().limits.ackTimeout = 5.0f;
    server.TEST_Link().TEST_RegistrationTimer().state = registrationBefore;
    server.TEST_Link().TEST_KeepAliveTimer().state = keepAliveBefore;
    ConnectionInfo info;
    info.user = &server;
    info.address = stranger ? 0xC6336407u : kManagerAddress;
    std::snprintf(info.hostName, sizeof info.hostName, "%s", "manager.farm");
    server.TEST_UseComm(transport.Open(chunks, info));
    if (server.TEST_Comm() == nullptr) Fail("no communication object");

    server.TEST_Sessions().HandleSession(&info);
    size_t answers = transport.End();

    std::string outside = scratch.outside.Changes();
    if (!outside.empty()) Fail("outside the job folder: %s", outside.c_str());

    // Moved out, not copied: what an input allocates is freed within it, so
    // that libFuzzer does not rerun every input to look for a leak.
    seen.launches.swap(launched);
    seen.unpackArgs = ReportedArguments(leftovers);
    seen.answerBytes = answers;
    seen.registration = server.TEST_Link().TEST_RegistrationTimer().state;
    seen.renderer = server.Renderer().Observe().state;
    seen.keepAlive = server.TEST_Link().TEST_KeepAliveTimer().state;
    leftovers.jobFiles = ListDirectory(scratch.temp);
    for (const std::string& name : leftovers.jobFiles) {
      seen.tempFiles[name] = ReadWholeFile(scratch.temp + name);
    }
    // The server's shutdown would withdraw from the manager and delete the
    // job's files; neither belongs to the session.
    server.TEST_Link().TEST_KeepAliveTimer().state = kKeepAliveOff;
  }
  transport.Close();
  CheckSession(chunks, seen, stranger, options, registrationBefore, keepAliveBefore);
  ClearJobFiles(leftovers);
}

}  // namespace fuzz

// Functions of the core put in place at link time (--wrap, see
// CMakeLists.txt) for both session targets. Sleeps last microseconds instead
// of milliseconds: no poll of a session waits for the clock.
extern "C" {
void __wrap__ZN4plat7SleepMsEj(unsigned milliseconds) { usleep(milliseconds); }
}


extern "C" plat::ShellRun __wrap__ZN4plat21RunShellCommandUnlessEPKcRKSt8functionIFbvEE(
    const char* commandLine, const std::function<bool()>&) {
  return archiveShell.Run(commandLine);
}

// A session frees a few megabytes at most: a quarantine of 32 MiB still
// holds all that one input freed, where the default 256 MiB keeps recycling
// memory that has long left the cache. ASAN_OPTIONS still overrides it.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }
