#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "env/log.h"
#include "env/metrics.h"
#include "link/config_block.h"
#include "env/job_paths.h"
#include "link/job_store.h"
#include "comm/packet.h"
#include "link/session_server.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/shell.h"

// What a job header announces, and where the job's files go.
struct JobPlan {
  char name[kJobFileNameSize + 1];
  bool archived;
  uint32_t size;  // bytes that follow the header
  char jobPath[kPathMax];
  char archivePath[kPathMax];
  char directory[kPathMax];
  char commandLine[kPathMax];

  const char* Target() const { return archived ? archivePath : jobPath; }
};

namespace {

constexpr int kReceiveBufferSize = 512;
constexpr uint32_t kTransferChunk = 32000;
constexpr uint16_t kNoCommand = 0xFFFF;
constexpr int kSessionIdle = -3;
constexpr uint32_t kIdleCheckMs = 1000;

enum SessionCommand : uint16_t {
  kCommandExit = 0,
  kCommandGlog = 1,
  kCommandGscb = 2,
  kCommandGsta = 3,
  kCommandNjob = 4,
};

struct CommandRow {
  char tag[5];
  uint16_t code;
};
constexpr CommandRow kSessionCommands[] = {
    {"EXIT", kCommandExit}, {"GLOG", kCommandGlog}, {"GSCB", kCommandGscb},
    {"GSTA", kCommandGsta}, {"NJOB", kCommandNjob},
};

// 0 when the block did not go out within seconds: a peer that asks and never
// reads would otherwise hold the session in a send for good.
int SendConfigurationBlock(TCPcomm* link, ConnectionInfo* info, float seconds,
                           MachineDescriber describe) {
  LogDebug("Sending Configuration Block to %s\n", info->hostName);
  MachineDescription machine;
  describe(machine);
  ConfigurationBlock block;
  EncodeConfigurationBlock(machine, block);
  int sent = link != nullptr ? link->SendAll(info, block.bytes, kConfigurationBlockSize, seconds)
                             : TCPcomm::SendAllToSocket(info, block.bytes, kConfigurationBlockSize, seconds);
  if (!sent) {
    int waitMs = static_cast<int>(seconds * 1000.0f);
    LogEvent(kEventWarning, "The configuration block did not go out to %s within %d s: the session was closed.",
             info->hostName, (waitMs + 500) / 1000);
    return 0;
  }
  return 1;
}

// One command's receive: its byte count, 0 when the peer closed, below 0 on
// an error, or kSessionIdle once the idle limit has passed since the last
// command (at idleSince, timer clock). The clock is looked at again at least
// once a second, since it may be a test's.
int ReceiveCommand(TCPcomm* link, ConnectionInfo* info, uint8_t* buffer, uint32_t idleSince,
                   const SessionSystem& system) {
  for (;;) {
    // Unsigned difference: a wrap of the tick counter does no harm.
    uint32_t idle = system.clock() - idleSince;
    uint32_t limit = static_cast<uint32_t>(system.idleLimitMs);
    if (idle >= limit) return kSessionIdle;
    uint32_t left = limit - idle;
    int waitMs = static_cast<int>(left < kIdleCheckMs ? left : kIdleCheckMs);
    int count = link != nullptr ? link->ReceiveSome(info, buffer, kReceiveBufferSize, waitMs)
                                : TCPcomm::ReceiveSomeFromSocket(info, buffer, kReceiveBufferSize, waitMs);
    if (count != TCPcomm::kNothingYet) return count;
  }
}

// The directory that holds path: cut before its last separator, a root
// keeping its own ("C:" alone would name the drive's current directory).
void DirectoryOf(const char* path, char* out) {
  std::snprintf(out, kPathMax, "%s", path);
  char* last = std::strrchr(out, plat::kPathSeparator);
  if (last == nullptr) {
    out[0] = 0;
  } else if (last == out || last[-1] == ':') {
    last[1] = 0;
  } else {
    last[0] = 0;
  }
}

void ReadAnnouncement(const uint8_t* header, JobPlan& plan) {
  std::memcpy(plan.name, header + kJobFileNameOffset, kJobFileNameSize);
  plan.name[kJobFileNameSize] = 0;
  uint32_t archiveSize = ReadU32(header + kJobArchiveSizeOffset);
  plan.archived = archiveSize != 0;
  plan.size = plan.archived ? archiveSize : ReadU32(header + kJobFileSizeOffset);
  plan.jobPath[0] = plan.archivePath[0] = plan.directory[0] = plan.commandLine[0] = 0;
}

// A name as the log may show it: a control character could forge lines.
void PrintableName(const char* name, char* out, size_t size) {
  size_t i = 0;
  for (; name[i] != 0 && i + 1 < size; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    out[i] = c < 0x20 || c == 0x7F ? '?' : name[i];
  }
  out[i] = 0;
}

bool RefuseJob(metrics::Registry& metrics, metrics::Counter counted, const char* format,
               const char* subject) {
  metrics.Count(counted);
  char reason[kLogTextMax + 1];
  std::snprintf(reason, sizeof reason, format, subject);
  LogEvent(kEventError, "%s\nCould not receive render job.", reason);
  return false;
}

// The archive path, the unpack command line and the working directory of an
// archive job; false (with the reason logged) when one of them cannot be.
bool PlanArchive(metrics::Registry& metrics, JobPlan& plan, const char* command,
                 const char* options) {
  if (!MakeArchivePath(plan.jobPath, plan.archivePath)) {
    return RefuseJob(metrics, metrics::kJobsRefusedPathTooLong, "The archive path for %s is too long.", plan.name);
  }
  if (ArchiveIsJobFile(plan.jobPath)) {
    return RefuseJob(metrics, metrics::kJobsRefusedArchiveOnJobFile, "The archive %s would overwrite its own job file.", plan.archivePath);
  }
  char quoted[4 * kPathMax];
  if (!plat::QuoteShellArgument(plan.archivePath, quoted, sizeof quoted)) {
    return RefuseJob(metrics, metrics::kJobsRefusedPathTooLong, "%s cannot be passed to the archive command.", plan.archivePath);
  }
  int n = std::snprintf(plan.commandLine, sizeof plan.commandLine, "%s %s %s", command, options,
                        quoted);
  if (n < 0 || n >= kPathMax) {
    return RefuseJob(metrics, metrics::kJobsRefusedPathTooLong, "The unpack command for %s is too long.", plan.archivePath);
  }
  return true;
}

// Every path and the command line are settled, and room on the disk is
// claimed for the job, before anything is written: none of them may be cut
// to fit.
bool SettlePlan(metrics::Registry& metrics, JobPlan& plan, const Settings& settings,
                JobStore& store) {
  if (paths == nullptr) return false;
  if (!IsPlainFileName(plan.name)) {
    char shown[kJobFileNameSize + 1];
    PrintableName(plan.name, shown, sizeof shown);
    return RefuseJob(metrics, metrics::kJobsRefusedBadName, "The job file name \"%s\" is not a plain file name.", shown);
  }
  if (!MakeJobPath(paths, plan.name, plan.jobPath)) {
    return RefuseJob(metrics, metrics::kJobsRefusedPathTooLong, "The job path for %s is too long.", plan.name);
  }
  if (plan.archived &&
      !PlanArchive(metrics, plan, settings.archiveCommand, settings.archiveOptions)) {
    return false;
  }
  DirectoryOf(plan.Target(), plan.directory);
  if (!store.Claim(plan.directory[0] != 0 ? plan.directory : ".", plan.size)) {
    metrics.Count(metrics::kJobsRefusedNoRoom);
    LogEvent(kEventError, "%s (%u bytes) does not fit on its disk.\nCould not receive render job.",
             plan.Target(), static_cast<unsigned>(plan.size));
    return false;
  }
  return true;
}

// One receive of a transfer of size bytes, done of them taken already.
int ReceivePart(TCPcomm* link, ConnectionInfo* info, uint8_t* into, uint32_t count, float seconds,
                uint32_t done, uint32_t size) {
  info->transferDone = done;
  info->transferSize = size;
  int result = link->Receive(info, into, static_cast<int>(count), seconds);
  info->transferDone = info->transferSize = 0;
  return result;
}

// A job's data as it comes: first the bytes that came behind the header in
// its receive, then the connection, each chunk within the time-out.
struct IncomingJob {
  metrics::Registry& metrics;
  TCPcomm* link;
  ConnectionInfo* info;
  float seconds;
  const uint8_t* early;
  uint32_t earlyLeft;
  uint32_t size;
  uint32_t left;  // bytes of the job not yet taken
  uint8_t* transfer;

