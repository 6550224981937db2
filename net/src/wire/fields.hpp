// The field list of every message record, in wire order. One list drives encoding, decoding and the
// text form, so a field can't be in one and missing from another.
#pragma once

#include <concepts>
#include <type_traits>

#include "corvanta/document/messages/messages.hpp"

namespace corvanta::net::wire::detail {

// for_each_field(record, f) calls f(name, field) for each field in wire order and stops at the first
// call that returns false. An empty name marks a variant's single unnamed content (text form "Name(x)").
#define CV_RECORD(Type, ...)                            \
    template <class S, class F>                         \
    requires std::same_as<std::remove_const_t<S>, Type> \
    bool for_each_field(S& m, F&& f) {                  \
        (void)m;                                        \
        (void)f;                                        \
        return (__VA_ARGS__);                           \
    }
// Passes the member's own spelling as its name. PresencePlace becomes f("node", m.node) && f("x",
// m.x) && f("y", m.y), and && both fixes the order and skips y once x returns false, which is how
// Decoder stops at a bad field. Encoder and Decoder ignore the name, so renaming a member leaves
// the bytes alone, while reordering, adding or removing an entry changes them. The macro uses m
// and f from the body of CV_RECORD, so it works only inside such a list.
#define CV_F(field) f(#field, m.field)
// Differs from CV_F only in the name it passes: ClientMessage::Manage becomes f("", m.request),
// and its bytes are the same as with CV_F. Each list that uses it has it as the sole entry, and
// that must stay so, because two unnamed fields couldn't be told apart by name. A record without
// fields uses neither macro but the plain value true, as ClientMessage::Ping does: f is never
// called, no bytes are written or read, and the visit counts as successful.
#define CV_U(field) f("", m.field)

using namespace corvanta::doc;

// Records shared by several messages.
CV_RECORD(Resume, CV_F(session) && CV_F(client_id) && CV_F(seq) && CV_F(secret))
CV_RECORD(PresencePlace, CV_F(node) && CV_F(x) && CV_F(y))
CV_RECORD(PresenceRegion, CV_F(node) && CV_F(x) && CV_F(y) && CV_F(width) && CV_F(height))
CV_RECORD(PresenceDetail, CV_F(node) && CV_F(index) && CV_F(range))
CV_RECORD(Presence, CV_F(place) && CV_F(ids) && CV_F(region) && CV_F(detail))
CV_RECORD(Person, CV_F(client) && CV_F(name) && CV_F(color))

// Client messages.
CV_RECORD(ClientMessage::Join, CV_F(protocol) && CV_F(file) && CV_F(token) && CV_F(name) && CV_F(color) &&
                                   CV_F(client) && CV_F(resume))
CV_RECORD(ClientMessage::Changes, CV_F(base) && CV_F(batch) && CV_F(changes))
CV_RECORD(ClientMessage::Seen, CV_F(seq))
CV_RECORD(ClientMessage::Ping, true)
CV_RECORD(ClientMessage::ManageHello, CV_F(protocol) && CV_F(key) && CV_F(client))
CV_RECORD(ClientMessage::Manage, CV_U(request))
CV_RECORD(ClientMessage::LibraryHello, CV_F(protocol) && CV_F(file) && CV_F(token) && CV_F(client))
CV_RECORD(ClientMessage::Library, CV_U(request))
CV_RECORD(ClientMessage::Signal, CV_F(kind) && CV_F(text))
CV_RECORD(ClientMessage::DirectoryHello, CV_F(protocol) && CV_F(key) && CV_F(client))
CV_RECORD(ClientMessage::Directory, CV_U(request))
CV_RECORD(ClientMessage::OwnerHello, CV_F(protocol) && CV_F(client) && CV_F(file) && CV_F(owner))
CV_RECORD(ClientMessage::Report, CV_F(reason))
CV_RECORD(ClientMessage::CodeHello, CV_F(protocol) && CV_F(client) && CV_F(code))
CV_RECORD(ClientMessage::TeamHello, CV_F(protocol) && CV_F(client) && CV_F(file))

// Server messages.
CV_RECORD(DocContent::Changes, CV_U(changes))
CV_RECORD(DocContent::Missed, CV_U(batches))
CV_RECORD(DocContent::Packed, CV_U(bytes))
CV_RECORD(ServerMessage::Welcome, CV_F(session) && CV_F(client) && CV_F(seq) && CV_F(document) &&
                                      CV_F(batch) && CV_F(rejected) && CV_F(people) && CV_F(access) &&
                                      CV_F(secret))
CV_RECORD(ServerMessage::Batch, CV_U(batch))
CV_RECORD(ServerMessage::Rejected, CV_F(batch) && CV_F(reason) && CV_F(corrections))
CV_RECORD(ServerMessage::Presence, CV_F(client) && CV_F(presence))
CV_RECORD(ServerMessage::Left, CV_F(client))
CV_RECORD(ServerMessage::Refused, CV_F(reason))
CV_RECORD(ServerMessage::Pong, true)
CV_RECORD(ServerMessage::Manage, CV_U(reply))
CV_RECORD(ServerMessage::Library, CV_U(reply))
CV_RECORD(ServerMessage::Signal, CV_F(client) && CV_F(kind) && CV_F(text))
CV_RECORD(ServerMessage::Directory, CV_U(reply))
CV_RECORD(ServerMessage::ServerInfo, CV_F(open_publish) && CV_F(operator_contact) && CV_F(terms_url) &&
                                         CV_F(idle_seconds) && CV_F(max_file_mb) && CV_F(expires))
CV_RECORD(ServerMessage::Reported, CV_F(error))
CV_RECORD(ServerMessage::Invite, CV_F(file) && CV_F(token))

// Management requests.
CV_RECORD(ManageRequest::Publish, CV_F(name) && CV_F(changes))
CV_RECORD(ManageRequest::ListFiles, true)
CV_RECORD(ManageRequest::ListLinks, CV_F(file))
CV_RECORD(ManageRequest::CreateLink, CV_F(file) && CV_F(access) && CV_F(label))
CV_RECORD(ManageRequest::RevokeLink, CV_F(file) && CV_F(link))
CV_RECORD(ManageRequest::RemoveFile, CV_F(file))
CV_RECORD(ManageRequest::RenameFile, CV_F(file) && CV_F(name))
CV_RECORD(ManageRequest::ListFileRows, true)
CV_RECORD(ManageRequest::ListReports, true)
CV_RECORD(ManageRequest::BlockIp, CV_F(ip))
CV_RECORD(ManageRequest::UnblockIp, CV_F(ip))
CV_RECORD(ManageRequest::ListBlocked, true)
CV_RECORD(ManageRequest::MakeCode, CV_F(file) && CV_F(token))
CV_RECORD(ManageRequest::OwnedFiles, CV_F(files))
CV_RECORD(ManageRequest::RemovePerson, CV_F(file) && CV_F(client_id))
CV_RECORD(ManageRequest::TeamList, true)

// Management replies and their records.
CV_RECORD(FileInfo, CV_F(id) && CV_F(name) && CV_F(created) && CV_F(updated) && CV_F(seq) && CV_F(bytes) &&
                        CV_F(people))
CV_RECORD(LinkInfo, CV_F(id) && CV_F(file) && CV_F(access) && CV_F(label) && CV_F(created))
CV_RECORD(NewLink, CV_F(link) && CV_F(token))
CV_RECORD(FileRow, CV_F(info) && CV_F(opened) && CV_F(expires) && CV_F(open) && CV_F(ip) && CV_F(reports))
CV_RECORD(ReportInfo, CV_F(at) && CV_F(file) && CV_F(name) && CV_F(link) && CV_F(ip) && CV_F(reason))
CV_RECORD(OwnedFile, CV_F(name) && CV_F(links) && CV_F(expires))
CV_RECORD(TeamFile, CV_F(file) && CV_F(access))
CV_RECORD(ManageReply::Ready, true)
CV_RECORD(ManageReply::Published, CV_F(file) && CV_F(edit) && CV_F(view))
CV_RECORD(ManageReply::Files, CV_U(files))
CV_RECORD(ManageReply::Links, CV_U(links))
CV_RECORD(ManageReply::Link, CV_U(link))
CV_RECORD(ManageReply::Done, true)
CV_RECORD(ManageReply::Failed, CV_F(reason))
CV_RECORD(ManageReply::Hosted, CV_F(file) && CV_F(edit) && CV_F(view) && CV_F(owner) && CV_F(expires))
CV_RECORD(ManageReply::Listing, CV_U(rows))
CV_RECORD(ManageReply::Reports, CV_U(reports))
CV_RECORD(ManageReply::Blocked, CV_U(addresses))
CV_RECORD(ManageReply::Code, CV_F(code))
CV_RECORD(ManageReply::Owned, CV_U(files))
CV_RECORD(ManageReply::Team, CV_F(web) && CV_F(files))

// Library requests and replies.
CV_RECORD(Usage, CV_F(file) && CV_F(components))
CV_RECORD(SubscriberStyles, CV_F(file) && CV_F(styles) && CV_F(variables))
CV_RECORD(SubscriberUsage, CV_F(file) && CV_F(counts) && CV_F(updated))
CV_RECORD(WeekActions, CV_F(week) && CV_F(component) && CV_F(insertions) && CV_F(detachments))
CV_RECORD(LibraryRequest::FetchLibrary, CV_F(have) && CV_F(usage))
CV_RECORD(LibraryRequest::PublishLibrary, CV_F(bundle))
CV_RECORD(LibraryRequest::ListUsage, true)
CV_RECORD(LibraryRequest::CountDetachments, CV_U(usage))
CV_RECORD(LibraryRequest::ListDetached, true)
CV_RECORD(LibraryRequest::CountInsertions, CV_U(usage))
CV_RECORD(LibraryRequest::ListWeeks, true)
CV_RECORD(LibraryRequest::ReportStyles, CV_U(styles))
CV_RECORD(LibraryRequest::ListStyles, true)
CV_RECORD(LibraryReply::Ready, CV_F(access))
CV_RECORD(LibraryReply::LibraryBundle, CV_F(version) && CV_F(bundle))
CV_RECORD(LibraryReply::Current, CV_F(version))
CV_RECORD(LibraryReply::NoLibrary, true)
CV_RECORD(LibraryReply::Published, CV_F(version))
CV_RECORD(LibraryReply::UsageList, CV_U(files))
CV_RECORD(LibraryReply::Failed, CV_F(reason))
CV_RECORD(LibraryReply::Recorded, true)
CV_RECORD(LibraryReply::DetachedList, CV_U(files))
CV_RECORD(LibraryReply::ActionList, CV_U(weeks))
CV_RECORD(LibraryReply::StyleList, CV_U(files))

// Plugin directory requests and replies.
CV_RECORD(DirectoryRequest::ListPlugins, CV_F(query))
CV_RECORD(DirectoryRequest::FetchPlugin, CV_F(id) && CV_F(version))
CV_RECORD(DirectoryRequest::PublishPlugin, CV_F(bundle))
CV_RECORD(DirectoryRequest::UnpublishPlugin, CV_F(id) && CV_F(version))
CV_RECORD(PluginEntry, CV_F(id) && CV_F(name) && CV_F(version) && CV_F(description) && CV_F(author) &&
                           CV_F(api) && CV_F(access) && CV_F(commands) && CV_F(widget) && CV_F(bytes) &&
                           CV_F(sha256) && CV_F(published) && CV_F(versions))
CV_RECORD(DirectoryReply::Ready, CV_F(publisher))
CV_RECORD(DirectoryReply::List, CV_U(plugins))
CV_RECORD(DirectoryReply::Bundle, CV_F(entry) && CV_F(bundle))
CV_RECORD(DirectoryReply::Published, CV_U(entry))
CV_RECORD(DirectoryReply::Removed, CV_U(versions))
CV_RECORD(DirectoryReply::Failed, CV_F(reason))

#undef CV_RECORD
#undef CV_F
#undef CV_U

template <class T>
concept Record = requires(T& t) {
    // Holds for exactly those types that have a CV_RECORD list. The same_as constraint there
    // strips const and then wants the same type, so a derived or convertible type doesn't qualify,
    // while one list serves both the const record in Encoder and the mutable one in Decoder. The
    // lambda is never run; it only stands in for a visitor. It takes auto& so that it accepts a
    // field of any type, and returns bool because the list joins the calls with &&.
    for_each_field(t, [](const char*, auto&) { return true; });
};

// Describes a message that is one of several alternatives, held in a variant. The codec writes
// such a value as the alternative's index followed by the alternative itself, which usually is a
// Record in turn. Encoder and Decoder test for this concept before Record, so a type that met both
// would be written with an index. A type that meets neither, and has no branch of its own in the
// codec, stops the build at the static_assert there rather than failing at run time.
template <class T>
concept MessageEnum = requires(T& t) {
    // Only the existence of the nested type and of the member v is checked, not that they belong
    // together. Decoder depends on that: it takes the number of alternatives from Variant, checks
    // the received index against it, and then emplaces into v. Declare v as a Variant, so that the
    // limit and the storage agree. Encoder takes its index from v alone, so with two differing
    // variants it could write numbers that Decoder rejects or reads as another alternative.
    typename T::Variant;
    t.v;
};

}  // namespace corvanta::net::wire::detail
