// Threads that do bulk work beside the ones that serve people.
#pragma once

namespace corvanta {

// Names the calling thread and marks it as background work: when processors are scarce, the threads
// that serve people go first. It runs as a batch thread at niceness 10, and asks the system for short
// turns (half a millisecond, where the system takes such a request): a serving thread that becomes ready
// while it runs then waits for the end of a short turn, not of a full one.
void become_background_thread(const char* name) noexcept;

}  // namespace corvanta
