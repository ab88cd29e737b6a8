// Where the renderer is looked for, checked once at each start so that an
// operator hears of a missing renderer before the first job fails on it.
#pragma once

// Warns on the console (console mode) and in the log when the renderer that
// jobs will start is missing or cannot be started; nothing for the debug
// launch, which names its own. 1 when there was nothing to warn of.
int WarnUnlessRendererInstalled();
