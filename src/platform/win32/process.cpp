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

}  // namespace

int ProcessStillActive(ProcessRecord& record) {
  if (record.process == 0) return 0;
  DWORD code = 0;
  if (!GetExitCodeProcess(ProcessHandle(record), &code)) return 0;
  if (code == STILL_ACTIVE) return 1;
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

int StartProcess(const char* commandLine, const char* workingDir,
                 ProcessRecord& record) {
  // CreateProcessA may write into the line.
  std::string line(commandLine);
  STARTUPINFOA startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  startup.wShowWindow = SW_MINIMIZE;
  PROCESS_INFORMATION info;
  std::memset(&info, 0, sizeof info);
  const char* directory = workingDir != nullptr && workingDir[0] != 0 ? workingDir : nullptr;
  if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, directory,
                      &startup, &info)) {
    return 0;
  }
  record = ProcessRecord{};
  record.process = reinterpret_cast<uintptr_t>(info.hProcess);
  record.thread = reinterpret_cast<uintptr_t>(info.hThread);
  record.processId = info.dwProcessId;
  record.threadId = info.dwThreadId;
  return 1;
}

int KillProcess(ProcessRecord& record) {
  if (record.process == 0 || GetProcessId(ProcessHandle(record)) == GetCurrentProcessId()) {
    return 0;
  }
  if (!TerminateProcess(ProcessHandle(record), kKilledCode)) return 0;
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
  record = ProcessRecord{};
}

ProcessRecord OpenProcessRecord(uint32_t processId) {
  ProcessRecord record;
  HANDLE handle = OpenProcess(PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE, processId);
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