  // The next piece, at most one chunk; null when it did not arrive.
  const uint8_t* Next(uint32_t* count) {
    if (earlyLeft > 0) {
      const uint8_t* piece = early;
      *count = earlyLeft;
      left -= earlyLeft;
      earlyLeft = 0;
      metrics.Add(metrics::kJobBytesReceived, *count);
      return piece;
    }
    uint32_t chunk = left < kTransferChunk ? left : kTransferChunk;
    if (link == nullptr || ReceivePart(link, info, transfer, chunk, seconds, size - left, size) != 0) {
      return nullptr;
    }
    *count = chunk;
    left -= chunk;
    metrics.Add(metrics::kJobBytesReceived, chunk);
    return transfer;
  }

  // Reads and drops what is left, so that none of it is taken for a command.
  bool Drain() {
    uint32_t count = 0;
    while (left > 0) {
      if (Next(&count) == nullptr) return false;
    }
    return true;
  }
};

enum class Reception { kStored, kRefused, kCut };

// Stores the data at target. A write that fails drops the rest of the data,
// so that the connection stays in step with the commands.
Reception StoreJob(metrics::Registry& metrics, IncomingJob& incoming, JobStore& store,
                   const char* target) {
  bool writing = store.Open(target) == 1;
  while (incoming.left > 0) {
    uint32_t count = 0;
    const uint8_t* piece = incoming.Next(&count);
    if (piece == nullptr) return Reception::kCut;
    if (writing) writing = store.Write(piece, count) == 1;
  }
  if (writing) writing = store.Commit() == 1;
  if (!writing) metrics.Count(metrics::kJobsRefusedWriteFailed);
  return writing ? Reception::kStored : Reception::kRefused;
}

// Stores the job as planned, or drops its data when the plan cannot be.
Reception TakeJob(metrics::Registry& metrics, JobPlan& plan, IncomingJob& incoming,
                  const Settings& settings, const JobStoreSystem& storeSystem) {
  std::unique_ptr<uint8_t[]> transfer(new (std::nothrow) uint8_t[kTransferChunk]());
  if (transfer == nullptr) {
    metrics.Count(metrics::kJobsRefusedNoMemory);
    LogEvent(kEventError, "No memory for the transfer of a job.\nCould not receive render job.");
    return Reception::kCut;
  }
  incoming.transfer = transfer.get();
  JobStore store(storeSystem);
  if (SettlePlan(metrics, plan, settings, store)) {
    return StoreJob(metrics, incoming, store, plan.Target());
  }
  return incoming.Drain() ? Reception::kRefused : Reception::kCut;
}

// What the archive command of a job came to.
enum class Unpacking { kDone, kEnded };

// Runs the archive command in the archive's folder until it ends or
// abandon says so; what went wrong is logged, naming the archive. Only
// within its job's turn: the current directory belongs to the whole process.
Unpacking Unpack(metrics::Registry& metrics, const JobPlan& plan,
                 const std::function<bool()>& abandon) {
  char saved[kPathMax];
  bool restore = plat::CurrentDirectory(saved, sizeof saved) == 1;
  // Run elsewhere, an unpacker that overwrites would do so wherever the
  // server happens to stand.
  if (plan.directory[0] != 0 && !plat::ChangeDirectory(plan.directory)) {
    LogEvent(kEventError, "Could not change to %s.\nThe archive was not unpacked.", plan.directory);
    return Unpacking::kDone;
  }
  LogDebug("Issuing command: %s\n", plan.commandLine);
  plat::ShellRun run = plat::RunShellCommandUnless(plan.commandLine, abandon);
  metrics.Count(metrics::kArchiveCommandsRun);
  if (restore) plat::ChangeDirectory(saved);
  if (run.end == plat::ShellEnd::kEnded) return Unpacking::kEnded;
  if (run.end == plat::ShellEnd::kNotStarted) {
    metrics.Count(metrics::kArchiveCommandsFailed);
    LogEvent(kEventError, "The archive command for %s could not be started.", plan.archivePath);
  } else if (run.exitCode != 0) {
    metrics.Count(metrics::kArchiveCommandsFailed);
    LogEvent(kEventError, "The archive command for %s failed with exit code %d.", plan.archivePath,
             run.exitCode);
  }
  if (!FileExists(plan.jobPath)) {
    LogEvent(kEventError, "%s is not there after unpacking %s.", plan.jobPath, plan.archivePath);
  }
  return Unpacking::kDone;
}

}  // namespace

