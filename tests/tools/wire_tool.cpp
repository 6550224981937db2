// A line-oriented helper for end-to-end tests written in other languages: it turns simple commands into
// the bytes of client messages (as hex) and server messages into one line of JSON, so that an outside
// WebSocket client can carry them. One command per input line, one answer line per command:
//
//   hello-manage KEY                     ManageHello with the server key
//   publish NAME                         Manage(Publish) of a new file with one page "Page 1"
//   publish-layers NAME N                the same with N frames on the page
//   publish-frame NAME N                 the same with one frame on the page holding N rectangles
//   publish-sized NAME BYTES             the same, the page's name grown until the message is BYTES long
//   create-link FILE ACCESS LABEL        Manage(CreateLink)
//   revoke-link FILE LINK                Manage(RevokeLink)
//   rename FILE NAME                     Manage(RenameFile)
//   make-code FILE TOKEN                 Manage(MakeCode): a join code for the link of TOKEN
//   team-list                            Manage(TeamList)
//   hello-code CODE                      CodeHello with a typed join code
//   hello-team FILE                      TeamHello for a file
//   join FILE TOKEN NAME                 Join (protocol 2, unpacked welcome)
//   join-packed FILE TOKEN NAME          the same asking for the packed welcome
//   join-resume FILE TOKEN NAME SESSION CLIENT SEQ SECRET  the same as join, resuming from a Welcome
//   set-name BASE BATCH NODE TEXT        Changes: one SetProp of a node's name
//   set-interactions BASE BATCH NODE JSON  Changes: one SetProp of a node's interactions (JSON without
//   blanks) put-dev-snapshot BASE BATCH NODE JSON  Changes: one PutEntry of a node's ready-for-dev snapshot
//   delete-node BASE BATCH NODE...       Changes: a DeleteNode of each node, in order
//   presence X Y                         Presence with a pointer place
//   ping                                 Ping
//   hello-directory KEY                  DirectoryHello with the server key
//   publish-plugin PATH                  Directory(PublishPlugin) of the bundle file at PATH
//   list-plugins                         Directory(ListPlugins) with an empty query
//   fetch-plugin ID                      Directory(FetchPlugin) of the newest version of ID
//   decode HEX                           a server message as one line of JSON
//
// Errors are answered with a line starting "error: ".
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/document/session/session.hpp"
#include "corvanta/json/mapping.hpp"
#include "corvanta/json/value.hpp"
#include "corvanta/json/writer.hpp"
#include "corvanta/net/wire/wire.hpp"

namespace {

using namespace corvanta;
using namespace corvanta::doc;

// Writes two lowercase digits per byte, the high four bits first, so byte 63 becomes "3f".
// from_hex reads the same order back.
std::string to_hex(const Bytes& b) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t c : b) {
        s += kHex[c >> 4];
        s += kHex[c & 15];
    }
    return s;
}

// Returns false on an odd length or a character that isn't a hex digit. After a bad digit, out
// still holds the bytes read before it, so a caller must use out only on true. Empty text succeeds
// with no bytes.
bool from_hex(std::string_view h, Bytes& out) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // The loop reads h[i + 1] at each step, so an odd length has to be turned away before it
    // starts.
    if (h.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < h.size(); i += 2) {
        int a = digit(h[i]), b = digit(h[i + 1]);
        if (a < 0 || b < 0) return false;
        // The first digit is the high half: "3f" gives 3 * 16 + 15 = 63.
        out.push_back(static_cast<uint8_t>(a * 16 + b));
    }
    return true;
}

// The JSON writer supplies the quotes and the escapes, so a name holding a quote or a line break
// can neither end the string early nor split the answer line.
std::string quoted(std::string_view s) {
    return json::to_text(json::Value(s));
}

// A message that can't be encoded comes back as an "error: " line in place of the hex, so run can
// return this result as it stands.
std::string encode(const ClientMessage& m) {
    auto bytes = net::wire::encode_client(m);
    if (!bytes.ok()) return "error: " + bytes.error().fmt();
    return to_hex(*bytes);
}

// The match is exact and case-sensitive: "Edit" gives nullopt, which create-link answers with
// "error: bad access".
std::optional<Access> access_of(std::string_view s) {
    if (s == "edit") return Access::Edit;
    if (s == "view") return Access::View;
    if (s == "comment") return Access::Comment;
    return std::nullopt;
}

