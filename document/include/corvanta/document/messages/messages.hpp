// The messages a client and the server exchange. Hellos carry keys and tokens, changes carry file
// contents: none of these types has a printer, so nothing here can reach a log line by accident.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/base/bytes.hpp"
#include "corvanta/document/changes/changes.hpp"
#include "corvanta/document/messages/access.hpp"
#include "corvanta/document/messages/library_messages.hpp"
#include "corvanta/document/messages/manage_messages.hpp"
#include "corvanta/document/messages/message_variant.hpp"
#include "corvanta/document/tree/id_types.hpp"

namespace corvanta::doc {

// The protocol number every hello carries.
inline constexpr uint32_t PROTOCOL = 2;

// What a reconnecting client sends to keep its place.
struct Resume {
    static constexpr std::string_view kName = "Resume";
    uint64_t session = 0;
    ClientId client_id = 0;
    uint64_t seq = 0;
    uint64_t secret = 0;  // 0: none
    bool operator==(const Resume&) const = default;
};

// The parts of a Presence (defined outside it so that their defaults are usable inside it).
struct PresencePlace {
    uint64_t node = 0;
    double x = 0;
    double y = 0;
    bool operator==(const PresencePlace&) const = default;
};
struct PresenceRegion {
    uint64_t node = 0;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const PresenceRegion&) const = default;
};
struct PresenceDetail {
    uint64_t node = 0;
    uint64_t index = 0;
    std::optional<std::pair<uint64_t, uint64_t>> range;
    bool operator==(const PresenceDetail&) const = default;
};

// A person's pointer and selection. The server checks the numbers and otherwise relays the fields.
struct Presence {
    static constexpr std::string_view kName = "Presence";
    using Place = PresencePlace;
    using Region = PresenceRegion;
    using Detail = PresenceDetail;
    std::optional<Place> place;
    std::optional<std::vector<uint64_t>> ids;
    std::optional<Region> region;
    std::optional<Detail> detail;
    bool operator==(const Presence&) const = default;
};

// A person in a file's live session.
struct Person {
    static constexpr std::string_view kName = "Person";
    ClientId client = 0;
    std::string name;
    std::string color;
    bool operator==(const Person&) const = default;
};

struct ClientMessageTypes {
    struct Join {
        static constexpr std::string_view kName = "Join";
        uint32_t protocol = 0;
        std::string file;
        std::string token;  // secret
        std::string name;
        std::string color;
        std::string client;
        std::optional<Resume> resume;
        bool operator==(const Join&) const = default;
    };
    struct Changes {
        static constexpr std::string_view kName = "Changes";
        uint64_t base = 0;
        uint64_t batch = 0;
        std::vector<Change> changes;
        bool operator==(const Changes&) const = default;
    };
    struct Seen {
        static constexpr std::string_view kName = "Seen";
        uint64_t seq = 0;
        bool operator==(const Seen&) const = default;
    };
    struct Ping {
        static constexpr std::string_view kName = "Ping";
        bool operator==(const Ping&) const = default;
    };
    struct ManageHello {
        static constexpr std::string_view kName = "ManageHello";
        uint32_t protocol = 0;
        std::string key;  // secret
        std::string client;
        bool operator==(const ManageHello&) const = default;
    };
    struct Manage {
        static constexpr std::string_view kName = "Manage";
        ManageRequest request;
        bool operator==(const Manage&) const = default;
    };
    struct LibraryHello {
        static constexpr std::string_view kName = "LibraryHello";
        uint32_t protocol = 0;
        std::string file;
        std::string token;  // secret
        std::string client;
        bool operator==(const LibraryHello&) const = default;
    };
    struct Library {
        static constexpr std::string_view kName = "Library";
        LibraryRequest request;
        bool operator==(const Library&) const = default;
    };
    struct Signal {
        static constexpr std::string_view kName = "Signal";
        std::string kind;
        std::string text;
        bool operator==(const Signal&) const = default;
    };
    struct DirectoryHello {
        static constexpr std::string_view kName = "DirectoryHello";
        uint32_t protocol = 0;
        std::string key;  // secret
        std::string client;
        bool operator==(const DirectoryHello&) const = default;
    };
    struct Directory {
        static constexpr std::string_view kName = "Directory";
        DirectoryRequest request;
        bool operator==(const Directory&) const = default;
    };
    struct OwnerHello {
        static constexpr std::string_view kName = "OwnerHello";
        uint32_t protocol = 0;
        std::string client;
        std::string file;
        std::string owner;  // secret
        bool operator==(const OwnerHello&) const = default;
    };
    struct Report {
        static constexpr std::string_view kName = "Report";
        std::string reason;
        bool operator==(const Report&) const = default;
    };
    struct CodeHello {
        static constexpr std::string_view kName = "CodeHello";
        uint32_t protocol = 0;
        std::string client;
        std::string code;
        bool operator==(const CodeHello&) const = default;
    };
    struct TeamHello {
        static constexpr std::string_view kName = "TeamHello";
        uint32_t protocol = 0;
        std::string client;
        std::string file;
        bool operator==(const TeamHello&) const = default;
    };
};

