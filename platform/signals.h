// Termination signals of a long-lived process, taken by one watcher thread:
// interrupt, termination and hang-up are blocked in every thread (block
// them before any thread starts, threads inherit the mask) and waited for
// synchronously. A closed peer never ends the process.
#pragma once

namespace zarvo::platform {

// Blocks interrupt, termination and hang-up in the calling thread (and in
// threads it starts later); broken pipes are ignored process-wide.
void BlockTerminationSignals();
// Undoes the block for a process that installs no watcher.
void UnblockTerminationSignals();
// Waits for the next blocked termination signal; returns its number.
int WaitTerminationSignal();

}  // namespace zarvo::platform
