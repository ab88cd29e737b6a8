// The options that look and change nothing: the release and build, and the
// check of the settings a start would use.
#pragma once

// Prints the release, the build's commit, system, compiler and build type; 0.
int PrintVersion();

// Reads Server.ini as a start would, writing nothing (no defaults, no lock,
// no log entry, no trace line) and touching no network (the manager's name is
// not looked up), and prints every warning and the settings it would use.
// 0 when a start would go ahead with them, 1 when it would fail for them or
// the file cannot be read, 2 when there is no Server.ini (a start would write
// the defaults and stop).
int CheckSettings();

// Exit codes of CheckSettings.
constexpr int kCheckPassed = 0;
constexpr int kCheckFailed = 1;
constexpr int kCheckNoSettings = 2;
