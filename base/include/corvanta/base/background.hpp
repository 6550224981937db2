// Threads that do bulk work beside the ones that serve people.
#pragma once

#include <functional>

namespace corvanta {

// Names the calling thread and marks it as background work: when processors are scarce, the threads
// that serve people go first. It runs as a batch thread at niceness 10, and asks the system for short
// turns (half a millisecond, where the system takes such a request): a serving thread that becomes ready
// while it runs then waits for the end of a short turn, not of a full one.
void become_background_thread(const char* name) noexcept;

// Hands `work` to the process's background thread (one such thread, started with the first work, set up
// as above), which runs what it is given in order: for letting go of large things, which takes a while,
// without holding up the thread that let go. Takes `work` and gives true; gives false and leaves `work`
// as it is when that thread can't be had, and the caller does the work itself.
bool run_in_background(std::function<void()>& work) noexcept;

}  // namespace corvanta
