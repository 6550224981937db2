// The thread that applies heavy batches: a batch whose work grows with a large part of its file (a
// delete of a subtree of many thousand layers) is applied here instead of on the hub thread. The room's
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

// Why a sender's rejected batch went unanswered: its corrections couldn't be paid for from its message
// bucket, or wouldn't fit its queued-byte caps.
enum class Unpaid { No, Messages, QueuedBytes };

// How the corrections of a rejected batch are paid for: from the sender's message bucket and within its
// queued-byte caps, the message's own bytes paying for some of them (see corrections_payment). Refusal
// is recorded in `unpaid`. Everything it uses is safe to use from any thread.
doc::CorrectionsPayment payment_from(const conn::Writer& writer, conn::MessageBudget& messages, uint64_t size,
                                     Unpaid& unpaid);

// One batch applied away from the hub thread, shared by the hub and the worker.
struct BatchJob {
    std::string file;
    uint64_t serial = 0;  // the hub's count of such batches, naming this one
    doc::ClientId client = 0;
    std::optional<doc::Session> session;
    std::optional<doc::ClientMessage> message;
    // The sender's payment for corrections and the copies of its writer and bucket it uses.
    std::optional<conn::Writer> writer;
    std::shared_ptr<conn::MessageBudget> messages;
    std::optional<doc::CorrectionsPayment> payment;
    hub::EventSender answer;
    // The answer: what the session sent, whether the sender couldn't pay, or what was thrown.
    doc::Outbounds out;
    Unpaid unpaid = Unpaid::No;
    std::exception_ptr error;
    Completion applied;  // the answer is in place
};

// Applies the job's batch to its session and marks it done, then tells the hub through `answer`.
void run_batch_job(BatchJob& job);
// Waits for the job to be done.
void wait_batch_job(BatchJob& job);

class BatchWorker {
  public:
    // One thread, jobs in the order they came; the thread starts with the first job. Jobs not started
    // when the worker goes are dropped (their rooms are gone); the one running is finished first.
    BatchWorker();
    virtual ~BatchWorker() = default;
    BatchWorker(const BatchWorker&) = delete;
    BatchWorker& operator=(const BatchWorker&) = delete;

    // False, and the job not taken, when the thread couldn't start.
    virtual bool submit(std::shared_ptr<BatchJob> job);

  private:
    WorkerPool pool_;
};

}  // namespace corvanta::live::hub
