#pragma once
// Stopping a run by signal. SIGINT (Ctrl-C) and SIGTERM ask the run to stop once the
// pair in flight is done: the frame loop then closes every output as at a normal end
// (the overlay video gets its index and plays), prints the summary and exits with
// 128 + the signal's number (130, 143). A second signal of either kind ends the
// program at once, by the signal's default action.

namespace scenediff {

// Installs the handlers. A signal that was ignored when the program started (a
// background job of a shell without job control) stays ignored.
void catchStopSignals();

// The signal that asked the run to stop, or 0. Safe to call from any thread.
int stopSignal();

}  // namespace scenediff
