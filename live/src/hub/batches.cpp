#include "batches.hpp"

#include <cmath>
#include <utility>

#include "corvanta/base/clock.hpp"
#include "corvanta/net/wire/wire.hpp"

namespace corvanta::live::hub {

namespace {

// The corrections of a rejected batch rebuild everything it named, which may be far more than the
// message itself: a 7-byte delete of a page of 20,000 layers makes a 926 KiB answer. They are built off
// the hub thread and paid for from the sender's message bucket as they are built, counted from the bytes
// of their binary form: the message's own bytes pay for four times as many; beyond that, every 2 KiB
// costs one message (a full bucket of 400 pays for 800 KiB, its rate of 100 a second for 200 KiB a
// second). A single refusal is served whatever its size: its charge may take the bucket below empty, and
// the connection then reads nothing more until the bucket holds a message again. The bucket owes at most
// two full buckets however much it is charged (800 messages, 8 s of refill), so a refusal of a large file
// holds its sender's reading no longer than that. A refusal that has anything to pay while its sender
// already owes more than a full bucket is not served: the sender is disconnected as one that sends too
// many messages. So a flood of such messages is slowed to what the bucket pays for, then shed. The
// answer must also fit the sender's queued-byte caps, or the sender is let go as one that can't keep up.
constexpr uint64_t kFreeCorrectionBytesPerByte = 4;
constexpr uint64_t kCorrectionBytesPerMessage = 2048;

}  // namespace

CorrectionsPayer::CorrectionsPayer(const conn::Writer& writer, std::shared_ptr<conn::MessageBudget> messages,
                                   uint64_t size, uint64_t most_here)
    : writer_(writer),
      messages_(std::move(messages)),
      free_(size > UINT64_MAX / kFreeCorrectionBytesPerByte ? UINT64_MAX
                                                            : size * kFreeCorrectionBytesPerByte),
      most_here_(most_here),
      payment_{[this](uint64_t bytes) { return pay(bytes); }} {}

bool CorrectionsPayer::pay(uint64_t bytes) {
    if (bytes <= free_) return true;
    if (bytes > most_here_) {
        unpaid_ = Unpaid::Here;
        return false;
    }
    if (!writer_.has_room(bytes)) {
        unpaid_ = Unpaid::QueuedBytes;
        return false;
    }
    const double due =
        std::ceil(static_cast<double>(bytes - free_) / static_cast<double>(kCorrectionBytesPerMessage)) -
        charged_;
    if (due <= 0) return true;
    const clock::Instant now = clock::monotonic_now();
    // Whether the sender may run into debt is decided once per refusal, before its first charge. The
    // shed bound: more than a full bucket owed (400 messages with the default limits, the price of 800 KiB
    // of corrections beyond what the bucket held). A single refusal never meets it, whatever its size:
    // its own charges come after the check, and a sender whose reading waited for its debt owes nothing
    // when its next message is read. Only messages read before an earlier refusal's charge landed (a
    // flood) find the sender owing; whatever it owes, the bucket lets off all past two full buckets.
    if (charged_ == 0 && messages_->owed(now) > messages_->capacity()) {
        unpaid_ = Unpaid::Messages;
        return false;
    }
    messages_->charge(now, due);
    charged_ += due;
    return true;
}

bool build_into(doc::ServerMessage::Rejected& rejected, const doc::CorrectionsLater& later,
                const CorrectionsPayer* payer) {
    auto built = doc::build_corrections(later.state, later.changes, payer ? &payer->payment() : nullptr);
    if (!built.ok()) return true;  // the rejection goes with no corrections
    if (!built->has_value()) return false;
    rejected.corrections = std::move(**built);
    return true;
}

conn::SharedBytes encode_with_corrections(const doc::ServerMessage::Rejected& rejected,
                                          const doc::CorrectionsLater& later, const CorrectionsPayer* payer) {
    auto built = doc::encode_corrections(later.state, later.changes, payer ? &payer->payment() : nullptr);
    doc::EncodedChanges none;
    if (built.ok() && !built->has_value()) return nullptr;
    auto bytes = net::wire::encode_rejected(rejected.batch, rejected.reason, built.ok() ? **built : none);
    if (!bytes.ok()) bytes = net::wire::encode_rejected(rejected.batch, rejected.reason, none);
    return bytes.ok() ? std::make_shared<const Bytes>(std::move(bytes).value()) : nullptr;
}

void run_batch_job(BatchJob& job) {
    try {
        if (job.session) {
            std::optional<doc::CorrectionsLater> later;
            job.out = job.session->handle_message(job.client, std::move(*job.message),
                                                  job.payer ? &later : nullptr);
            if (later) job.correcting = std::move(later);
        }
        if (job.correcting) {
            // A rejection is the session's one answer.
            const auto* rejected =
                job.out.empty() ? nullptr : job.out.front().message.get_if<doc::ServerMessage::Rejected>();
            if (rejected != nullptr) {
                job.rejected = encode_with_corrections(*rejected, *job.correcting, job.payer.get());
                if (!job.rejected) job.out.clear();
            }
            job.correcting.reset();
        }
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

}  // namespace corvanta::live::hub