SessionSystem SessionSystem::Real() {
  return SessionSystem{plat::TickCount, kSessionIdleMs, JobStoreSystem::Real(), DescribeMachine};
}

SessionServer::SessionServer(const Settings& settings, const CommSlot& comm,
                             const StopSignal& stop, ManagerLink& link,
                             RendererSupervisor& renderer, metrics::Registry& metrics,
                             const SessionSystem& system)
    : system_(system), settings_(settings), comm_(comm), stop_(stop), link_(link),
      renderer_(renderer), metrics_(metrics) {}

void SessionServer::SessionThread(ConnectionInfo* info) {
  static_cast<SessionServer*>(info->user)->HandleSession(info);
}

uint16_t SessionServer::LookupCommand(const uint8_t* buffer, int length) {
  if (length < 4) return kNoCommand;
  for (const CommandRow& row : kSessionCommands) {
    if (std::memcmp(buffer, row.tag, 4) == 0) return row.code;
  }
  return kNoCommand;
}

void SessionServer::HandleSession(ConnectionInfo* info) {
  // A refused connection leaves the keep-alive alone: a stranger who
  // connects often must not hide a manager that has gone.
  if (info->address != link_.ManagerAddress()) {
    link_.Reports().RefuseStranger(info);
    return;
  }
  LogDebug("Entering TCP Thread\n");
  LogDebug("Connection from %s\n", info->hostName);
  metrics_.NoteManagerHeard(system_.clock());
  if (sessionGate_.Enter()) {
    metrics_.Shift(metrics::kSessionsOpen, 1);
    link_.SetKeepAlive(kInSession);
    RunCommands(info);
    metrics_.Shift(metrics::kSessionsOpen, -1);
    sessionGate_.Leave();
    link_.SetKeepAlive(kWatching);
  } else {
    link_.Reports().WarnOfCrowd(info->hostName);
  }
  LogDebug("Exiting TCP Thread\n");
}

