#include "platform/process.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace plat {

const int kKilledExitCode = 1;

namespace {

constexpr UINT kKilledCode = 1;
// TerminateProcess only starts the ending; this bounds the wait for it.
constexpr DWORD kKillWaitMs = 5000;

HANDLE ProcessHandle(const ProcessRecord& record) {
  return reinterpret_cast<HANDLE>(record.process);
}

HANDLE JobHandle(const ProcessRecord& record) { return reinterpret_cast<HANDLE>(record.tree); }

// With kill-on-close, a job's processes all end when its last handle closes,
// which is at the latest when the server's process ends. No breakaway is
// allowed: nothing the process starts may leave the job.
bool SetKillOnClose(HANDLE job, bool on) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  std::memset(&limits, 0, sizeof limits);
  limits.BasicLimitInformation.LimitFlags = on ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0;
  return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits) != 0;
}

// A Job Object that ends with the server. Null when the system refuses.
HANDLE CreateJob() {
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  if (job != nullptr && !SetKillOnClose(job, true)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

// Ends the process and what it started: the whole job where there is one.
bool EndTree(const ProcessRecord& record) {
  if (record.tree != 0 && TerminateJobObject(JobHandle(record), kKilledCode)) return true;
  return TerminateProcess(ProcessHandle(record), kKilledCode) != 0;
}

}  // namespace

int ProcessStillActive(ProcessRecord& record) {
  if (record.process == 0) return 0;
  DWORD code = 0;
  if (!GetExitCodeProcess(ProcessHandle(record), &code)) return 0;
  if (code == STILL_ACTIVE) return 1;
  if (!record.exited && record.tree != 0) {
    // What a command leaves running when it ends by itself stays.
    if (record.treeEndsWithIt) {
      TerminateJobObject(JobHandle(record), kKilledCode);
    } else {
      SetKillOnClose(JobHandle(record), false);
    }
  }
  record.exited = 1;
  record.exitCode = static_cast<int>(code);
  return 0;
}

ProcessRecord CurrentProcessRecord() {
  ProcessRecord record;
  record.process = reinterpret_cast<uintptr_t>(GetCurrentProcess());
  record.processId = GetCurrentProcessId();
  return record;
}

namespace {

// Minimised, without standard handles and without inherited handles.
bool CreateMinimised(const char* commandLine, const char* workingDir, DWORD flags,
                     PROCESS_INFORMATION& info) {
  // CreateProcessA may write into the line.
  std::string line(commandLine);
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  startup.wShowWindow = SW_MINIMIZE;
  std::memset(&info, 0, sizeof info);
  const char* directory = workingDir != nullptr && workingDir[0] != 0 ? workingDir : nullptr;
  return CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, flags, nullptr, directory,
                        &startup, &info) != 0;
}

ProcessRecord RecordOf(const PROCESS_INFORMATION& info) {
  ProcessRecord record;
  record.process = reinterpret_cast<uintptr_t>(info.hProcess);
  record.thread = reinterpret_cast<uintptr_t>(info.hThread);
  record.processId = info.dwProcessId;
  record.threadId = info.dwThreadId;
  return record;
}

// Suspended until it is in its job, so that nothing it starts escapes.
int StartInJob(const char* commandLine, const char* workingDir, bool endsWithIt,
               ProcessRecord& record) {
  PROCESS_INFORMATION info;
  if (!CreateMinimised(commandLine, workingDir, CREATE_SUSPENDED, info)) return 0;
  HANDLE job = CreateJob();
  if (job != nullptr && !AssignProcessToJobObject(job, info.hProcess)) {
    CloseHandle(job);
    job = nullptr;
  }
  ResumeThread(info.hThread);
  record = RecordOf(info);
  record.tree = reinterpret_cast<uintptr_t>(job);
  record.treeEndsWithIt = endsWithIt ? 1 : 0;
  return 1;
}

}  // namespace

int StartProcess(const char* commandLine, const char* workingDir,
                 ProcessRecord& record) {
  return StartInJob(commandLine, workingDir, true, record);
}

