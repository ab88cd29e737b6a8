/*
 * Prints the build, and rehearses the settings part of a start with the results on standard
 * output. CheckSettings turns off log output, routes events to SayEvent and forbids settings
 * writes before it loads Server.ini, since the load may log and would otherwise write defaults.
 * The exit code comes from the load's result, the file's readability and the manager's name.
 * Warnings are only counted for the closing line and do not change it.
 */
#include "host/check.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "build_id.h"
#include "env/log.h"
#include "env/paths.h"
#include "env/settings_checks.h"
#include "host/command_line.h"
#include "platform/listener.h"
#include "platform/platform.h"
#include "renderer/renderer_place.h"
#include "env/settings.h"
#include "server/render_server.h"

namespace {

// Zeroed by CheckSettings, so that a second check in the same process does not add to the first
// one's count.
int warnings = 0;
int errors = 0;

void SayEvent(uint16_t type, const char* message) {
  if (type == kEventError) {
    ++errors;
    std::printf("error: %s\n", message);
  } else if (type == kEventWarning) {
    ++warnings;
    std::printf("warning: %s\n", message);
  }
}

void Silent(const char*) {}

// Clang defines __GNUC__ too, so it has to be tested first.
const char* CompilerText() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "GCC " __VERSION__;
#else
  return "unknown compiler";
#endif
}

// In the file's own form, so that the block can be pasted back.
void PrintSettings(const Settings& server, const char* file) {
  std::printf("\nSettings a start would use (from %s):\n\n", file);
  std::printf("[Network Configuration]\n");
  std::printf("Manager=%s\n", server.managerName);
  std::printf("Port=%u\n", static_cast<unsigned>(server.port));
  std::printf("Manager Port=%u\n", static_cast<unsigned>(server.managerPort));
  std::printf("[Timers]\n");
  // The cast drops any fraction of the float: 20.0 prints as 20.
  std::printf("Acknowledgment Timeout=%d\n", static_cast<int>(server.limits.ackTimeout));
  std::printf("Acknowledgment Retries=%d\n", static_cast<int>(server.limits.ackRetries));
  std::printf("Kelvo Rendering Timeout=%u\n", static_cast<unsigned>(server.limits.renderTimeout));
  std::printf("Kelvo Loading Timeout=%u\n", static_cast<unsigned>(server.limits.loadTimeout));
  std::printf("[Debug]\n");
  // The level is no member of Settings: the load leaves it in the process-wide debugLevel, so it
  // must have run before this.
  std::printf("Level=%d\n", static_cast<int>(debugLevel.load()));
  std::printf("[Archive]\n");
  std::printf("Command=%s\n", server.archiveCommand);
  std::printf("Options=%s\n", server.archiveOptions);
  std::printf("[Metrics]\n");
  std::printf("Port=%u%s\n", static_cast<unsigned>(server.metrics.port),
              server.metrics.port == 0 ? " ; the endpoint is off" : "");
  std::printf("Address=%s\n\n", server.metrics.address);
  char renderer[kPathMax];
  std::printf("Renderer: %s\n", RendererExecutablePath(paths->homeDir, renderer));
  std::printf("Manager's name: %s\n",
              plat::IsNumericAddress(server.managerName)
                  ? "a numeric address"
                  : "not looked up by the check (a start that cannot resolve it fails)");
}

int Verdict(int code, const char* text) {
  std::printf("\n%s (%d warning%s).\n", text, warnings, warnings == 1 ? "" : "s");
  return code;
}

}  // namespace

int PrintVersion() {
  std::printf("%s Release %4.2f\n", kDisplayName, kReleaseNumber);
  std::printf("Build %s (%s, %s, %s)\n", KELVO_BUILD_ID, plat::kSystemName, CompilerText(),
              KELVO_BUILD_TYPE[0] != 0 ? KELVO_BUILD_TYPE : "no build type");
  return 0;
}

int CheckSettings() {
  warnings = 0;
  errors = 0;
  // ServerMain runs this option before InitPaths, so the paths used below have to be found here.
  if (!LocatePaths()) {
    std::printf("error: the program's own path is unknown or too long.\n");
    return kCheckFailed;
  }
  SetLogFileWrites(false);
  LogSinks sinks = DefaultLogSinks();
  sinks.debugger = Silent;
  sinks.console = Silent;
  SetLogSinks(sinks);
  SetEventObserver(SayEvent);
  SetSettingsReadOnly(true);
  std::printf("%s Release %4.2f: checking the settings; nothing is written.\n", kDisplayName,
              kReleaseNumber);
  // Twice kPathMax, so that a path too long for a kPathMax buffer can still be built and measured
  // below.
  char file[2 * kPathMax];
  std::snprintf(file, sizeof file, "%sServer.ini", paths->networkDir);
  // On the heap because Settings holds four buffers of kPathMax bytes; nothrow turns a lack of
  // memory into the null tested next.
  std::unique_ptr<Settings> server(new (std::nothrow) Settings());
  if (!server) {
    std::printf("error: no memory for the settings.\n");
    return kCheckFailed;
  }
  int code = kCheckPassed;
  char defaultsFailure[2 * kPathMax] = "";
  if (!LoadSettings(*server, defaultsFailure, sizeof defaultsFailure)) {
    // A failed load has two meanings. With no file at a usable path, a start would write the
    // defaults, which is kCheckNoSettings. A file that exists but did not load, or a path of
    // kPathMax characters or more, which leaves no room for the terminator, is a failure.
    bool fits = std::strlen(file) < static_cast<size_t>(kPathMax);
    code = FileExists(file) || !fits ? kCheckFailed : kCheckNoSettings;
  } else {
    char cause[160];
    // Keys that cannot be read fall back to set values, so a successful load does not prove that
    // the file opened. A readable file with no known key still passes.
    if (JudgeSettingsFile(file, cause, sizeof cause) == SettingsContent::kUnreadable) {
      code = kCheckFailed;
    }
    if (server->managerName[0] == 0) {
      // Reaches the output through SayEvent, since the console sink is silent.
      LogEvent(kEventError, "[Network Configuration] Manager is empty: a start would fail (no "
                            "manager to resolve).");
      code = kCheckFailed;
    }
    WarnUnlessRendererInstalled();
    PrintSettings(*server, file);
  }
  server.reset();
  SetEventObserver(nullptr);
  switch (code) {
    case kCheckPassed:
      return Verdict(code, "A start would go ahead with these settings");
    case kCheckNoSettings:
      return Verdict(code, "A start would write the default settings and stop (exit code 2)");
    default:
      return Verdict(code, "A start would fail for these settings, or they cannot be read");
  }
}