void SessionServer::RunCommands(ConnectionInfo* info) {
  uint8_t buffer[kReceiveBufferSize];
  // Bytes that came behind a job in its header's receive: the next command.
  int carried = 0;
  // Only a whole command of the table (or a job's data, taken within its
  // command) keeps the session open: a peer that trickles bytes does not.
  uint32_t idleSince = system_.clock();
  for (;;) {
    int count = carried;
    carried = 0;
    if (count == 0) count = ReceiveCommand(comm_.load(), info, buffer, idleSince, system_);
    if (count == kSessionIdle) {
      LogEvent(kEventWarning, "No command from %s for %d s: the session was closed.",
               info->hostName, (system_.idleLimitMs + 999) / 1000);
      return;
    }
    if (count < 0) {
      LogDebug("Socket error in TCP session\n");
      return;
    }
    if (count == 0) {
      LogDebug("TCP end of session\n");
      return;
    }
    uint16_t code = LookupCommand(buffer, count);
    if (code == kCommandExit) {
      link_.ConfirmRegistration(info);
      return;
    }
    if (code == kCommandGscb) {
      if (!SendConfigurationBlock(comm_.load(), info, settings_.limits.ackTimeout,
                                  system_.describeMachine)) return;
    } else if (code == kCommandNjob) {
      if (!ReceiveJob(info, buffer, count, &carried)) return;
    } else {
      link_.Reports().ReportUnknownCommand(info->hostName);
    }
    if (code != kNoCommand) idleSince = system_.clock();
  }
}

void SessionServer::RefuseAtShutdown(ConnectionInfo* info) {
  metrics_.Count(metrics::kJobsRefusedShuttingDown);
  LogEvent(kEventWarning, "The server is shutting down: the job from %s was refused.",
           info->hostName);
}

// false when the rest of a header split over several receives does not come:
// the connection is then out of step.
bool SessionServer::CompleteHeader(ConnectionInfo* info, TCPcomm* link, uint8_t* buffer, int* count) {
  if (*count < kJobHeaderSize &&
      (link == nullptr ||
       ReceivePart(link, info, buffer + *count, static_cast<uint32_t>(kJobHeaderSize - *count),
                   settings_.limits.ackTimeout, static_cast<uint32_t>(*count), kJobHeaderSize) != 0)) {
    if (ShuttingDown()) {
      RefuseAtShutdown(info);
    } else {
      metrics_.Count(metrics::kJobsRefusedIncomplete);
      LogEvent(kEventError, "The header of a job from %s did not arrive whole.\nCould not receive render job.",
               info->hostName);
    }
    return false;
  }
  if (*count < kJobHeaderSize) *count = kJobHeaderSize;
  return true;
}

