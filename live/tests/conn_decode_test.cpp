// The decoding lane: one message at a time, and no more while the large messages it decoded and that
// are still held exceed its budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "conn/decode_lane.hpp"
#include "corvanta/json/value.hpp"
#include "corvanta/net/wire/wire.hpp"

using namespace corvanta;
using namespace corvanta::live::conn;
using namespace std::chrono_literals;

namespace {

Bytes signal_of(std::size_t text) {
    return *net::wire::encode_client(
        doc::ClientMessage{doc::ClientMessage::Signal{"k", std::string(text, 'x')}});
}

// The answers of a lane, as they arrive.
struct Answers {
    std::mutex mutex;
    std::vector<ReadResult> got;
    DecodeLane::Done collect() {
        return [this](ReadResult r) {
            const std::lock_guard lock(mutex);
            got.push_back(std::move(r));
        };
    }
    std::size_t size() {
        const std::lock_guard lock(mutex);
        return got.size();
    }
    bool wait_for(std::size_t n) {
        for (int i = 0; i < 500 && size() < n; ++i)
            std::this_thread::sleep_for(10ms);
        return size() >= n;
    }
};

TEST(DecodeLane, WaitsWhileWhatItDecodedIsHeldBeyondItsBudget) {
    const Bytes a = signal_of(100), b = signal_of(100), c = signal_of(10);
    Answers answers;
    DecodeLane lane(a.size() + c.size() + 1);
    lane.submit(a, 1 << 20, answers.collect());
    lane.submit(b, 1 << 20, answers.collect());
    ASSERT_TRUE(answers.wait_for(1));
    // The first message is held (its answer keeps its share): the second doesn't fit beside it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_EQ(lane.held(), a.size());
    {
        const std::lock_guard lock(answers.mutex);
        auto& first = std::get<ReadMessage>(answers.got[0]);
        EXPECT_EQ(first.size, a.size());
        EXPECT_TRUE(first.message.is<doc::ClientMessage::Signal>());
        first.hold.reset();  // as the hub drops the message
    }
    ASSERT_TRUE(answers.wait_for(2));
    EXPECT_EQ(lane.held(), b.size());
    // A message that fits beside the held one goes on; one that doesn't read gives its share back.
    Bytes junk = c;
    junk.push_back(0);
    lane.submit(junk, 1 << 20, answers.collect());
    ASSERT_TRUE(answers.wait_for(3));
    {
        const std::lock_guard lock(answers.mutex);
        const auto* refused = std::get_if<Refusal>(&answers.got[2]);
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->text, "that message couldn't be read");
        answers.got.clear();
    }
    EXPECT_EQ(lane.held(), 0u);
}

TEST(DecodeLane, OneMessageOverTheBudgetStillGoesWhenNothingIsHeld) {
    const Bytes big = signal_of(4096);
    Answers answers;
    DecodeLane lane(16);
    lane.submit(big, 1 << 20, answers.collect());
    lane.submit(big, 1 << 20, answers.collect());
    ASSERT_TRUE(answers.wait_for(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(answers.size(), 1u);
    {
        const std::lock_guard lock(answers.mutex);
        answers.got.clear();
    }
    ASSERT_TRUE(answers.wait_for(1));
}

TEST(DecodeLane, AMessageInPiecesIsJoinedAndChargedWhole) {
    // A signal cut into three pieces (the first in `data`): decoded as the whole message, its full
    // size charged.
    const Bytes whole = signal_of(5000);
    RawMessage cut{
        Bytes(whole.begin(), whole.begin() + 7),
        {Bytes(whole.begin() + 7, whole.begin() + 2000), Bytes(whole.begin() + 2000, whole.end())}};
    Answers answers;
    DecodeLane lane(1 << 20);
    lane.submit(std::move(cut), 1 << 20, answers.collect());
    ASSERT_TRUE(answers.wait_for(1));
    const std::lock_guard lock(answers.mutex);
    auto* m = std::get_if<ReadMessage>(&answers.got[0]);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->size, whole.size());
    EXPECT_EQ(lane.held(), whole.size());
    EXPECT_TRUE(*net::wire::encode_client(m->message) == whole);
    answers.got.clear();
}

// A session whose changes are never looked at reads them as it always does, so that a value that
// doesn't read still fails the message, but keeps none of their values.
TEST(DecodeMessage, ValuesUnreadAreCheckedButNotKept) {
    using CM = doc::ClientMessage;
    std::string zeros = "[0";
    for (int i = 0; i < 1000; ++i)
        zeros += ",0";
    zeros += "]";
    auto publish = [&](json::Value value) {
        doc::ManageRequest::Publish p{"zeros", {doc::Change::SetDoc{doc::DocKey{}, std::move(value)}}};
        return *net::wire::encode_client(CM{CM::Manage{doc::ManageRequest{std::move(p)}}});
    };
    const Bytes good = publish(*json::parse(zeros));
    // The same message with the value's last element cut to a trailing comma.
    Bytes bad = good;
    const auto at = std::search(bad.begin(), bad.end(), zeros.end() - 3, zeros.end());
    ASSERT_NE(at, bad.end());
    *(at + 1) = ' ';
    for (const bool unread : {false, true}) {
        SCOPED_TRACE(unread);
        auto read = decode_message(good, 1 << 20, unread);
        ASSERT_TRUE(std::holds_alternative<ReadMessage>(read));
        const auto& p = std::get<ReadMessage>(read)
                            .message.get_if<CM::Manage>()
                            ->request.get_if<doc::ManageRequest::Publish>();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->name, "zeros");
        const auto& value = std::get<doc::Change::SetDoc>(p->changes.at(0).v).value;
        EXPECT_EQ(value.is_null(), unread);
        EXPECT_EQ(std::get<Refusal>(decode_message(bad, 1 << 20, unread)).text,
                  "that message couldn't be read");
    }
}

}  // namespace