std::string_view access_text(Access a) {
    switch (a) {
        case Access::Edit:
            return "edit";
        case Access::View:
            return "view";
        case Access::Comment:
            return "comment";
    }
    // Reached only by a value outside the three cases. With no default label above, a compiler can
    // warn when Access gains a value that has no text here.
    return "?";
}

// The changes of a new file: one page named "Page 1" with `layers` frames on it, or (`framed`) with one
// frame holding `layers` rectangles.
std::vector<Change> new_file_changes(const std::string& name, size_t layers = 0, bool framed = false) {
    Document d = Document::new_empty(name);
    (void)d.add_page("Page 1");
    // The page's id is read from the document, not assumed, because the ids of all nodes below are
    // counted up from it.
    d.set_current_page(d.pages().front());
    const NodeId page = d.pages().front();
    std::vector<Change> creates;
    // The extra slot is for the framed form, which creates one frame besides its `layers`
    // rectangles.
    creates.reserve(layers + 1);
    const json::Value frame = json::to_value(NodeKind::of(NodeKind::Frame));
    // With page id 5 and 3 layers, the frame gets id 6 and the rectangles 7, 8 and 9, all with the
    // frame as parent. The frame is pushed first, so the list has the parent ahead of its
    // children.
    if (framed) {
        const json::Value rect = json::to_value(NodeKind::of(NodeKind::Rectangle));
        creates.push_back(Change::CreateNode{page + 1, frame, page, "a0", {}});
        for (size_t i = 0; i < layers; ++i)
            creates.push_back(Change::CreateNode{page + 2 + i, rect, page + 1, "a0", {}});
        // The rectangles have used up the count; zero keeps the next loop from also putting frames
        // straight on the page.
        layers = 0;
    }
    // With page id 5 and 2 layers this makes node 6 named "Frame 0" and node 7 named "Frame 1".
    // With the default of 0 layers the page stays empty.
    for (size_t i = 0; i < layers; ++i) {
        creates.push_back(Change::CreateNode{page + 1 + i,
                                             frame,
                                             page,
                                             "a0",
                                             {{NodeProp::Name, json::Value("Frame " + std::to_string(i))},
                                              {NodeProp::Width, json::Value(100.0)},
                                              {NodeProp::Height, json::Value(50.0)}}});
    }
    PositionKeys keys;
    // The reason goes to stderr because stdout carries just one answer line per command. The empty
    // list is the failure signal that publish-layers and publish-frame test for.
    if (auto applied = d.apply_changes(keys, creates); !applied.ok()) {
        std::cerr << "wire-tool: " << applied.error().fmt() << "\n";
        return {};
    }
    SessionLimits limits;
    // 64 << 20 is 67,108,864 bytes, or 64 MiB. Both limits have to be set before the session is
    // created with them.
    limits.max_message_bytes = 64 << 20;
    limits.max_recent_bytes = 64 << 20;
    // The document is moved into the session, so d must not be used after this line; whatever is
    // needed from it, such as page, is read earlier.
    Session s = Session::create(std::move(d), limits);
    // full_state gives the whole document as a list of changes, which is the form a Publish
    // request carries. If it fails, the result is again the empty list.
    auto full = s.full_state();
    return full.ok() ? std::move(full).value() : std::vector<Change>{};
}

// Only creates, property sets and deletes are written with their details. Any other change becomes
// kind "Other", so the array still has one entry per change and its length can be counted.
std::string change_json(const Change& c) {
    std::ostringstream o;
    if (const auto* cn = std::get_if<Change::CreateNode>(&c.v)) {
        // A node without a parent is written with parent 0, so the key is present for each created
        // node.
        o << "{\"kind\":\"CreateNode\",\"id\":" << cn->id << ",\"parent\":" << (cn->parent ? *cn->parent : 0);
        // Of the created node's properties only the name is passed on. A node created without one
        // has no "name" key.
        for (const auto& [prop, value] : cn->props)
            if (prop == NodeProp::Name) o << ",\"name\":" << json::to_text(value);
        o << "}";
    } else if (const auto* sp = std::get_if<Change::SetProp>(&c.v)) {
        // The property is written as the number of its NodeProp value, not as text, so tests that
        // compare it depend on that numbering.
        o << "{\"kind\":\"SetProp\",\"id\":" << sp->id << ",\"prop\":" << static_cast<int>(sp->prop)
          << ",\"value\":" << json::to_text(sp->value) << "}";
    } else if (const auto* dn = std::get_if<Change::DeleteNode>(&c.v)) {
        o << "{\"kind\":\"DeleteNode\",\"id\":" << dn->id << "}";
    } else {
        o << "{\"kind\":\"Other\"}";
    }
    return o.str();
}