int StartCommandProcess(const char* commandLine, const char* workingDir,
                        ProcessRecord& record) {
  return StartInJob(commandLine, workingDir, false, record);
}

int StartChildProcess(const char* commandLine, ProcessRecord& record) {
  PROCESS_INFORMATION info;
  // In the caller's job, if it has one: a child of a job's process is.
  if (!CreateMinimised(commandLine, nullptr, 0, info)) return 0;
  record = RecordOf(info);
  CloseProcessThread(record);
  return 1;
}

int StartDetachedChildProcess(const char* commandLine, ProcessRecord& record) {
  PROCESS_INFORMATION info;
  if (!CreateMinimised(commandLine, nullptr, CREATE_BREAKAWAY_FROM_JOB, info)) return 0;
  record = RecordOf(info);
  CloseProcessThread(record);
  return 1;
}

int KillProcess(ProcessRecord& record) {
  if (record.process == 0 || GetProcessId(ProcessHandle(record)) == GetCurrentProcessId()) {
    return 0;
  }
  if (!EndTree(record)) return 0;
  WaitForSingleObject(ProcessHandle(record), kKillWaitMs);
  return 1;
}

int SetProcessPriority(const ProcessRecord& record, bool idle) {
  if (record.process == 0) return 0;
  return SetPriorityClass(ProcessHandle(record),
                          idle ? IDLE_PRIORITY_CLASS : NORMAL_PRIORITY_CLASS)
             ? 1
             : 0;
}

int ProcessPriorityIsIdle(const ProcessRecord& record) {
  if (record.process == 0) return -1;
  DWORD priority = GetPriorityClass(ProcessHandle(record));
  if (priority == 0) return -1;
  return priority == IDLE_PRIORITY_CLASS ? 1 : 0;
}

void CloseProcessThread(ProcessRecord& record) {
  if (record.thread != 0) CloseHandle(reinterpret_cast<HANDLE>(record.thread));
  record.thread = 0;
}

void CloseProcess(ProcessRecord& record) {
  CloseProcessThread(record);
  if (record.process != 0) CloseHandle(ProcessHandle(record));
  // The last handle of the job: unless a command ended by itself, anything
  // still in it ends now.
  if (record.tree != 0) CloseHandle(JobHandle(record));
  record = ProcessRecord{};
}

// The Job Object's kill-on-close ends what a killed server started.
int RecordProcessTree(const char*, const ProcessRecord&) { return 0; }
int RecordProcessTrees(const char*, const ProcessRecord*, int) { return 0; }
int EndRecordedProcessTree(const char*) { return 0; }
void ForgetProcessTree(const char*) {}

int EndProcessTreeLeftovers(const ProcessRecord& record) {
  if (record.tree == 0) return 0;
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting;
  std::memset(&accounting, 0, sizeof accounting);
  if (!QueryInformationJobObject(JobHandle(record), JobObjectBasicAccountingInformation,
                                 &accounting, sizeof accounting, nullptr) ||
      accounting.ActiveProcesses == 0) {
    return 0;
  }
  return TerminateJobObject(JobHandle(record), kKilledCode) ? 1 : 0;
}

ProcessRecord OpenProcessRecord(uint32_t processId) {
  ProcessRecord record;
  const DWORD access = PROCESS_QUERY_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE;
  HANDLE handle = OpenProcess(access, FALSE, processId);
  if (handle == nullptr) return record;
  record.process = reinterpret_cast<uintptr_t>(handle);
  record.processId = processId;
  return record;
}

int CurrentUserName(char* out, unsigned size) {
  // The size the server has always asked for; a longer name fails here.
  char name[260];
  DWORD length = sizeof name;
  if (!GetUserNameA(name, &length)) return 0;
  size_t used = std::strlen(name);
  if (used + 1 > size) return 0;
  std::memcpy(out, name, used + 1);
  return 1;
}

void SetEnvironmentValue(const char* name, const char* value) {
  // The C runtime keeps a copy of its own; started processes get the
  // system's block.
  std::string entry = std::string(name) + "=" + (value != nullptr ? value : "");
  _putenv(entry.c_str());
  SetEnvironmentVariableA(name, value);
}

}  // namespace plat
