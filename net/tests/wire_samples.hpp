// One sample of every message variant, with no field left at its default, for the codec tests.
#pragma once

#include <cmath>
#include <memory>
#include <vector>

#include "corvanta/document/messages/messages.hpp"
#include "corvanta/json/value.hpp"

namespace corvanta::wire_samples {

using namespace corvanta::doc;

inline json::Value obj(std::vector<json::Member> m) {
    return json::Value(json::Object::from_members(std::move(m)));
}

// Feeds the client's changes, the batches, a rejection, a welcome and the packing test, so an edit
// here reaches them all. Encoded, the list must stay within the 1 MiB buffer that the packing test
// inflates into.
inline std::vector<Change> sample_changes() {
    std::vector<Change> out;
    // The id is 4294967303: a codec that cut ids to 32 bits would give back 7 and fail the round
    // trip. The null value checks that a property set to null isn't taken for a missing one.
    out.push_back(Change::CreateNode{
        (NodeId{1} << 32) | 7,
        obj({{"type", "text"}, {"characters", "Hello"}}),
        NodeId{(NodeId{1} << 32) | 2},
        "a0V",
        {{NodeProp::Name, "Title"}, {NodeProp::Opacity, 0.5}, {NodeProp::Board, nullptr}}});
    // The counterpart of the node above, with the optional id absent and no properties.
    out.push_back(Change::CreateNode{3, obj({{"type", "page"}}), std::nullopt, "a1", {}});
    // 1e21 is above 2^64 (about 1.8e19), so it can't pass through a 64-bit integer, and -3 needs
    // its sign kept.
    out.push_back(
        Change::SetProp{300, NodeProp::Fills,
                        json::Value(json::Array{obj({{"type", "solid"}, {"color", "#FF0000"}}), -3, 1e21})});
    // All bits are set, so an id that loses one of them on the way no longer compares equal.
    out.push_back(Change::DeleteNode{~NodeId{0}});
    out.push_back(Change::SetDoc{DocKey::VoteHistory, json::Value(json::Array{true, false})});
    // Entries are named by text or by number depending on their kind, so the lines from here on
    // use both: a style by its string, a comment thread by 99.
    out.push_back(Change::PutEntry{EntryRef::style("S:abc"), obj({{"name", "Body"}})});
    // In UTF-8 the text takes 6 bytes for 5 letters, so a length counted in letters would cut it
    // short.
    out.push_back(Change::PutEntry{EntryRef::comment_thread(99), obj({{"text", "héllo"}})});
    out.push_back(Change::RemoveEntry{EntryRef::variable_collection("VariableCollectionId:1:2")});
    out.push_back(Change::RemoveEntry{EntryRef::variable("VariableID:1:3")});
    out.push_back(Change::RemoveEntry{EntryRef::dev_snapshot(42)});
    out.push_back(Change::RemoveEntry{EntryRef::image("0123abcd")});
    out.push_back(Change::RemoveEntry{EntryRef::ballot("Ann")});
    return out;
}

// Allocates a new batch on each call: the same seq gives equal content behind a different pointer,
// which the comparison test relies on.
inline BatchRef sample_batch(uint64_t seq) {
    return std::make_shared<const Batch>(Batch{sample_changes(), 7, 12, seq});
}

// 2^40 needs more than 32 bits. The fractions are sums of powers of two, such as 1.25 = 1 + 1/4,
// so binary floating point holds them exactly and == works after the round trip.
inline Presence sample_presence() {
    return Presence{Presence::Place{5, 1.25, -2.5}, std::vector<uint64_t>{1, 2, uint64_t{1} << 40},
                    Presence::Region{6, 0.0, 1.0, 10.5, 20.25},
                    Presence::Detail{7, 8, std::pair<uint64_t, uint64_t>{9, 10}}};
}

// 4000000000 fits an unsigned 32-bit number but not a signed one, whose largest is 2147483647, and
// 2^33 doesn't fit 32 bits at all.
inline Usage sample_usage() {
    return Usage{"sub-file", {{1, 2}, {uint64_t{1} << 33, 4000000000u}}};
}

// The two lists differ in length and in their counts, so a codec that exchanged them would be
// caught.
inline SubscriberStyles sample_styles() {
    return SubscriberStyles{"sub-file", {{"S:1", 3}}, {{"VariableID:1:1", 4}, {"VariableID:1:2", 5}}};
}

// Gives 42 messages of 16 outer kinds, because the nested requests are wrapped one by one. The
// order doesn't matter to the tests, but a new variant has to be added here, or to the nested list
// it belongs to, or the coverage counts in the codec test fail.
inline std::vector<ClientMessage> client_samples() {
    std::vector<ClientMessage> m;
    // Neighbouring numbers differ, as in 11, 12, 13 and 14, so a decoder that reads them in
    // another order than they were written is caught.
    m.push_back(ClientMessage::Join{2, "file1", "tok", "Ann", "#000000", "0.13.1 signals packed",
                                    Resume{11, 12, 13, 14}});
    m.push_back(ClientMessage::Changes{4, 5, sample_changes()});
    m.push_back(sample_presence());
    m.push_back(ClientMessage::Seen{77});
    m.push_back(ClientMessage::Ping{});
    m.push_back(ClientMessage::ManageHello{2, "server-key", "0.13.1 comments"});
    // Every management request.
    std::vector<ManageRequest> reqs = {
        ManageRequest::Publish{"My design", sample_changes()},
        ManageRequest::ListFiles{},
        ManageRequest::ListLinks{"f"},
        ManageRequest::CreateLink{"f", Access::Comment, "reviewers"},
        ManageRequest::RevokeLink{"f", "l1"},
        ManageRequest::RemoveFile{"f"},
        ManageRequest::RenameFile{"f", "New name"},
        ManageRequest::ListFileRows{},
        ManageRequest::ListReports{},
        ManageRequest::BlockIp{"192.0.2.1"},
        ManageRequest::UnblockIp{"2001:db8::1"},
        ManageRequest::ListBlocked{},
        ManageRequest::MakeCode{"f", "tok"},
        ManageRequest::OwnedFiles{{{"f1", "o1"}, {"f2", "o2"}}},
        ManageRequest::RemovePerson{"f", 4294967295u},
        ManageRequest::TeamList{},
    };
    // The loop takes non-const references so that it can move each request out. reqs holds
    // moved-from values afterwards and isn't read again.
    for (auto& r : reqs)
        m.push_back(ClientMessage::Manage{std::move(r)});
    m.push_back(ClientMessage::LibraryHello{2, "f", "tok", "0.13.1"});
    std::vector<LibraryRequest> lreqs = {
        LibraryRequest::FetchLibrary{3, sample_usage()},
        LibraryRequest::PublishLibrary{Bytes{0x50, 0x4b, 0x03, 0x04}},
        LibraryRequest::ListUsage{},
        LibraryRequest::CountDetachments{sample_usage()},
        LibraryRequest::ListDetached{},
        LibraryRequest::CountInsertions{sample_usage()},
        LibraryRequest::ListWeeks{},
        LibraryRequest::ReportStyles{sample_styles()},
        LibraryRequest::ListStyles{},
    };
    for (auto& r : lreqs)
        m.push_back(ClientMessage::Library{std::move(r)});
    m.push_back(ClientMessage::Signal{"chat", "hello there"});
    m.push_back(ClientMessage::DirectoryHello{2, "key", "0.13.1"});
    std::vector<DirectoryRequest> dreqs = {
        DirectoryRequest::ListPlugins{"grid"},
        DirectoryRequest::FetchPlugin{"com.example.grid", "1.2.3"},
        DirectoryRequest::PublishPlugin{Bytes{1, 2, 3}},
        DirectoryRequest::UnpublishPlugin{"com.example.grid", std::nullopt},
    };
    for (auto& r : dreqs)
        m.push_back(ClientMessage::Directory{std::move(r)});
    m.push_back(ClientMessage::OwnerHello{2, "0.13.1", "f", "owner-token"});
    m.push_back(ClientMessage::Report{"it's spam"});
    m.push_back(ClientMessage::CodeHello{2, "0.13.1", "ABC-DEF"});
    m.push_back(ClientMessage::TeamHello{2, "0.13.1", "f"});
    return m;
}

inline FileInfo sample_file() {
    return FileInfo{"f1", "Design", 1700000000, 1700000100, 42, 123456, 3};
}
// Access and token vary by caller, so a reply with two links, such as Published with tokE and
// tokV, shows whether they were swapped.
inline NewLink sample_link(Access a, std::string token) {
    return NewLink{LinkInfo{"l1", "f1", a, "Published (edit)", 1700000000}, std::move(token)};
}
// The text form test searches for ZZ to find leaked contents, so no text here may contain it.
inline PluginEntry sample_entry() {
    return PluginEntry{"com.example.grid",
                       "Grid",
                       "1.2.3",
                       "Draws grids",
                       "Ann",
                       2,
                       "write",
                       {"Draw", "Clear"},
                       true,
                       4096,
                       std::string(64, 'a'),
                       1700000000,
                       {"1.2.3", "1.2.0"}};
}

// Gives 45 messages of 15 outer kinds. The welcomes each use a different form of document, which
// the codec test counts, so none of the three can be dropped.
inline std::vector<ServerMessage> server_samples() {
    std::vector<ServerMessage> m;
    std::vector<Person> people = {{1, "Ann", "#0D99FF"}, {3, "Guest 1", "#9747FF"}};
    m.push_back(ServerMessage::Welcome{
        9, 4, 100, DocContent::Changes{sample_changes()}, 6, {2, 5}, people, Access::Comment, 0xDEADBEEFull});
    m.push_back(ServerMessage::Welcome{
        9, 4, 100, DocContent::Missed{{sample_batch(99), sample_batch(100)}}, 6, {}, {}, Access::Edit, 1});
    // Decoding leaves packed bytes as they are, since inflating is left to unpack_changes.
    m.push_back(
        ServerMessage::Welcome{9, 4, 100, DocContent::Packed{Bytes{3, 0}}, 0, {}, {}, Access::View, 2});
    m.push_back(ServerMessage::Batch{sample_batch(101)});
    m.push_back(ServerMessage::Rejected{5, "based on sequence 9, but the server is at 8", sample_changes()});
    m.push_back(ServerMessage::Presence{3, sample_presence()});
    m.push_back(Person{3, "Bob", "#14AE5C"});
    m.push_back(ServerMessage::Left{300});
    m.push_back(ServerMessage::Refused{"say hello first"});
    m.push_back(ServerMessage::Pong{});
    // Owned holds both an absent and a present entry, so both sides of the optional get encoded.
    std::vector<ManageReply> replies = {
        ManageReply::Ready{},
        ManageReply::Published{sample_file(), sample_link(Access::Edit, "tokE"),
                               sample_link(Access::View, "tokV")},
        ManageReply::Files{{sample_file(), sample_file()}},
        ManageReply::Links{{sample_link(Access::Comment, "").link}},
        ManageReply::Link{sample_link(Access::Edit, "tokN")},
        ManageReply::Done{},
        ManageReply::Failed{"an owner token manages only its own file"},
        ManageReply::Hosted{sample_file(), sample_link(Access::Edit, "tokE"),
                            sample_link(Access::View, "tokV"), "ownerTok", 1700086400},
        ManageReply::Listing{{FileRow{sample_file(), 1700000200, 1700086400, true, "203.0.113.9", 2}}},
        ManageReply::Reports{{ReportInfo{1700000300, "f1", "Design", "l1", "198.51.100.7", "spam"}}},
        ManageReply::Blocked{{"192.0.2.1", "2001:db8::"}},
        ManageReply::Code{"ABC-DEF"},
        ManageReply::Owned{{std::nullopt, OwnedFile{"Design", {"l1", "l2"}, 1700086400}}},
        ManageReply::Team{"https://corvanta.example/app/", {TeamFile{sample_file(), Access::Comment}}},
    };
    for (auto& r : replies)
        m.push_back(ServerMessage::Manage{std::move(r)});
    // Ready, Published and Failed exist in each reply family as separate types, so every family
    // has its own list and its own wrapper.
    std::vector<LibraryReply> lreplies = {
        LibraryReply::Ready{Access::Comment},
        LibraryReply::LibraryBundle{7, Bytes{0x50, 0x4b}},
        LibraryReply::Current{7},
        LibraryReply::NoLibrary{},
        LibraryReply::Published{8},
        LibraryReply::UsageList{{SubscriberUsage{"sub", {{1, 2}}, 1700000000}}},
        LibraryReply::Failed{"this file isn't on the server (it may have been removed)"},
        LibraryReply::Recorded{},
        LibraryReply::DetachedList{{SubscriberUsage{"sub", {{3, 4}}, 1700000001}}},
        LibraryReply::ActionList{{WeekActions{1699833600, 5, 6, 7}}},
        LibraryReply::StyleList{{sample_styles()}},
    };
    for (auto& r : lreplies)
        m.push_back(ServerMessage::Library{std::move(r)});
    m.push_back(ServerMessage::Signal{3, "spotlight", "on"});
    std::vector<DirectoryReply> dreplies = {
        DirectoryReply::Ready{true},
        DirectoryReply::List{{sample_entry(), sample_entry()}},
        DirectoryReply::Bundle{sample_entry(), Bytes{9, 8, 7}},
        DirectoryReply::Published{sample_entry()},
        DirectoryReply::Removed{{"1.2.3", "1.2.0"}},
        DirectoryReply::Failed{"this server's plugin directory is turned off"},
    };
    for (auto& r : dreplies)
        m.push_back(ServerMessage::Directory{std::move(r)});
    // The last number is 1700000000 + 86400, one day after the base time that the other samples
    // use.
    m.push_back(ServerMessage::ServerInfo{true, "ops@example.org", "https://example.org/terms", 86400, 16,
                                          1700086400});
    m.push_back(ServerMessage::Reported{"too many reports from your address lately: try again in an hour"});
    m.push_back(ServerMessage::Invite{"f1", "tok"});
    return m;
}

}  // namespace corvanta::wire_samples