std::string changes_json(const std::vector<Change>& cs) {
    // The comma goes before each entry but the first, so no changes give "[]" and two give
    // "[A,B]".
    std::string s = "[";
    for (size_t i = 0; i < cs.size(); ++i)
        s += (i ? "," : "") + change_json(cs[i]);
    return s + "]";
}

// Carries both the link's id and its token, since join and make-code take a token while
// revoke-link names a link. The access text comes from a fixed set of words and needs no escaping.
std::string new_link_json(const NewLink& l) {
    return "{\"id\":" + quoted(l.link.id) + ",\"access\":\"" + std::string(access_text(l.link.access)) +
           "\",\"token\":" + quoted(l.token) + "}";
}

// Replies with a payload are tried one after the other. Whatever matches none of them ends at the
// last line, where reply_text alone supplies the type.
std::string reply_json(const ManageReply& r) {
    if (const auto* p = r.get_if<ManageReply::Published>())
        return "{\"type\":\"Published\",\"file\":" + quoted(p->file.id) +
               ",\"edit\":" + new_link_json(p->edit) + ",\"view\":" + new_link_json(p->view) + "}";
    if (const auto* l = r.get_if<ManageReply::Link>())
        return "{\"type\":\"Link\",\"link\":" + new_link_json(l->link) + "}";
    if (const auto* c = r.get_if<ManageReply::Code>())
        return "{\"type\":\"Code\",\"code\":" + quoted(c->code) + "}";
    if (const auto* t = r.get_if<ManageReply::Team>()) {
        std::string s = "{\"type\":\"Team\",\"web\":" + quoted(t->web) + ",\"files\":[";
        for (size_t i = 0; i < t->files.size(); ++i)
            s += std::string(i ? "," : "") + "{\"file\":" + quoted(t->files[i].file.id) +
                 ",\"name\":" + quoted(t->files[i].file.name) + ",\"access\":\"" +
                 std::string(access_text(t->files[i].access)) + "\"}";
        return s + "]}";
    }
    if (const auto* f = r.get_if<ManageReply::Failed>())
        return "{\"type\":\"Failed\",\"reason\":" + quoted(f->reason) + "}";
    return "{\"type\":" + quoted(net::wire::reply_text(r)) + "}";
}

