// systemd in the service manager's place. The unit "KelvoServer.service" is
// the installed service, systemctl creates, stops, queries and removes it,
// status reports become notify messages, and SIGTERM (or SIGINT) is the stop
// control.
#include "platform/service.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

#include "platform/platform.h"
#include "platform/posix/spawn_defaults.h"

extern char** environ;

namespace plat {

const int kSystemdServiceManager = 1;

SystemdPlace DefaultSystemdPlace() {
  return SystemdPlace{"/etc/systemd/system/", "systemctl", "/run/systemd/system",
                      "/lib/systemd/system/"};
}

namespace {

constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;

SystemdPlace place = DefaultSystemdPlace();

// --- Dispatcher -----------------------------------------------------------

std::atomic<ServiceControlFunction> controlHandler{nullptr};
// The write end of the dispatcher's wake pipe while it runs, else -1.
std::atomic<int> dispatcherWake{-1};
std::atomic<bool> serviceEnded{false};
std::atomic<uint32_t> reportedState{0};
std::atomic<uint32_t> reportedControls{0};
// The dispatcher's thread, set before dispatcherWake publishes it.
pthread_t dispatcherThread;
// Written before the service thread starts, read by the reports.
char notifyPath[sizeof(sockaddr_un{}.sun_path)];
char serviceName[64];

bool Present(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != 0;
}

// PID 1 is not always systemd: in a container it may be any program, a test
// runner among them.
bool ParentIsSystemd() {
  if (getppid() != 1) return false;
  int fd = open("/proc/1/comm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char name[16] = {};
  ssize_t n = read(fd, name, sizeof name - 1);
  close(fd);
  return n > 0 && std::strcmp(name, "systemd\n") == 0;
}

// A unit of Type=notify always gets NOTIFY_SOCKET. INVOCATION_ID alone is
// also inherited by programs that a desktop's user units start, so it counts
// only when the system manager is the parent.
bool StartedBySystemd() {
  if (Present("NOTIFY_SOCKET")) return true;
  return Present("INVOCATION_ID") && ParentIsSystemd();
}

void Wake() {
  int fd = dispatcherWake.load();
  if (fd < 0) return;
  char byte = 'w';
  ssize_t written = write(fd, &byte, 1);
  (void)written;  // a full pipe already wakes the dispatcher
}

int Notify(const char* message) {
  size_t pathLength = std::strlen(notifyPath);
  // Started without a notify socket: nobody to tell.
  if (pathLength == 0) return 1;
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, notifyPath, pathLength);
  bool abstract = address.sun_path[0] == '@';
  if (abstract) address.sun_path[0] = 0;
  socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathLength +
                                          (abstract ? 0 : 1));
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  size_t length = std::strlen(message);
  ssize_t sent = sendto(fd, message, length, MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address), size);
  int saved = errno;
  close(fd);
  errno = saved;
  return sent == static_cast<ssize_t>(length) ? 1 : 0;
}

void AppendTimeout(char* out, size_t size, uint32_t waitHint) {
  if (waitHint == 0) return;
  size_t used = std::strlen(out);
  std::snprintf(out + used, size - used, "\nEXTEND_TIMEOUT_USEC=%llu",
                static_cast<unsigned long long>(waitHint) * 1000ull);
}

int SetStatus(ServiceHandle, const ServiceStatusRecord& status) {
  char message[128];
  switch (status.currentState) {
    case kServiceStartPending:
      std::snprintf(message, sizeof message, "STATUS=Starting");
      AppendTimeout(message, sizeof message, status.waitHint);
      break;
    case kServiceRunning:
      std::snprintf(message, sizeof message, "READY=1\nSTATUS=Running");
      break;
    case kServiceStopPending:
      std::snprintf(message, sizeof message, "STOPPING=1\nSTATUS=Stopping");
      AppendTimeout(message, sizeof message, status.waitHint);
      break;
    case kServiceStopped:
      std::snprintf(message, sizeof message, "STATUS=Stopped");
      break;
    default:
      std::snprintf(message, sizeof message, "STATUS=State %u",
                    static_cast<unsigned>(status.currentState));
      break;
  }
  // What the service itself says decides whether a stop may be delivered,
  // whether or not systemd heard it.
  reportedControls = status.controlsAccepted;
  reportedState = status.currentState;
  int sent = Notify(message);
  int saved = errno;
  Wake();
  errno = saved;
  return sent;
}

