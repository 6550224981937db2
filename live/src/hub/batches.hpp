// Heavy batches, applied on the batch lane: a batch whose work grows with a large part of its file (a
// delete of a subtree of many thousand layers) is applied there instead of on the hub thread (one job at
// a time, in the order they came). The room's
// session comes here with the batch and goes back with what it answered; meanwhile the room's events wait
// in order on the hub and every other room goes on.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "corvanta/base/worker_pool.hpp"
#include "corvanta/document/session/session.hpp"
#include "corvanta/live/conn/writer.hpp"
#include "corvanta/live/hub/event.hpp"

namespace corvanta::live::hub {

// Why a sender's rejected batch went unanswered: it already owed its message bucket too much, its
// corrections wouldn't fit its queued-byte caps, or (`Here`) they grew past what the hub thread builds
// itself and are to be built on the batch worker.
enum class Unpaid { No, Messages, QueuedBytes, Here };

// What the sender of a rejected batch pays for its corrections, from the bytes of their binary form as
// they are built (see the constants in batches.cpp). Everything it uses is safe to use from any thread;
// it holds its own copies of the sender's writer and bucket, so the sender may go meanwhile.
class CorrectionsPayer {
  public:
    // `size`: the rejected message's bytes; `most_here`: the bytes past which building stops with
    // Unpaid::Here.
    CorrectionsPayer(const conn::Writer& writer, std::shared_ptr<conn::MessageBudget> messages, uint64_t size,
                     uint64_t most_here = UINT64_MAX);
    CorrectionsPayer(const CorrectionsPayer&) = delete;
    CorrectionsPayer& operator=(const CorrectionsPayer&) = delete;

    // The payment to build with (it refers to this payer).
    const doc::CorrectionsPayment& payment() const { return payment_; }
    Unpaid unpaid() const { return unpaid_; }
    // Building goes on elsewhere with no bound but the sender's own: what was charged so far stays paid.
    void build_anywhere() {
        most_here_ = UINT64_MAX;
        unpaid_ = Unpaid::No;
    }

  private:
    bool pay(uint64_t bytes);

    conn::Writer writer_;
    std::shared_ptr<conn::MessageBudget> messages_;
    uint64_t free_;
    uint64_t most_here_;
    double charged_ = 0;
    Unpaid unpaid_ = Unpaid::No;
    doc::CorrectionsPayment payment_;
};

// Builds the corrections of `later` into `rejected` (none when they can't be built) with the payer's
// payment, or with none; false when the payer refused (nothing is to be answered then).
bool build_into(doc::ServerMessage::Rejected& rejected, const doc::CorrectionsLater& later,
                const CorrectionsPayer* payer);
// The same, giving the rejection's wire form with its corrections (null when the payer refused): the
// corrections are never held as a list.
conn::SharedBytes encode_with_corrections(const doc::ServerMessage::Rejected& rejected,
                                          const doc::CorrectionsLater& later, const CorrectionsPayer* payer);

// One batch applied away from the hub thread, or the corrections of a rejected batch built there, shared
// by the hub and the worker.
struct BatchJob {
    std::string file;
    uint64_t serial = 0;  // the hub's count of such batches, naming this one
    doc::ClientId client = 0;
    // A batch: the room's session and the message. Corrections: the rejection (in `out`) and what they
    // are built from; the session stays in its room, whose events wait all the same.
    std::optional<doc::Session> session;
    std::optional<doc::ClientMessage> message;
    std::optional<doc::CorrectionsLater> correcting;
    // The sender's payment for corrections (none when it has no bucket to pay from).
    std::unique_ptr<CorrectionsPayer> payer;
    hub::EventSender answer;
    // The answer: what the session sent, or what was thrown. A rejection whose corrections were built
    // here carries none in `out`: its wire form, with them, is `rejected`.
    doc::Outbounds out;
    conn::SharedBytes rejected;
    std::exception_ptr error;
    Completion applied;  // the answer is in place
};

// Applies the job's batch to its session (building the corrections of a rejection), or builds the
// corrections it carries, and marks it done, then tells the hub through `answer`.
void run_batch_job(BatchJob& job);
// Waits for the job to be done.
void wait_batch_job(BatchJob& job);

}  // namespace corvanta::live::hub
