#pragma once

// Stopping long reads from outside.
//
// Opening a large file reads every page; a caller (the Python bindings, so
// Ctrl-C works) installs a check for its thread with ScopedInterruptionCheck.
// Page stores call CheckForInterruption() between page runs; the check
// throws whatever the caller chose to stop the read, and the exception
// unwinds like any other read error. Reads on other threads (the parallel
// page pass) never call the check: they stop when their store sees that the
// calling thread was interrupted (see FileStorage).

namespace sdf::domain {

using InterruptionCheck = void (*)();

// Runs this thread's check, if one is installed, once every few hundred
// calls (a check may take a lock).
// Returns whether a check is installed on this thread.
bool CheckForInterruption();

// Runs this thread's check, if one is installed, now: for a thread that
// waits on another one's work rather than reading pages itself.
void CheckForInterruptionNow();

// Installs `check` for the current thread for the guard's lifetime.
class ScopedInterruptionCheck {
public:
    explicit ScopedInterruptionCheck(InterruptionCheck check);
    ~ScopedInterruptionCheck();
    ScopedInterruptionCheck(const ScopedInterruptionCheck&) = delete;
    ScopedInterruptionCheck& operator=(const ScopedInterruptionCheck&) = delete;

private:
    InterruptionCheck previous_;
};

}  // namespace sdf::domain