// Hex becomes bytes, bytes become a ServerMessage, and the alternative it holds picks the JSON
// shape. Bad hex and a failed decode both return an "error: " line.
std::string decode(std::string_view hex) {
    Bytes b;
    if (!from_hex(hex, b)) return "error: not hex";
    // The second argument is 2 to the power of 30, or 1,073,741,824; starting from a uint64_t
    // keeps the shift in 64 bits.
    auto m = net::wire::decode_server(b, uint64_t{1} << 30);
    if (!m.ok()) return "error: " + m.error().fmt();
    std::ostringstream o;
    if (const auto* w = m->get_if<ServerMessage::Welcome>()) {
        // session, client, seq and secret stand in the order in which join-resume takes them. They
        // are written as bare numbers, so a reader has to keep them as whole 64-bit integers to
        // hand them back unchanged.
        o << "{\"type\":\"Welcome\",\"session\":" << w->session << ",\"client\":" << w->client
          << ",\"seq\":" << w->seq << ",\"secret\":" << w->secret << ",\"access\":\""
          << access_text(w->access) << "\",\"document\":\""
          << (w->document.is<DocContent::Changes>()  ? "full"
              : w->document.is<DocContent::Missed>() ? "missed"
                                                     : "other")
          << "\",\"rejected\":" << w->rejected.size() << ",\"people\":[";
        for (size_t i = 0; i < w->people.size(); ++i)
            o << (i ? "," : "") << "{\"client\":" << w->people[i].client
              << ",\"name\":" << quoted(w->people[i].name) << ",\"color\":" << quoted(w->people[i].color)
              << "}";
        o << "],\"changes\":";
        if (const auto* full = w->document.get_if<DocContent::Changes>()) {
            o << changes_json(full->changes);
        } else if (const auto* missed = w->document.get_if<DocContent::Missed>()) {
            // Missed batches are joined into one list in their order: batches of 2 and 3 changes
            // give 5 entries, and the borders between batches no longer show.
            std::vector<Change> all;
            for (const auto& batch : missed->batches)
                all.insert(all.end(), batch->changes.begin(), batch->changes.end());
            o << changes_json(all);
        } else {
            // null tells content of another kind apart from an empty "[]", which means the list
            // was there but held no changes.
            o << "null";
        }
        o << "}";
    } else if (const auto* bt = m->get_if<ServerMessage::Batch>()) {
        o << "{\"type\":\"Batch\",\"client\":" << bt->batch->client << ",\"batch\":" << bt->batch->batch
          << ",\"seq\":" << bt->batch->seq << ",\"changes\":" << changes_json(bt->batch->changes) << "}";
    } else if (const auto* rj = m->get_if<ServerMessage::Rejected>()) {
        o << "{\"type\":\"Rejected\",\"batch\":" << rj->batch << ",\"reason\":" << quoted(rj->reason)
          << ",\"corrections\":" << rj->corrections.size() << "}";
    } else if (const auto* pr = m->get_if<ServerMessage::Presence>()) {
        o << "{\"type\":\"Presence\",\"client\":" << pr->client;
        // A presence without a place has neither "x" nor "y"; a test has to look for the missing
        // keys, not for zeros.
        if (pr->presence.place) o << ",\"x\":" << pr->presence.place->x << ",\"y\":" << pr->presence.place->y;
        o << "}";
    } else if (const auto* rf = m->get_if<ServerMessage::Refused>()) {
        o << "{\"type\":\"Refused\",\"reason\":" << quoted(rf->reason) << "}";
    } else if (const auto* mg = m->get_if<ServerMessage::Manage>()) {
        o << "{\"type\":\"Manage\",\"reply\":" << reply_json(mg->reply) << "}";
    } else if (const auto* iv = m->get_if<ServerMessage::Invite>()) {
        o << "{\"type\":\"Invite\",\"file\":" << quoted(iv->file) << ",\"token\":" << quoted(iv->token)
          << "}";
    } else if (const auto* dr = m->get_if<ServerMessage::Directory>()) {
        // The inner object is left open right after its "type" key, so each branch below must
        // start with the quoted type and may then add fields. The "}}" after the branches closes
        // both objects.
        o << "{\"type\":\"Directory\",\"reply\":{\"type\":";
        if (const auto* p = dr->reply.get_if<DirectoryReply::Published>()) {
            o << "\"Published\",\"id\":" << quoted(p->entry.id);
        } else if (const auto* f = dr->reply.get_if<DirectoryReply::Failed>()) {
            o << "\"Failed\",\"reason\":" << quoted(f->reason);
        } else if (const auto* l = dr->reply.get_if<DirectoryReply::List>()) {
            // Lists and bundles are reported by size only, which keeps the answer short however
            // large the content is.
            o << "\"List\",\"plugins\":" << l->plugins.size();
        } else if (const auto* b = dr->reply.get_if<DirectoryReply::Bundle>()) {
            o << "\"Bundle\",\"id\":" << quoted(b->entry.id) << ",\"bytes\":" << b->bundle.size();
        } else if (dr->reply.is<DirectoryReply::Ready>()) {
            o << "\"Ready\"";
        } else {
            o << "\"Other\"";
        }
        o << "}}";
    } else if (const auto* lf = m->get_if<ServerMessage::Left>()) {
        o << "{\"type\":\"Left\",\"client\":" << lf->client << "}";
    } else if (m->is<ServerMessage::Pong>()) {
        o << "{\"type\":\"Pong\"}";
    } else {
        // The index of the alternative is the one hint to which message arrived when it has no
        // branch above.
        o << "{\"type\":\"Other\",\"index\":" << m->index() << "}";
    }
    return o.str();
}