struct ClientMessage : ClientMessageTypes {
    CV_MESSAGE_VARIANT(ClientMessage, Join, Changes, doc::Presence, Seen, Ping, ManageHello, Manage,
                       LibraryHello, Library, Signal, DirectoryHello, Directory, OwnerHello, Report,
                       CodeHello, TeamHello);
};
static_assert(std::variant_size_v<ClientMessage::Variant> == 16);

// The document a welcome carries.
struct DocContentTypes {
    // The full state: the changes that build the whole document from an empty one.
    struct Changes {
        static constexpr std::string_view kName = "Changes";
        std::vector<Change> changes;
        bool operator==(const Changes&) const = default;
    };
    // The batches a resumed client missed, oldest first.
    struct Missed {
        static constexpr std::string_view kName = "Missed";
        std::vector<BatchRef> batches;
        bool operator==(const Missed& o) const;  // compares the batches, not the pointers
    };
    // The full state packed (raw deflate of the binary list).
    struct Packed {
        static constexpr std::string_view kName = "Packed";
        Bytes bytes;
        bool operator==(const Packed&) const = default;
    };
};

struct DocContent : DocContentTypes {
    CV_MESSAGE_VARIANT(DocContent, Changes, Missed, Packed);
};

struct ServerMessageTypes {
    struct Welcome {
        static constexpr std::string_view kName = "Welcome";
        uint64_t session = 0;
        ClientId client = 0;
        uint64_t seq = 0;
        DocContent document;
        uint64_t batch = 0;
        std::vector<uint64_t> rejected;
        std::vector<doc::Person> people;
        Access access = Access::View;
        uint64_t secret = 0;
        bool operator==(const Welcome&) const = default;
    };
    // An accepted batch, relayed; shared with the recent queue and the log.
    struct Batch {
        static constexpr std::string_view kName = "Batch";
        BatchRef batch;
        bool operator==(const Batch& o) const;  // compares the batches, not the pointers
    };
    struct Rejected {
        static constexpr std::string_view kName = "Rejected";
        uint64_t batch = 0;
        std::string reason;
        std::vector<Change> corrections;
        bool operator==(const Rejected&) const = default;
    };
    struct Presence {
        static constexpr std::string_view kName = "Presence";
        ClientId client = 0;
        doc::Presence presence;
        bool operator==(const Presence&) const = default;
    };
    struct Left {
        static constexpr std::string_view kName = "Left";
        ClientId client = 0;
        bool operator==(const Left&) const = default;
    };
    struct Refused {
        static constexpr std::string_view kName = "Refused";
        std::string reason;
        bool operator==(const Refused&) const = default;
    };
    struct Pong {
        static constexpr std::string_view kName = "Pong";
        bool operator==(const Pong&) const = default;
    };
    struct Manage {
        static constexpr std::string_view kName = "Manage";
        ManageReply reply;
        bool operator==(const Manage&) const = default;
    };
    struct Library {
        static constexpr std::string_view kName = "Library";
        LibraryReply reply;
        bool operator==(const Library&) const = default;
    };
    struct Signal {
        static constexpr std::string_view kName = "Signal";
        ClientId client = 0;
        std::string kind;
        std::string text;
        bool operator==(const Signal&) const = default;
    };
    struct Directory {
        static constexpr std::string_view kName = "Directory";
        DirectoryReply reply;
        bool operator==(const Directory&) const = default;
    };
    struct ServerInfo {
        static constexpr std::string_view kName = "ServerInfo";
        bool open_publish = false;
        std::string operator_contact;
        std::string terms_url;
        uint64_t idle_seconds = 0;
        uint64_t max_file_mb = 0;
        std::optional<uint64_t> expires;
        bool operator==(const ServerInfo&) const = default;
    };
    struct Reported {
        static constexpr std::string_view kName = "Reported";
        std::optional<std::string> error;
        bool operator==(const Reported&) const = default;
    };
    struct Invite {
        static constexpr std::string_view kName = "Invite";
        std::string file;
        std::string token;  // secret
        bool operator==(const Invite&) const = default;
    };
};

struct ServerMessage : ServerMessageTypes {
    CV_MESSAGE_VARIANT(ServerMessage, Welcome, Batch, Rejected, Presence, doc::Person, Left, Refused, Pong,
                       Manage, Library, Signal, Directory, ServerInfo, Reported, Invite);
};
static_assert(std::variant_size_v<ServerMessage::Variant> == 15);

// For a welcome whose document is a list of changes, replaces the list with its packed form; any other
// message is left as it is. On failure (Encode, with the encoder's or compressor's text) the message is
// left as it was.
DocResult<void> encode_changes_packed(ServerMessage& message);

}  // namespace corvanta::doc
