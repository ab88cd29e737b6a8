// Server.ini as a value: what the server is configured with, read and written
// whole.
#pragma once

#include <cstddef>
#include <cstdint>

#include "env/paths.h"

// The default manager host: a manager on the same machine works unconfigured.
extern const char kDefaultManagerName[];
constexpr int kSettingsVersion = 110;

// The settings the renderer's supervisor goes by; ackTimeout and ackRetries
// serve registration and the sessions too.
struct RendererLimits {
  float ackTimeout = 20.0f;
  int32_t ackRetries = 6;
  uint32_t renderTimeout = 14400;  // seconds
  uint32_t loadTimeout = 300;      // seconds
};

// The [Metrics] section; read when present, never written.
struct MetricsSettings {
  uint16_t port = 0;  // 0: the endpoint is off
  char address[kPathMax] = "127.0.0.1";
};

struct Settings {
  char managerName[kPathMax] = "localhost";
  uint16_t port = 1700;
  uint16_t managerPort = 1708;
  RendererLimits limits;
  char archiveCommand[kPathMax] = "pkunzip";
  char archiveOptions[kPathMax] = "-o";
  MetricsSettings metrics;
};

// Reads Server.ini into settings, whose values stand for the keys that fall
// back to what is set; the debug level goes to the process-wide debugLevel.
// 0 when there is no file: the defaults are written, and where they cannot
// be, defaultsFailure (of size bytes) names the file and the cause; else it
// is left empty.
int LoadSettings(Settings& settings, char* defaultsFailure, size_t size);
// 1 when every key was written; at the first failure 0, its cause left where
// LastErrorCode finds it.
int SaveSettings(const Settings& settings);