bool SessionServer::ReceiveJob(ConnectionInfo* info, uint8_t* buffer, int count, int* carried) {
  // A job taken now would start a renderer that outlives the server.
  if (ShuttingDown()) {
    RefuseAtShutdown(info);
    return false;
  }
  LogDebug("Received \"New Job\" command from %s\n", info->hostName);
  // Until the new job is whole, the job on hand goes on as it was.
  TCPcomm* link = comm_.load();
  if (!CompleteHeader(info, link, buffer, &count)) return false;
  JobHeader header;
  std::memcpy(header.bytes, buffer, kJobHeaderSize);
  JobPlan plan;
  ReadAnnouncement(buffer, plan);
  uint32_t behind = static_cast<uint32_t>(count - kJobHeaderSize);
  uint32_t early = behind < plan.size ? behind : plan.size;
  IncomingJob incoming{metrics_, link, info, settings_.limits.ackTimeout, buffer + kJobHeaderSize, early, plan.size, plan.size,
                       nullptr};
  Reception reception = TakeJob(metrics_, plan, incoming, settings_, system_.jobStore);
  if (ShuttingDown()) {
    if (reception == Reception::kStored) plat::RemoveFile(plan.Target());
    RefuseAtShutdown(info);
    return false;
  }
  if (reception == Reception::kCut) {
    metrics_.Count(metrics::kJobsRefusedIncomplete);
    char shown[kJobFileNameSize + 1];
    PrintableName(plan.name, shown, sizeof shown);
    LogEvent(kEventError, "The data of %s (%u bytes) did not arrive whole.\nCould not receive render job.",
             shown, static_cast<unsigned>(plan.size));
    return false;
  }
  *carried = static_cast<int>(behind - early);
  std::memmove(buffer, buffer + kJobHeaderSize + early, static_cast<size_t>(*carried));
  if (reception == Reception::kRefused) return true;
  metrics_.Count(metrics::kJobsReceived);
  handover_.AwaitTurn();
  bool taken = TakeOver(info, header, plan);
  handover_.Release();
  return taken;
}

// The stored job replaces the one on hand: it is unpacked and its renderer
// launched, unless it is cancelled or replaced in turn meanwhile. false once the
// shutdown has begun.
bool SessionServer::TakeOver(ConnectionInfo* info, const JobHeader& header, const JobPlan& plan) {
  uint32_t job = 0;
  bool adopted = renderer_.AdoptJob(header, plan.jobPath, &job, plan.archived) == 1;
  if (adopted) link_.ManagerIsBack();
  handover_.TookOver();
  if (!adopted) {
    plat::RemoveFile(plan.Target());
    RefuseAtShutdown(info);
    return false;
  }
  LogEvent(kEventInfo, "Job arrived: job=%u bytes=%u from=%s stored=%s",
           RendererSupervisor::ShownJob(job), static_cast<unsigned>(plan.size), info->hostName,
           plan.Target());
  RemoveEarlierJobs(paths, plan.Target());
  if (plan.archived) {
    auto calledOff = [this] { return renderer_.Observe().cancelled || handover_.LaterJobWaits(); };
    if (calledOff()) {
      EndAbandonedJob(plan, job, false);
      return true;
    }
    // The loading time-out counts from the job's arrival.
    auto abandon = [this, job, &calledOff] { return calledOff() || renderer_.LoadingOverdue(job); };
    if (Unpack(metrics_, plan, abandon) == Unpacking::kEnded) {
      // The stop ended it; the shutdown takes the job's files.
      if (ShuttingDown()) return false;
      if (!calledOff() && renderer_.LoadingOverdue(job)) {
        LogEvent(kEventError, "The archive command for %s did not end within %u s: it was ended.",
                 plan.archivePath, static_cast<unsigned>(settings_.limits.loadTimeout));
        renderer_.EndUnlaunchedJob(job);
        return true;
      }
      EndAbandonedJob(plan, job, true);
      return true;
    }
  }
  // A job that arrived meanwhile launches its own renderer.
  if (handover_.LaterJobWaits()) {
    LogDebug("%s is replaced by a later job before its launch\n", plan.jobPath);
    return true;
  }
  LogDebug("Submitting %s\n     to Kelvo (%d bytes)\n", plan.Target(),
           static_cast<int>(plan.size));
  if (!renderer_.Launch() && !ShuttingDown()) renderer_.EndUnlaunchedJob(job);
  return true;
}

// An archive job whose command was ended or never ran: cancelled by the
// manager, or replaced by a later job, whose sweep takes its files.
void SessionServer::EndAbandonedJob(const JobPlan& plan, uint32_t job, bool commandEnded) {
  bool replaced = handover_.LaterJobWaits();
  const char* why = replaced ? "a later job replaces it" : "the manager cancelled the job";
  if (commandEnded) {
    LogEvent(kEventInfo, "The archive command for %s was ended: %s.", plan.archivePath, why);
  } else {
    LogEvent(kEventInfo, "%s was not unpacked: %s.", plan.archivePath, why);
  }
  if (!replaced) renderer_.AbandonJob(job);
}
