// A room for session tests: a session over a one-page document, clients that join it, and helpers to
// build changes and read the answers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "corvanta/document/records/board/json/comment.hpp"
#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/document/session/session.hpp"
#include "corvanta/document/tree/document.hpp"
#include "corvanta/json/mapping.hpp"
#include "document_fixture.hpp"

namespace corvanta::doc::testing {

// The id of client c's n-th node.
constexpr NodeId id_of(ClientId c, uint32_t n) {
    return make_node_id(c, n);
}

// The change builders of the document tests.
using ::document_testing::create;
using ::document_testing::del;
using ::document_testing::kind_json;
using ::document_testing::set;

// A comment thread: one opening comment by "a".
inline Comment comment_thread(uint64_t id, NodeId page = 1, std::string text = "hi") {
    Comment c;
    c.id = id;
    c.page = page;
    c.opening.author = "a";
    c.opening.text = std::move(text);
    return c;
}

inline json::Value comment_json(uint64_t id, NodeId page = 1, std::string text = "hi") {
    return json::to_value(comment_thread(id, page, std::move(text)));
}

inline SessionLimits test_limits() {
    SessionLimits l;
    l.max_message_bytes = 1 << 20;
    l.max_recent_bytes = 64 << 20;
    return l;
}

// A new file's document: page 1 "Page 1".
inline Document new_file() {
    Document d = Document::new_empty("File");
    EXPECT_TRUE(d.add_page("Page 1").ok());
    d.set_current_page(d.pages().front());
    return d;
}

struct Room {
    Session s;
    explicit Room(SessionLimits limits = test_limits(), Document doc = new_file())
        : s(Session::create(std::move(doc), limits)) {
        s.start_log();
    }

    static ClientMessage::Join hello(std::string name, std::string client = "app/1 signals comments") {
        ClientMessage::Join j;
        j.protocol = PROTOCOL;
        j.name = std::move(name);
        j.color = "#00FF00";
        j.client = std::move(client);
        return j;
    }
    ClientId join(std::string name, Access access = Access::Edit) {
        auto r = s.join(hello(std::move(name)), access);
        EXPECT_FALSE(r.refused()) << (r.refused() ? r.reason() : "");
        return r.refused() ? 0 : r.joined().client;
    }
    Outbounds send(ClientId c, uint64_t number, std::vector<Change> changes,
                   std::optional<uint64_t> base = {}) {
        return s.handle_message(c,
                                ClientMessage::Changes{base.value_or(s.seq()), number, std::move(changes)});
    }
    // The rejection text of a batch, or "" when it was accepted.
    std::string outcome(ClientId c, uint64_t number, std::vector<Change> changes,
                        std::optional<uint64_t> base = {}) {
        auto out = send(c, number, std::move(changes), base);
        EXPECT_EQ(out.size(), 1u);
        if (out.empty()) return "(no answer)";
        if (const auto* r = out[0].message.get_if<ServerMessage::Rejected>()) return r->reason;
        return "";
    }
};

inline const ServerMessage::Rejected* rejected_of(const Outbounds& out) {
    return out.size() == 1 ? out[0].message.get_if<ServerMessage::Rejected>() : nullptr;
}

// A client's own copy of the document, built only from what the session sent it.
struct ClientView {
    DocState view;
    // Builds the view from a welcome's full state.
    void welcome(const ServerMessage::Welcome& w) {
        const auto* full = w.document.get_if<DocContent::Changes>();
        if (!full) {
            for (const BatchRef& b : w.document.get_if<DocContent::Missed>()->batches)
                apply(b->changes);
            return;
        }
        auto built = Session::from_snapshot(full->changes);
        ASSERT_TRUE(built.ok()) << built.error().fmt();
        view = std::move(built->first);
    }
    void apply(const std::vector<Change>& changes) {
        DocState copy = view;
        auto r = copy.document.apply_changes(copy.position_keys, changes);
        ASSERT_TRUE(r.ok()) << r.error().fmt();
        view = std::move(copy);
    }
};

// The document state as the changes that build it.
inline std::vector<Change> state_of(const DocState& st) {
    auto r = st.document.full_state(st.position_keys);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : std::vector<Change>{};
}

}  // namespace corvanta::doc::testing
