/*
 * Turns the process's arguments into one action and an exit code. ServerMain handles an option
 * that changes nothing at once; otherwise it settles the paths, tests the platform and then runs
 * either the service dispatcher, when there are no arguments, or the first option. The table's
 * wrappers call through actions, so a replacement given to SetHostActions has to be in place
 * before ServerMain runs.
 */
#include "host/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/check.h"
#include "host/install.h"
#include "platform/platform.h"
#include "host/console.h"

const char kDisplayName[] = "Kelvo Network Renderer Server";
const char kServiceName[] = "KelvoServer";

char programName[kPathMax] = "";
char errorText[kPathMax] = "";

namespace {

HostActions actions = DefaultHostActions();

// The table holds wrappers like this one, not the pointers in actions, so that a later
// SetHostActions still takes effect.
int RunConsoleOption() { return actions.runConsole(); }

// The renderer is then started from SRVDBG and SRVEXE.
int RunDebugConsoleOption() {
  // Has to be set before the call, which returns only after the console host has ended.
  debugLaunch = 1;
  return actions.runConsole();
}

int UsageOption() {
  PrintUsage();
  return 0;
}

int CheckOption() { return actions.checkSettings(); }

int InstallChosen() { return actions.install(); }
int RemoveOption() { return actions.removeService(); }

struct OptionRow {
  char letter;
  int (*perform)();
};

// Only the character after the dash or slash is compared, so -install and -i both reach
// InstallChosen.
const OptionRow kOptions[] = {
    {'?', UsageOption},   {'c', CheckOption}, {'d', RunConsoleOption}, {'i', InstallChosen},
    {'m', RunDebugConsoleOption}, {'r', RemoveOption},
};

bool IsOption(const char* argument) {
  return argument[0] == '-' || argument[0] == '/';
}

// The long options, whole words; null for any other argument.
using OptionAction = int (*)();
OptionAction LongOption(const char* argument) {
  if (std::strcmp(argument, "--version") == 0) return PrintVersion;
  if (std::strcmp(argument, "--check") == 0) return CheckOption;
  return nullptr;
}

// The options that change nothing run before the layout is settled, which
// would create Network/ and log its creation.
bool ChangesNothing(const char* argument) {
  OptionAction action = LongOption(argument);
  // As in kOptions the letter alone decides, so /c and -check count too. Reading argument[1] is in
  // bounds: IsOption has seen a first character, so at worst this is the terminator.
  if (action == nullptr && IsOption(argument) && argument[1] == 'c') action = CheckOption;
  return action != nullptr;
}

// The dispatcher's outcome tells a start by the service manager from one by hand. Error 1063 means
// that no service manager is waiting for this process, so the console host takes over. A service
// that ran but failed to start leaves failedStartError at 0, and its own exit code is returned
// instead of trying again in the console.
int RunWithoutArguments() {
  uint32_t failedStartError = 0;
  int result = actions.runServiceDispatcher(failedStartError);
  if (result == 0) return 0;
  if (failedStartError == kErrorFailedServiceControllerConnect) {
    return actions.runConsole();
  }
  return result;
}

}  // namespace

void SetHostActions(const HostActions& replacement) { actions = replacement; }

int HostActions::CheckSettingsAction() { return CheckSettings(); }

int OptionExitCode(const char* argument) {
  // Long options go first, as their second character is a dash, which no row has. An unknown one,
  // or a lone dash, ends in the usage text and -1.
  if (OptionAction action = LongOption(argument)) return action();
  for (const OptionRow& row : kOptions) {
    if (argument[1] == row.letter) return row.perform();
  }
  PrintUsage();
  return -1;
}

void HandleOption(const char* argument) { std::exit(OptionExitCode(argument)); }

int ServerMain(int argc, char** argv) {
  const char* first = nullptr;
  for (int i = 1; i < argc && first == nullptr; ++i) {
    if (IsOption(argv[i])) first = argv[i];
  }
  if (first != nullptr && ChangesNothing(first)) {
    const char* name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    std::snprintf(programName, sizeof programName, "%s", name);
    return OptionExitCode(first);
  }
  if (!InitPaths()) {
    std::printf("Unable to install %s\n%s\n", kDisplayName,
                SystemErrorText(errorText, kPathMax));
    return -1;
  }
  // A process may be started with no arguments at all, not even its name.
  const char* invocation = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::snprintf(programName, sizeof programName, "%s", invocation);
  int platform = PlatformId();
  if (platform == kPlatformWindows95) return actions.runConsole();
  // Also taken when PlatformId could not ask the system and gave -1.
  if (platform != kPlatformNT) {
    std::printf("This service can only run under Windows/NT\n");
    return -1;
  }
  if (argc < 2) return RunWithoutArguments();
  for (int i = 1; i < argc; ++i) {
    // HandleOption does not return, so only the first option is performed. Plain words before it
    // are skipped, and with no option at all the usage follows.
    if (IsOption(argv[i])) HandleOption(argv[i]);
  }
  PrintUsage();
  return -1;
}

void PrintBanner() {
  std::printf("\n%s Release %4.2f\n", kDisplayName, kReleaseNumber);
  std::printf("A render node of the Kelvo network rendering farm.\n");
}

void PrintUsage() {
  PrintBanner();
  std::printf("\nUsage: %s [options] <Enter>\n", programName);
  std::printf("\nWhere options:\n\n");
  std::printf("  -?          - This message\n");
  std::printf("  -c, --check - Check Server.ini: print the settings a start would use\n");
  std::printf("                and its warnings; write nothing (exit 1 when a start\n");
  std::printf("                would fail for them, 2 when there is no Server.ini)\n");
  std::printf("  -d          - Run in the console until Ctrl+C\n");
  std::printf("  -m          - As -d, starting the renderer from SRVDBG and SRVEXE\n");
  std::printf("  -install    - Install Service\n");
  std::printf("  -remove     - Remove Service\n");
  std::printf("  --version   - Print the release and the build\n");
  std::printf("\n");
}

int PlatformId() {
  int id = -1;
  if (!plat::QueryPlatformId(id)) {
    std::printf("Couldn't get operating\tsystem version\tinfo\n");
    return -1;
  }
  return id;
}

char* FormatSystemError(char* buffer, int length, uint32_t code,
                        const char* systemText) {
  buffer[0] = 0;
  if (systemText == nullptr) return buffer;
  int textLength = static_cast<int>(std::strlen(systemText));
  // The 14 bytes are " (0x", up to eight hex digits, ")" and the terminator. A text of 16
  // characters, line end included, thus needs a length of 30; at 29 the result is empty rather
  // than cut.
  if (textLength + 14 > length) return buffer;
  // Drops the two characters of the line end: "Access denied." with its line end and code 5
  // becomes "Access denied. (0x5)".
  int kept = textLength >= 2 ? textLength - 2 : 0;
  std::snprintf(buffer, length, "%.*s (0x%x)", kept, systemText,
                static_cast<unsigned>(code));
  return buffer;
}

char* SystemErrorText(char* buffer, int length) {
  // Read first, before another system call can replace the code.
  uint32_t code = plat::LastErrorCode();
  char text[1024];
  int textLength = plat::SystemMessage(code, text, sizeof text);
  // A negative length, or one that does not fit text, gives an empty string instead of a partial
  // message.
  if (textLength < 0 || textLength >= static_cast<int>(sizeof text)) {
    buffer[0] = 0;
    return buffer;
  }
  return FormatSystemError(buffer, length, code, text);
}
