#include "server/console.h"

#include <cstdio>
#include <cstdlib>

void RunConsole() {
  std::printf("Console mode is not available in this build.\n");
  std::exit(-1);
}
