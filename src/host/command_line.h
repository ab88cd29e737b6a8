// How the process runs: the option table, the banner and usage texts, the
// platform test and the system error texts of the console messages.
#pragma once

#include <atomic>
#include <cstdint>

#include "env/paths.h"
#include "env/program.h"

extern const char kDisplayName[];
extern const char kServiceName[];

// The invocation name as the process received it; only the usage prints it.
extern char programName[kPathMax];
// The text of the last system error, for the console messages.
extern char errorText[kPathMax];

constexpr int kPlatformWindows95 = 1;
constexpr int kPlatformNT = 2;
constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;

// What the options lead to; tests replace them.
struct HostActions {
  int (*runConsole)();  // the console host's exit code
  int (*install)();  // the install option's whole procedure
  int (*removeService)();
  int (*runServiceDispatcher)(uint32_t& failedStartError);
  // -c and --check: the check's exit code.
  int (*checkSettings)() = CheckSettingsAction;
  static int CheckSettingsAction();
};
HostActions DefaultHostActions();
void SetHostActions(const HostActions& actions);

// The entry point: the process's exit code.
int ServerMain(int argc, char** argv);

// Performs one option and gives the exit code it ends the process with.
int OptionExitCode(const char* argument);
[[noreturn]] void HandleOption(const char* argument);

void PrintBanner();
void PrintUsage();
int PlatformId();

char* SystemErrorText(char* buffer, int length);
// The fit rule of SystemErrorText for a given code and system text (the text
// with its line end, or null when the system had none).
char* FormatSystemError(char* buffer, int length, uint32_t code,
                        const char* systemText);
