/*
 * Passes the arguments to ServerMain, whose result is the exit code.
 */
#include "host/command_line.h"

int main(int argc, char** argv) { return ServerMain(argc, argv); }
