#include "corvanta/base/memory.hpp"

#include "corvanta/base/background.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace corvanta {

namespace {
// About a millisecond of the system's work per slice where page handling is slowest.
constexpr std::size_t kSliceBytes = std::size_t{2} << 20;
}  // namespace

void release_pages_gently(void* p, std::size_t n) noexcept {
    if (p == nullptr || n < kGentleReleaseFrom) return;
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const auto page = static_cast<uintptr_t>(page_size > 0 ? page_size : 4096);
    const auto start = reinterpret_cast<uintptr_t>(p);
    uintptr_t at = (start + page) & ~(page - 1);  // past the page the block starts in
    const uintptr_t end = (start + n) & ~(page - 1);
    while (at < end) {
        const uintptr_t slice_end = std::min<uintptr_t>(end, at + kSliceBytes);
        // Failing leaves the pages to the free that follows: nothing is lost.
        (void)::madvise(reinterpret_cast<void*>(at), slice_end - at, MADV_DONTNEED);
        at = slice_end;
    }
}

namespace {

class Freer {
  public:
    void free(std::shared_ptr<const Bytes> bytes) noexcept {
        {
            const std::lock_guard lock(mu_);
            if (!started_) {
                try {
                    std::thread([this] { run(); }).detach();
                    started_ = true;
                } catch (...) {
                    // No thread: freed below, by the caller.
                }
            }
            if (started_) {
                try {
                    queue_.push_back(std::move(bytes));
                    changed_.notify_one();
                    return;
                } catch (...) {
                }
            }
        }
        release(std::move(bytes));
    }

  private:
    static void release(std::shared_ptr<const Bytes> bytes) noexcept {
        if (bytes && bytes.use_count() == 1)
            release_pages_gently(const_cast<uint8_t*>(bytes->data()), bytes->size());
        bytes.reset();
    }
    void run() {
        become_background_thread("mem-free");
        for (;;) {
            std::shared_ptr<const Bytes> bytes;
            {
                std::unique_lock lock(mu_);
                changed_.wait(lock, [&] { return !queue_.empty(); });
                bytes = std::move(queue_.front());
                queue_.pop_front();
            }
            release(std::move(bytes));
        }
    }
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<const Bytes>> queue_;
    bool started_ = false;
};

}  // namespace

void free_in_background(std::shared_ptr<const Bytes> bytes) noexcept {
    if (!bytes) return;
    static Freer* freer = new Freer;  // lives as long as the process, with its thread
    freer->free(std::move(bytes));
}

}  // namespace corvanta
