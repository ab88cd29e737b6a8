#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "env/log.h"
#include "link/config_block.h"
#include "link/job_paths.h"
#include "link/packet.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/shell.h"
#include "server/render_server.h"

void SessionThread(ConnectionInfo* info) {
  LogDebug("Entering TCP Thread\n");
  static_cast<RenderServer*>(info->user)->HandleSession(info);
  LogDebug("Exiting TCP Thread\n");
}

namespace {

constexpr int kReceiveBufferSize = 512;
constexpr uint32_t kTransferChunk = 32000;
constexpr uint16_t kNoCommand = 0xFFFF;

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

void ConfirmRegistration(RenderServer& server, ConnectionInfo* info) {
  LogDebug("Received \"End of Connection\" command from %s\n", info->hostName);
  std::lock_guard<std::recursive_mutex> guard(server.lock);
  uint16_t state = server.managerTimer.state;
  if (state != kRegistering && state != kNotResponding) return;
  server.managerTimer.seconds = server.ackTimeout;
  server.managerTimer.Start();
  server.managerTimer.state = kRegistered;
  server.managerGoingDown = 0;
  server.managerTimer.retries = static_cast<int16_t>(server.ackRetries);
}

void SendConfigurationBlock(ConnectionInfo* info) {
  LogDebug("Sending Configuration Block to %s\n", info->hostName);
  MachineDescription machine;
  DescribeMachine(machine);
  ConfigurationBlock block;
  EncodeConfigurationBlock(machine, block);
  plat::SocketSend(info->socket, block.bytes, kConfigurationBlockSize);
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

// Writes size bytes into a new file at target: first the early ones that
// came with the header, then the rest from the connection in chunks, each
// within the time-out.
bool StoreFile(TCPcomm* link, ConnectionInfo* info, float seconds, const char* target,
               uint32_t size, const uint8_t* early, uint32_t earlyCount, uint8_t* transfer) {
  std::FILE* file = std::fopen(target, "wb");
  if (file == nullptr) return false;
  bool stored = earlyCount == 0 || std::fwrite(early, 1, earlyCount, file) == earlyCount;
  uint32_t left = size - earlyCount;
  while (stored && left > 0) {
    uint32_t chunk = left < kTransferChunk ? left : kTransferChunk;
    stored = link != nullptr &&
             link->Receive(info, transfer, static_cast<int>(chunk), seconds) == 0 &&
             std::fwrite(transfer, 1, chunk, file) == chunk;
    left -= chunk;
  }
  // Buffered bytes that cannot be written at the close are a short write too.
  if (std::fclose(file) != 0) stored = false;
  return stored;
}

void Unpack(const char* directory, const char* commandLine) {
  char saved[kPathMax];
  bool restore = plat::CurrentDirectory(saved, sizeof saved) == 1;
  // Run elsewhere, an unpacker that overwrites would do so wherever the
  // server happens to stand.
  if (directory[0] != 0 && !plat::ChangeDirectory(directory)) {
    LogEvent(kEventError, "Could not change to %s.\nThe archive was not unpacked.", directory);
    return;
  }
  LogDebug("Issuing command: %s\n", commandLine);
  plat::RunShellCommand(commandLine);
  if (restore) plat::ChangeDirectory(saved);
}

}  // namespace

void RenderServer::CopyJobFilePath(char* out) {
  std::lock_guard<std::mutex> guard(jobRecordLock_);
  std::snprintf(out, kPathMax, "%s", jobFilePath);
}

void RenderServer::CopyJobHeader(JobHeader& out) {
  std::lock_guard<std::mutex> guard(jobRecordLock_);
  out = jobHeader;
}

uint16_t RenderServer::LookupCommand(const uint8_t* buffer, int length) {
  if (length < 4) return kNoCommand;
  for (const CommandRow& row : kSessionCommands) {
    if (std::memcmp(buffer, row.tag, 4) == 0) return row.code;
  }
  return kNoCommand;
}

void RenderServer::HandleSession(ConnectionInfo* info) {
  LogDebug("Connection from %s\n", info->hostName);
  pingTimer.state = kInSession;
  if (info->address != managerAddress) {
    LogEvent(kEventWarning, "Connection attempt from unknown manager: %s", info->hostName);
  } else {
    uint8_t buffer[kReceiveBufferSize];
    // Bytes that came behind a job in its header's receive: the next command.
    int carried = 0;
    for (;;) {
      int count = carried;
      carried = 0;
      if (count == 0) {
        count = plat::SocketReceive(info->socket, buffer, kReceiveBufferSize);
        if (count < 0) {
          LogDebug("Socket error in TCP session\n");
          break;
        }
        if (count == 0) {
          LogDebug("TCP end of session\n");
          break;
        }
      }
      uint16_t code = LookupCommand(buffer, count);
      if (code == kCommandExit) {
        ConfirmRegistration(*this, info);
        break;
      }
      if (code == kCommandGscb) {
        SendConfigurationBlock(info);
      } else if (code == kCommandNjob) {
        ReceiveJob(info, buffer, count, &carried);
      } else {
        LogDebug("Unknown TCP giberish from %s\n", info->hostName);
      }
    }
  }
  pingTimer.Start();
  pingTimer.state = kWatching;
}

int RenderServer::ReceiveJob(ConnectionInfo* info, uint8_t* buffer, int count, int* carried) {
  bool received = false;
  char submitted[kPathMax] = "";
  uint32_t submittedSize = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(lock);
    rendererTimer.state = kRendererLoading;
    NoteNewJob();
    jobCancelled = 0;
    managerGoingDown = 0;
    frameStartTick = TimerClockNow();
    BeginJobFrames();
    LogDebug("Received \"New Job\" command from %s\n", info->hostName);
    TCPcomm* link = comm.load();
    do {
      // A header split over several receives is completed before anything
      // else is read.
      if (count < kJobHeaderSize) {
        if (link == nullptr ||
            link->Receive(info, buffer + count, kJobHeaderSize - count, ackTimeout) != 0) {
          break;
        }
        count = kJobHeaderSize;
      }
      {
        std::lock_guard<std::mutex> record(jobRecordLock_);
        std::memcpy(jobHeader.bytes, buffer, kJobHeaderSize);
      }
      char name[kJobFileNameSize + 1];
      std::memcpy(name, buffer + kJobFileNameOffset, kJobFileNameSize);
      name[kJobFileNameSize] = 0;
      if (!IsPlainFileName(name) || paths == nullptr) break;
      uint32_t fileSize = ReadU32(buffer + kJobFileSizeOffset);
      uint32_t archiveSize = ReadU32(buffer + kJobArchiveSizeOffset);
      bool archived = archiveSize != 0;

      // Every path and the command line are settled before anything is
      // written: none of them may be cut to fit.
      char jobPath[kPathMax];
      if (!MakeJobPath(paths, name, jobPath)) {
        LogEvent(kEventError, "The job path for %s is too long.\nCould not receive render job.",
                 name);
        break;
      }
      char archivePath[kPathMax] = "";
      char directory[kPathMax] = "";
      char commandLine[kPathMax] = "";
      if (archived) {
        if (!MakeArchivePath(jobPath, archivePath)) {
          LogEvent(kEventError,
                   "The archive path for %s is too long.\nCould not receive render job.", name);
          break;
        }
        DirectoryOf(archivePath, directory);
        char quoted[4 * kPathMax];
        if (!plat::QuoteShellArgument(archivePath, quoted, sizeof quoted)) {
          LogEvent(kEventError,
                   "%s cannot be passed to the archive command.\nCould not receive render job.",
                   archivePath);
          break;
        }
        int n = std::snprintf(commandLine, sizeof commandLine, "%s %s %s", archiveCommand,
                              archiveOptions, quoted);
        if (n < 0 || n >= kPathMax) {
          LogEvent(kEventError,
                   "The unpack command for %s is too long.\nCould not receive render job.",
                   archivePath);
          break;
        }
      }
      {
        std::lock_guard<std::mutex> record(jobRecordLock_);
        std::memcpy(jobFilePath, jobPath, std::strlen(jobPath) + 1);
      }
      std::unique_ptr<uint8_t[]> transfer(new (std::nothrow) uint8_t[kTransferChunk]());
      if (transfer == nullptr) break;

      // Bytes behind the header in its receive are the first of the data.
      const char* target = archived ? archivePath : jobPath;
      uint32_t size = archived ? archiveSize : fileSize;
      uint32_t behind = static_cast<uint32_t>(count - kJobHeaderSize);
      uint32_t early = behind < size ? behind : size;
      if (!StoreFile(link, info, ackTimeout, target, size, buffer + kJobHeaderSize, early,
                     transfer.get())) {
        break;
      }
      if (archived) Unpack(directory, commandLine);
      *carried = static_cast<int>(behind - early);
      std::memmove(buffer, buffer + kJobHeaderSize + early, static_cast<size_t>(*carried));
      std::snprintf(submitted, sizeof submitted, "%s", target);
      submittedSize = size;
      received = true;
    } while (false);
  }
  if (!received) {
    rendererTimer.state = kRendererIdle;
    return 0;
  }
  LogDebug("Submitting %s\n     to Kelvo (%d bytes)\n", submitted,
           static_cast<int>(submittedSize));
  LaunchRenderer();
  return 1;
}
