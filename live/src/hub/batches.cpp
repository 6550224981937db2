#include "batches.hpp"

#include <cmath>
#include <utility>

#include "corvanta/base/clock.hpp"

namespace corvanta::live::hub {

namespace {

// The corrections of a rejected batch rebuild everything it named, which may be far more than the
// message itself: a 7-byte delete of a page of 20,000 layers makes a 926 KiB answer and tens of
// milliseconds of work. The message's own bytes pay for four times as many bytes of corrections; beyond
// that, every 512 bytes cost the sender one message of its message bucket (a full bucket of 400 pays for
// 200 KiB, about 10 ms of work; its rate of 100 a second for 50 KiB a second), and the whole answer must
// fit the sender's queued-byte caps. Both are checked before anything is built, from an estimate whose
// walk stops once the answer could never be paid for. A sender that can't pay is disconnected as one that
// sends too many messages (or can't keep up) is: a flood of such messages is slowed to what the sender's
// budgets allow, or shed, never served.
constexpr uint64_t kFreeCorrectionBytesPerByte = 4;
constexpr uint64_t kCorrectionBytesPerMessage = 512;

}  // namespace

doc::CorrectionsPayment payment_from(const conn::Writer& writer, conn::MessageBudget& messages, uint64_t size,
                                     Unpaid& unpaid) {
    const uint64_t free =
        size > UINT64_MAX / kFreeCorrectionBytesPerByte ? UINT64_MAX : size * kFreeCorrectionBytesPerByte;
    const double held = messages.capacity() * static_cast<double>(kCorrectionBytesPerMessage);
    doc::CorrectionsPayment payment;
    // Counting stops once the answer could never be paid for.
    payment.most =
        free > UINT64_MAX - static_cast<uint64_t>(held) ? UINT64_MAX : free + static_cast<uint64_t>(held);
    payment.pay = [&writer, &messages, &unpaid, free](uint64_t bytes) {
        if (bytes <= free) return true;
        if (!writer.has_room(bytes)) {
            unpaid = Unpaid::QueuedBytes;
            return false;
        }
        const double cost =
            std::ceil(static_cast<double>(bytes - free) / static_cast<double>(kCorrectionBytesPerMessage));
        if (!messages.take_at_most_held(clock::monotonic_now(), cost)) {
            unpaid = Unpaid::Messages;
            return false;
        }
        return true;
    };
    return payment;
}

void run_batch_job(BatchJob& job) {
    try {
        job.out = job.session->handle_message(job.client, std::move(*job.message),
                                              job.payment ? &*job.payment : nullptr);
    } catch (...) {
        job.error = std::current_exception();
    }
    job.message.reset();
    job.applied.set();
    // A hub that has stopped no longer listens; it took the answer when it stopped.
    (void)job.answer.send(Event{Event::BatchApplied{job.file, job.serial}});
}

void wait_batch_job(BatchJob& job) {
    job.applied.wait();
}

BatchWorker::BatchWorker() : pool_({.name = "batch"}) {}

bool BatchWorker::submit(std::shared_ptr<BatchJob> job) {
    return pool_.submit_taking(job, [](std::shared_ptr<BatchJob>& taken) { run_batch_job(*taken); });
}

}  // namespace corvanta::live::hub
