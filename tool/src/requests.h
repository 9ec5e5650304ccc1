// Requests that reach the running tool from outside (signals), read by the main thread between
// files: a stop (SIGTERM, SIGINT) and a reload of the configuration (SIGHUP).
//
// A load is never interrupted by a request: the tool finishes the file it is loading, then
// the pass looks here before taking the next file and ends early when anything is pending.
// Process-wide, because a pass is called from the watch loop through an interface that knows
// nothing of signals; the flags are atomics, so the signal thread and the main thread share them.
#pragma once

namespace scree::requests {

// A stop was asked for by `signal`. Only the first stop counts; later calls change nothing.
void ask_stop(int signal);
// A reload was asked for.
void ask_reload();

bool stop_asked();
// The signal of the first stop request; 0 when there was none.
int stop_signal();
// Whether a reload is pending, and clears it.
bool take_reload();

// Whether a pass should end before its next file: a stop or a reload is pending.
bool pending();

// Clears every request (tests that run several loops in one process).
void reset_for_testing();

}  // namespace scree::requests
