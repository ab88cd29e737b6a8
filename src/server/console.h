// The console host: one server in a console window until Ctrl+C.
#pragma once

void RunConsole();
