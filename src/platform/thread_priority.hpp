// Scheduling for work that must not be felt while the player plays.
#pragma once

namespace vantorix::platform {

// Gives the calling thread the lowest CPU priority (the idle scheduling class) and the idle
// I/O class, so that it runs and reads only on what the rest of the system leaves. Threads it
// starts afterwards inherit both. Best effort: whatever the system refuses stays as it was.
void yieldToForeground();

// The calling thread's id in the system, for the overload below.
int currentThreadId();
// The same for `thread`, another thread of this process, from any thread; from then on, not for
// the threads it had started before.
void yieldToForeground(int thread);

} // namespace vantorix::platform