// Needs at least one word, since w[0] is the command. A known command with the wrong number of
// words matches no branch and gets the same "unknown command" answer as a misspelt one. Text that
// isn't a number makes the stoull, stoul and stod calls throw, which main turns into an error
// line.
std::string run(const std::vector<std::string>& w) {
    // The count includes the command itself, so "publish NAME" is need(2).
    auto need = [&](size_t n) { return w.size() == n; };
    const std::string& cmd = w[0];
    if (cmd == "hello-manage" && need(2))
        return encode(ClientMessage::ManageHello{PROTOCOL, w[1], "e2e test"});
    if (cmd == "publish" && need(2))
        return encode(ClientMessage::Manage{ManageRequest::Publish{w[1], new_file_changes(w[1])}});
    if (cmd == "publish-layers" && need(3)) {
        auto changes = new_file_changes(w[1], std::stoull(w[2]));
        if (changes.empty()) return "error: the file couldn't be built";
        return encode(ClientMessage::Manage{ManageRequest::Publish{w[1], std::move(changes)}});
    }
    if (cmd == "publish-frame" && need(3)) {
        auto changes = new_file_changes(w[1], std::stoull(w[2]), true);
        if (changes.empty()) return "error: the file couldn't be built";
        return encode(ClientMessage::Manage{ManageRequest::Publish{w[1], std::move(changes)}});
    }
    if (cmd == "publish-sized" && need(3)) {
        auto changes = new_file_changes(w[1]);
        const size_t want = std::stoull(w[2]);
        NodeId page = 0;
        // The page is the node created without a parent. Its id is needed because the size is
        // padded through a SetProp of its name.
        for (const auto& c : changes)
            if (const auto* cn = std::get_if<Change::CreateNode>(&c.v); cn && !cn->parent) page = cn->id;
        // The name's length and its length prefix grow together: settle in a few rounds.
        std::string name;
        // If the message takes 500 bytes with an empty name and 1000 are wanted, the name grows to
        // 500. Should the longer length prefix make that 1001, diff is -1, the name shrinks to
        // 499, and the next round finds diff 0.
        for (int round = 0; round < 4; ++round) {
            // Each round starts from a fresh copy, so the measured message holds one padding
            // SetProp and not those of earlier rounds.
            auto sized = changes;
            sized.push_back(Change::SetProp{page, NodeProp::Name, json::Value(name)});
            auto bytes = net::wire::encode_client(ClientMessage::Manage{ManageRequest::Publish{w[1], sized}});
            if (!bytes.ok()) return "error: can't encode";
            // Signed on purpose: the message can be longer than wanted, and an unsigned difference
            // would wrap to a huge number.
            const auto diff = static_cast<long long>(want) - static_cast<long long>(bytes->size());
            if (diff == 0) break;
            // Stops a name length below zero: with 200 bytes wanted and 300 already needed for an
            // empty name, 0 - 100 is negative.
            if (static_cast<long long>(name.size()) + diff < 0) return "error: too small";
            name.resize(static_cast<size_t>(static_cast<long long>(name.size()) + diff), 'x');
        }
        // Added at the end of the list just as in the rounds, so after a round with diff 0 the
        // message sent has the measured length.
        changes.push_back(Change::SetProp{page, NodeProp::Name, json::Value(name)});
        return encode(ClientMessage::Manage{ManageRequest::Publish{w[1], changes}});
    }
    if (cmd == "create-link" && need(4)) {
        auto a = access_of(w[2]);
        if (!a) return "error: bad access";
        return encode(ClientMessage::Manage{ManageRequest::CreateLink{w[1], *a, w[3]}});
    }
    if (cmd == "revoke-link" && need(3))
        return encode(ClientMessage::Manage{ManageRequest::RevokeLink{w[1], w[2]}});
    if (cmd == "rename" && need(3))
        return encode(ClientMessage::Manage{ManageRequest::RenameFile{w[1], w[2]}});
    if (cmd == "make-code" && need(3))
        return encode(ClientMessage::Manage{ManageRequest::MakeCode{w[1], w[2]}});
    if (cmd == "team-list" && need(1)) return encode(ClientMessage::Manage{ManageRequest::TeamList{}});
    if (cmd == "hello-code" && need(2)) return encode(ClientMessage::CodeHello{PROTOCOL, "e2e test", w[1]});
    if (cmd == "hello-team" && need(2)) return encode(ClientMessage::TeamHello{PROTOCOL, "e2e test", w[1]});
    // The three joins share one builder. join-resume counts 8 words: the command, the three
    // arguments of join and the four numbers to resume from.
    if (((cmd == "join" || cmd == "join-packed") && need(4)) || (cmd == "join-resume" && need(8))) {
        ClientMessage::Join j;
        j.protocol = PROTOCOL;
        j.file = w[1];
        j.token = w[2];
        j.name = w[3];
        // This client text is the only difference between join and join-packed; no other field
        // asks for the packed welcome.
        j.client = cmd == "join-packed" ? "e2e test packed" : "e2e test";
        // Words 4 to 7 are SESSION, CLIENT, SEQ and SECRET. For the other two joins j.resume is
        // left as it was constructed.
        if (cmd == "join-resume")
            j.resume = Resume{std::stoull(w[4]), static_cast<ClientId>(std::stoul(w[5])), std::stoull(w[6]),
                              std::stoull(w[7])};
        return encode(j);
    }
    // TEXT has to be a single word: a blank in it makes six words, and the command is no longer
    // recognised.
    if (cmd == "set-name" && need(5)) {
        ClientMessage::Changes c;
        c.base = std::stoull(w[1]);
        c.batch = std::stoull(w[2]);
        c.changes.push_back(Change::SetProp{std::stoull(w[3]), NodeProp::Name, json::Value(w[4])});
        return encode(c);
    }
    // At least one node is required. "delete-node 5 1 7 8" gives base 5, batch 1 and the deletion
    // of node 7, then node 8, in one message.
    if (cmd == "delete-node" && w.size() >= 4) {
        ClientMessage::Changes c;
        c.base = std::stoull(w[1]);
        c.batch = std::stoull(w[2]);
        for (size_t i = 3; i < w.size(); ++i)
            c.changes.push_back(Change::DeleteNode{std::stoull(w[i])});
        return encode(c);
    }
    if ((cmd == "set-interactions" || cmd == "put-dev-snapshot") && need(5)) {
        // Parsed before anything is built, so broken JSON is answered with the parser's own
        // message. Both commands need the same value and differ only in the change that carries
        // it.
        auto value = json::parse(w[4]);
        if (!value.ok()) return "error: " + value.error().fmt();
        ClientMessage::Changes c;
        c.base = std::stoull(w[1]);
        c.batch = std::stoull(w[2]);
        const NodeId node = std::stoull(w[3]);
        if (cmd == "set-interactions") {
            c.changes.push_back(Change::SetProp{node, NodeProp::Interactions, std::move(value).value()});
        } else {
            c.changes.push_back(Change::PutEntry{EntryRef::dev_snapshot(node), std::move(value).value()});
        }
        return encode(c);
    }
    if (cmd == "presence" && need(3)) {
        Presence p;
        p.place = PresencePlace{0, std::stod(w[1]), std::stod(w[2])};
        return encode(p);
    }
    if (cmd == "ping" && need(1)) return encode(ClientMessage::Ping{});
    if (cmd == "hello-directory" && need(2))
        return encode(ClientMessage::DirectoryHello{PROTOCOL, w[1], "e2e test"});
    if (cmd == "publish-plugin" && need(2)) {
        // Binary mode keeps the bundle's bytes as they are on disk, with no line-end translation
        // on platforms that do it.
        std::ifstream in(w[1], std::ios::binary);
        if (!in) return "error: can't read " + w[1];
        // istreambuf_iterator doesn't skip white space as istream_iterator would. The extra
        // parentheses keep the line from being read as a function declaration.
        Bytes bundle((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return encode(
            ClientMessage::Directory{DirectoryRequest{DirectoryRequest::PublishPlugin{std::move(bundle)}}});
    }
    if (cmd == "list-plugins" && need(1))
        return encode(ClientMessage::Directory{DirectoryRequest{DirectoryRequest::ListPlugins{""}}});
    if (cmd == "fetch-plugin" && need(2))
        return encode(
            ClientMessage::Directory{DirectoryRequest{DirectoryRequest::FetchPlugin{w[1], std::nullopt}}});
    // The result is already a finished answer line, so it doesn't pass through encode.
    if (cmd == "decode" && need(2)) return decode(w[1]);
    return "error: unknown command";
}

}  // namespace

// Runs until the input ends and then returns 0 even if commands failed; a caller learns of
// failures only from the answer lines.
int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::vector<std::string> words;
        std::istringstream in(line);
        // Splitting at white space means no argument can contain a blank, and several blanks in a
        // row count as one.
        for (std::string word; in >> word;)
            words.push_back(word);
        std::string out;
        // run reads its first word unchecked, so a blank line is caught here. It still gets an
        // answer, which keeps answers and commands paired line by line.
        if (words.empty()) {
            out = "error: empty command";
        } else {
            // Catching here, inside the loop, costs a bad number only its own command; the next
            // line is handled as usual.
            try {
                out = run(words);
            } catch (const std::exception& e) {
                out = std::string("error: ") + e.what();
            }
        }
        // Flushed after each answer because a caller on a pipe may wait for it before sending the
        // next command; text left in the buffer would stall both sides.
        std::cout << out << '\n' << std::flush;
    }
    return 0;
}
