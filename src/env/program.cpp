#include "env/program.h"

std::atomic<int> debugLaunch{0};