ServiceHandle RegisterControlHandler(const char*, ServiceControlFunction handler) {
  if (dispatcherWake.load() < 0) {
    errno = EINVAL;
    return 0;
  }
  controlHandler = handler;
  return 1;
}

struct ServiceStart {
  ServiceMainFunction serviceMain;
};

void* ServiceThread(void* argument) {
  ServiceStart* start = static_cast<ServiceStart*>(argument);
  char* argv[] = {serviceName, nullptr};
  start->serviceMain(1, argv);
  serviceEnded = true;
  Wake();
  return nullptr;
}

bool StopAccepted() {
  return reportedState.load() != kServiceStopped &&
         (reportedControls.load() & kServiceAcceptStop) != 0;
}

void DrainSignals(int signals) {
  signalfd_siginfo info;
  while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
  }
}

// The dispatcher's thread: stop signals become stop controls, delivered as
// the service manager would, only once the service accepts them.
void ControlLoop(int signals, int wakeRead) {
  bool stopWanted = false;
  for (;;) {
    if (serviceEnded.load()) return;
    if (stopWanted && StopAccepted()) {
      stopWanted = false;
      ServiceControlFunction handler = controlHandler.load();
      if (handler != nullptr) handler(kServiceControlStop);
      continue;
    }
    pollfd watched[2] = {{signals, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[0].revents & POLLIN) {
      DrainSignals(signals);
      stopWanted = true;
    }
    if (watched[1].revents & POLLIN) {
      char bytes[64];
      while (read(wakeRead, bytes, sizeof bytes) > 0) {
      }
    }
  }
}

int StartDispatcher(const char* name, ServiceMainFunction serviceMain) {
  if (!StartedBySystemd()) {
    errno = static_cast<int>(kErrorFailedServiceControllerConnect);
    return 0;
  }
  const char* notify = std::getenv("NOTIFY_SOCKET");
  std::snprintf(notifyPath, sizeof notifyPath, "%s", notify != nullptr ? notify : "");
  std::snprintf(serviceName, sizeof serviceName, "%s", name);
  reportedState = 0;
  reportedControls = 0;
  serviceEnded = false;
  controlHandler = nullptr;

  // Blocked before the service thread exists, so that it and every thread it
  // starts leave the stop signals to the descriptor read here.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &stops, &saved);
  int signals = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
  int wake[2] = {-1, -1};
  if (signals < 0 || pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    int error = errno;
    if (signals >= 0) close(signals);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    errno = error;
    return 0;
  }
  dispatcherThread = pthread_self();
  dispatcherWake = wake[1];
  ServiceStart start{serviceMain};
  pthread_t thread;
  int error = pthread_create(&thread, nullptr, ServiceThread, &start);
  if (error == 0) {
    ControlLoop(signals, wake[0]);
    pthread_join(thread, nullptr);
  }
  dispatcherWake = -1;
  controlHandler = nullptr;
  DrainSignals(signals);
  close(signals);
  close(wake[0]);
  close(wake[1]);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (error != 0) {
    errno = error;
    return 0;
  }
  return 1;
}

// --- systemctl and the unit file ------------------------------------------

struct Handle {
  std::string unit;  // "<name>.service"
  std::string path;  // the unit file
  // The package's unit: enabled and disabled, never written or deleted.
  bool packaged = false;
};
// The manager handle carries nothing; its address only tells it apart.
Handle managerHandle;

bool SystemdRuns() {
  struct stat st;
  return lstat(place.runningMarker, &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs systemctl with up to four arguments, with no shell and its standard
// error left to the operator. 1 when it ran and ended with 0; a failure to
// run it leaves its error code, an unsuccessful end EIO. output, when given,
// receives the first line it printed.
int Systemctl(std::initializer_list<const char*> arguments, std::string* output = nullptr) {
  char* argv[8];
  int count = 0;
  argv[count++] = const_cast<char*>(place.systemctl);
  for (const char* argument : arguments) argv[count++] = const_cast<char*>(argument);
  argv[count] = nullptr;

  int out[2] = {-1, -1};
  if (output != nullptr && pipe2(out, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  GiveDefaultSignals(attributes);
  pid_t child = 0;
  int error = posix_spawnp(&child, place.systemctl, &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) close(out[1]);
  if (error != 0) {
    if (output != nullptr) close(out[0]);
    errno = error;
    return 0;
  }
  if (output != nullptr) {
    output->clear();
    char chunk[256];
    ssize_t n;
    while ((n = read(out[0], chunk, sizeof chunk)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      output->append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    size_t end = output->find('\n');
    if (end != std::string::npos) output->erase(end);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    errno = EIO;
    return 0;
  }
  return 1;
}

// systemd reads specifiers (%) and variables ($) in ExecStart and C escapes
// inside quotes; the program's path must reach it unchanged.
std::string EscapedForUnit(const std::string& text, bool quoted) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '%': escaped += "%%"; break;
      case '$': escaped += quoted ? "$$" : "$"; break;
      case '\\': escaped += quoted ? "\\\\" : "\\"; break;
      case '"': escaped += quoted ? "\\\"" : "\""; break;
      case '\n': escaped += quoted ? "\\n" : " "; break;
      default: escaped += c; break;
    }
  }
  return escaped;
}

std::string CommandLineForUnit(const char* binaryPath) {
  std::string line = binaryPath;
  if (line.size() >= 2 && line.front() == '"' && line.back() == '"') {
    return "\"" + EscapedForUnit(line.substr(1, line.size() - 2), true) + "\"";
  }
  return EscapedForUnit(line, true);
}

std::string RestartLines(const RestartPolicy* restart) {
  if (restart == nullptr) return "Restart=no\n";
  std::string lines =
      "Restart=on-failure\nRestartSec=" + std::to_string(restart->delaySeconds) + "\n";
  if (restart->preventedExitCode != 0) {
    lines += "RestartPreventExitStatus=" + std::to_string(restart->preventedExitCode) + "\n";
  }
  return lines;
}

// The package's unit in all but the program's path (packaging/KelvoServer.service).
std::string UnitText(const ServiceDefinition& definition) {
  return "[Unit]\n"
         "Description=" + EscapedForUnit(definition.displayName, false) + "\n"
         "Wants=network-online.target\n"
         "After=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + CommandLineForUnit(definition.binaryPath) + "\n" +
         RestartLines(definition.restart) +
         // The server stops its renderer itself, as on Windows; what is left
         // after it has gone is killed.
         "KillMode=mixed\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

Handle* NewHandle(const char* name) {
  Handle* handle = new (std::nothrow) Handle();
  if (handle == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  handle->unit = std::string(name) + ".service";
  handle->path = std::string(place.unitDirectory) + handle->unit;
  return handle;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string PackageUnitPath(const std::string& unit) {
  return std::string(place.packageUnitDirectory) + unit;
}

// The first word of an ExecStart value: the program, its quotes and the
// escapes that UnitText adds undone.
std::string FirstWordOfCommand(const std::string& value) {
  size_t at = value.find_first_not_of("@-:+! \t");
  if (at == std::string::npos) return "";
  std::string word;
  bool quoted = value[at] == '"';
  if (quoted) ++at;
  for (; at < value.size(); ++at) {
    char c = value[at];
    if (quoted ? c == '"' : (c == ' ' || c == '\t')) break;
    if (quoted && c == '\\' && at + 1 < value.size()) c = value[++at];
    if ((c == '%' || c == '$') && at + 1 < value.size() && value[at + 1] == c) ++at;
    word += c;
  }
  return word;
}

// The program that a unit file's ExecStart starts; "" when it names none.
std::string ProgramOfUnit(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  // A unit is a few hundred bytes; a line beyond this is no ExecStart of ours.
  char text[16384];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return "";
  std::string lines(text, static_cast<size_t>(n));
  const std::string key = "ExecStart=";
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    std::string line = lines.substr(at, end - at);
    if (line.compare(0, key.size(), key) == 0) return FirstWordOfCommand(line.substr(key.size()));
    at = end + 1;
  }
  return "";
}

bool SameProgram(const std::string& a, const std::string& b) {
  struct stat first, second;
  if (stat(a.c_str(), &first) != 0 || stat(b.c_str(), &second) != 0) return a == b;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::string Unquoted(const char* binaryPath) {
  std::string path = binaryPath;
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') {
    return path.substr(1, path.size() - 2);
  }
  return path;
}

int PackageUnitOf(const char* name, const char* binaryPath, PackageUnit& unit) {
  std::string file = std::string(name) + ".service";
  // A unit of our own in the administrator's directory overrides the
  // package's for systemd, and so it does here.
  if (IsRegularFile(std::string(place.unitDirectory) + file)) return kNoPackageUnit;
  std::string path = PackageUnitPath(file);
  if (!IsRegularFile(path)) return kNoPackageUnit;
  std::string program = ProgramOfUnit(path);
  std::snprintf(unit.path, sizeof unit.path, "%s", path.c_str());
  std::snprintf(unit.program, sizeof unit.program, "%s", program.c_str());
  return SameProgram(program, Unquoted(binaryPath)) ? kPackageUnitOfThisProgram
                                                     : kPackageUnitOfAnotherProgram;
}

ServiceHandle OpenManager() {
  if (access(place.unitDirectory, W_OK) != 0) return 0;
  if (SystemdRuns() && !Systemctl({"--version"})) return 0;
  return reinterpret_cast<ServiceHandle>(&managerHandle);
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The package's unit is enabled whether or not systemd runs: systemctl
// enables offline too, and the unit file is the package's, not ours to write.
ServiceHandle EnablePackageUnit(Handle* handle, const PackageUnit& unit) {
  handle->packaged = true;
  handle->path = unit.path;
  if (!Systemctl({"--quiet", "enable", handle->unit.c_str()})) {
    int error = errno;
    delete handle;
    errno = error;
    return 0;
  }
  return reinterpret_cast<ServiceHandle>(handle);
}

ServiceHandle CreateService(ServiceHandle, const ServiceDefinition& definition) {
  Handle* handle = NewHandle(definition.name);
  if (handle == nullptr) return 0;
  PackageUnit unit;
  switch (PackageUnitOf(definition.name, definition.binaryPath, unit)) {
    case kPackageUnitOfThisProgram:
      return EnablePackageUnit(handle, unit);
    case kPackageUnitOfAnotherProgram:
      // A unit of ours would override the package's and outlive it.
      delete handle;
      errno = EEXIST;
      return 0;
    default:
      break;
  }
  int fd = open(handle->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  bool created = fd >= 0;
  bool written = created && WriteAll(fd, UnitText(definition));
  int error = errno;
  if (created && close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && SystemdRuns()) {
    written = definition.startType == kServiceAutoStart
                  ? Systemctl({"--quiet", "enable", handle->unit.c_str()})
                  : Systemctl({"--quiet", "daemon-reload"});
    error = errno;
  }
  if (!written) {
    if (created) unlink(handle->path.c_str());
    delete handle;
    errno = error;
    return 0;
  }
  return reinterpret_cast<ServiceHandle>(handle);
}

ServiceHandle OpenService(ServiceHandle, const char* name) {
  Handle* handle = NewHandle(name);
  if (handle == nullptr) return 0;
  struct stat st;
  if (stat(handle->path.c_str(), &st) != 0) {
    int error = errno;
    std::string package = PackageUnitPath(handle->unit);
    if (IsRegularFile(package)) {
      handle->path = package;
      handle->packaged = true;
      return reinterpret_cast<ServiceHandle>(handle);
    }
    delete handle;
    errno = error;
    return 0;
  }
  return reinterpret_cast<ServiceHandle>(handle);
}

Handle* ServiceOf(ServiceHandle service) { return reinterpret_cast<Handle*>(service); }

uint32_t StateOfActiveState(const std::string& text) {
  if (text == "active" || text == "reloading" || text == "refreshing") return kServiceRunning;
  if (text == "activating") return kServiceStartPending;
  if (text == "deactivating") return kServiceStopPending;
  return kServiceStopped;
}

int QueryStatus(ServiceHandle service, ServiceStatusRecord& status) {
  uint32_t state = kServiceStopped;
  if (SystemdRuns()) {
    std::string active;
    // is-active ends unsuccessfully for every state but active; its text
    // tells the state.
    Systemctl({"is-active", ServiceOf(service)->unit.c_str()}, &active);
    if (active.empty()) return 0;
    state = StateOfActiveState(active);
  }
  status = ServiceStatusRecord();
  status.serviceType = kServiceWin32OwnProcess;
  status.currentState = state;
  status.controlsAccepted = state == kServiceRunning ? kServiceAcceptStop : 0;
  return 1;
}

// As on Windows, only a running service takes the stop; the stop is queued
// and the caller polls for its end.
int ControlService(ServiceHandle service, uint32_t control, ServiceStatusRecord& status) {
  if (control != kServiceControlStop) {
    errno = EINVAL;
    return 0;
  }
  ServiceStatusRecord current;
  if (!QueryStatus(service, current)) return 0;
  if (current.currentState != kServiceRunning) {
    errno = ESRCH;
    return 0;
  }
  if (!Systemctl({"--quiet", "stop", "--no-block", ServiceOf(service)->unit.c_str()})) {
    return 0;
  }
  status = current;
  status.currentState = kServiceStopPending;
  status.controlsAccepted = 0;
  return 1;
}

// The link an enable made: it outlives a disable that systemctl could not
// do (no running systemd for our own unit) and would start a unit of the
// same name later. Only a link to one of our units' places goes.
bool RemoveWantsLink(const Handle& handle) {
  std::string link = std::string(place.unitDirectory) + "multi-user.target.wants/" + handle.unit;
  char target[4096];
  ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length < 0) return errno == ENOENT || errno == ENOTDIR;
  target[length] = 0;
  std::string own = std::string(place.unitDirectory) + handle.unit;
  if (target != handle.path && target != own && target != PackageUnitPath(handle.unit)) {
    return true;
  }
  return unlink(link.c_str()) == 0 || errno == ENOENT;
}

int DeleteService(ServiceHandle service) {
  Handle* handle = ServiceOf(service);
  if (handle->packaged) {
    return Systemctl({"--quiet", "disable", handle->unit.c_str()}) && RemoveWantsLink(*handle);
  }
  bool systemd = SystemdRuns();
  if (systemd && !Systemctl({"--quiet", "disable", handle->unit.c_str()})) return 0;
  if (!RemoveWantsLink(*handle)) return 0;
  if (unlink(handle->path.c_str()) != 0) return 0;
  if (systemd) Systemctl({"--quiet", "daemon-reload"});
  return 1;
}

int CloseHandle(ServiceHandle handle) {
  if (handle != reinterpret_cast<ServiceHandle>(&managerHandle)) delete ServiceOf(handle);
  return 1;
}

}  // namespace

void SetSystemdPlace(const SystemdPlace& replacement) { place = replacement; }

ServiceManagerApi SystemServiceManager() {
  return ServiceManagerApi{StartDispatcher, RegisterControlHandler, SetStatus,
                           OpenManager,     CreateService,          OpenService,
                           ControlService,  QueryStatus,            DeleteService,
                           CloseHandle,     SleepMs,                PackageUnitOf};
}

int32_t NotifyListenerOpen(const char* path) {
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path, std::strlen(path));
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  unlink(path);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int NotifyListenerReceive(int32_t socket, char* out, unsigned size, int timeoutMs) {
  if (size == 0) return -1;
  pollfd watched = {socket, POLLIN, 0};
  int ready;
  while ((ready = poll(&watched, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  if (ready <= 0) return -1;
  ssize_t n = recv(socket, out, size - 1, 0);
  if (n < 0) return -1;
  out[n] = 0;
  return static_cast<int>(n);
}

void NotifyListenerClose(int32_t socket) { close(socket); }

int QueryRestartPolicy(ServiceHandle, RestartPolicy&, int&) {
  // The unit file carries it; tests read that.
  errno = ENOSYS;
  return 0;
}

void RaiseServiceStopSignal() {
  // At the dispatcher's thread: a test process has threads of its own that
  // do not block the signal, which systemd's process-wide one would kill.
  if (dispatcherWake.load() >= 0) pthread_kill(dispatcherThread, SIGTERM);
}

}  // namespace plat
