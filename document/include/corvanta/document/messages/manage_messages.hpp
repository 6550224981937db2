// The requests of a management or owner connection and their replies, with the records they carry.
// Tokens in these records are secrets: nothing here has a printer, and the wire layer's text form hides
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/document/changes/changes.hpp"
#include "corvanta/document/messages/access.hpp"
#include "corvanta/document/messages/message_variant.hpp"

namespace corvanta::doc {

// Holds the vocabulary of a management connection: small value structs for what is asked and what
// is answered, gathered into the two variant types ManageRequest and ManageReply. A request
// travels inside ClientMessage::Manage and its reply inside ServerMessage::Manage. The structs sit
// in a separate base so that they are complete, default member values included, before the derived
// type builds a std::variant from them; callers still write ManageRequest::Publish. Neither a
// request nor a reply carries a number that pairs the two.
struct ManageRequestTypes {
    struct Publish {
        // Static, so it takes no room in a value, can be read from the type alone and plays no
        // part in the defaulted equality.
        static constexpr std::string_view kName = "Publish";
        std::string name;
        std::vector<Change> changes;
        bool operator==(const Publish&) const = default;
    };
    struct ListFiles {
        static constexpr std::string_view kName = "ListFiles";
        // With no data members two values are always equal, so comparing two such requests comes
        // down to comparing the variant index.
        bool operator==(const ListFiles&) const = default;
    };
    struct ListLinks {
        static constexpr std::string_view kName = "ListLinks";
        std::string file;
        bool operator==(const ListLinks&) const = default;
    };
    struct CreateLink {
        static constexpr std::string_view kName = "CreateLink";
        std::string file;
        // A request built without setting this asks for View, so any other access has to be chosen
        // explicitly.
        Access access = Access::View;
        std::string label;
        bool operator==(const CreateLink&) const = default;
    };
    struct RevokeLink {
        static constexpr std::string_view kName = "RevokeLink";
        std::string file;
        std::string link;
        bool operator==(const RevokeLink&) const = default;
    };
    struct RemoveFile {
        static constexpr std::string_view kName = "RemoveFile";
        std::string file;
        bool operator==(const RemoveFile&) const = default;
    };
    struct RenameFile {
        static constexpr std::string_view kName = "RenameFile";
        std::string file;
        std::string name;
        bool operator==(const RenameFile&) const = default;
    };
    struct ListFileRows {
        static constexpr std::string_view kName = "ListFileRows";
        bool operator==(const ListFileRows&) const = default;
    };
    struct ListReports {
        static constexpr std::string_view kName = "ListReports";
        bool operator==(const ListReports&) const = default;
    };
    struct BlockIp {
        static constexpr std::string_view kName = "BlockIp";
        std::string ip;
        bool operator==(const BlockIp&) const = default;
    };
    struct UnblockIp {
        static constexpr std::string_view kName = "UnblockIp";
        std::string ip;
        bool operator==(const UnblockIp&) const = default;
    };
    struct ListBlocked {
        static constexpr std::string_view kName = "ListBlocked";
        bool operator==(const ListBlocked&) const = default;
    };
    struct MakeCode {
        static constexpr std::string_view kName = "MakeCode";
        std::string file;
        std::string token;  // a link token: secret
        bool operator==(const MakeCode&) const = default;
    };
    // Each file brings its own token, so one request can cover files that share no owner. The
    // vector rules out neither an empty list nor the same id twice.
    struct OwnedFiles {
        static constexpr std::string_view kName = "OwnedFiles";
        std::vector<std::pair<std::string, std::string>> files;  // (file id, owner token: secret)
        bool operator==(const OwnedFiles&) const = default;
    };
    struct RemovePerson {
        static constexpr std::string_view kName = "RemovePerson";
        std::string file;
        ClientId client_id = 0;
        bool operator==(const RemovePerson&) const = default;
    };
    struct TeamList {
        static constexpr std::string_view kName = "TeamList";
        bool operator==(const TeamList&) const = default;
    };
};

// Derives from the struct of alternatives so that the bare names in the list below resolve. Its
// copy, move, destructor and equality are only declared here; one source must expand
// CV_MESSAGE_VARIANT_EQ for it, or code that uses them fails to link.
struct ManageRequest : ManageRequestTypes {
    // The order is the wire format: Publish is 0, ListFiles 1, ListLinks 2 and so on to TeamList
    // at 15. A new request put before ListLinks would move ListLinks to 3 and make peers built
    // with the old order misread it, so additions belong at the end. A default-built request holds
    // Publish with an empty name and no changes.
    CV_MESSAGE_VARIANT(ManageRequest, Publish, ListFiles, ListLinks, CreateLink, RevokeLink, RemoveFile,
                       RenameFile, ListFileRows, ListReports, BlockIp, UnblockIp, ListBlocked, MakeCode,
                       OwnedFiles, RemovePerson, TeamList);
};
// Stops the build when an alternative is added or dropped without a look at the wire indexes. It
// checks the count alone: swapping ListFiles and ListLinks still gives 16 and passes.
static_assert(std::variant_size_v<ManageRequest::Variant> == 16);

// A file's summary.
struct FileInfo {
    static constexpr std::string_view kName = "FileInfo";
    std::string id;
    std::string name;
    uint64_t created = 0;
    uint64_t updated = 0;
    uint64_t seq = 0;
    uint64_t bytes = 0;
    uint32_t people = 0;
    // FileRow, TeamFile, Published, Hosted and Files hold this record by value, so a member added
    // here also enters their equality.
    bool operator==(const FileInfo&) const = default;
};

// A share link's summary; never holds the token.
struct LinkInfo {
    static constexpr std::string_view kName = "LinkInfo";
    std::string id;
    std::string file;
    Access access = Access::View;
    std::string label;
    uint64_t created = 0;
    bool operator==(const LinkInfo&) const = default;
};

// A link just made, with the one copy of its token that ever leaves the server.
struct NewLink {
    static constexpr std::string_view kName = "NewLink";
    // The token-free summary is kept whole beside the token, so code that must not pass the secret
    // on can take this member alone.
    LinkInfo link;
    std::string token;  // secret
    // The token is compared too: two values with the same summary but different tokens are
    // unequal.
    bool operator==(const NewLink&) const = default;
};

// One line of the command line's file list.
struct FileRow {
    static constexpr std::string_view kName = "FileRow";
    FileInfo info;
    uint64_t opened = 0;
    // An absent value is distinct from 0, so test for presence before reading a time from it.
    std::optional<uint64_t> expires;
    bool open = false;  // published without the server key
    std::string ip;
    uint32_t reports = 0;
    bool operator==(const FileRow&) const = default;
};

// One report about a file.
struct ReportInfo {
    static constexpr std::string_view kName = "ReportInfo";
    uint64_t at = 0;
    std::string file;
    std::string name;
    std::string link;
    std::string ip;
    std::string reason;
    bool operator==(const ReportInfo&) const = default;
};

// What an owner token may see of its file.
struct OwnedFile {
    static constexpr std::string_view kName = "OwnedFile";
    std::string name;
    std::vector<std::string> links;
    std::optional<uint64_t> expires;
    bool operator==(const OwnedFile&) const = default;
};

// One entry of the team list.
struct TeamFile {
    static constexpr std::string_view kName = "TeamFile";
    FileInfo file;
    Access access = Access::View;
    bool operator==(const TeamFile&) const = default;
};

// The nested scope lets short names such as Files, Link and Code exist without claiming them in
// the namespace. Each converts implicitly to ManageReply, so a function returning ManageReply can
// simply return a Failed or a Done.
struct ManageReplyTypes {
    struct Ready {
        static constexpr std::string_view kName = "Ready";
        bool operator==(const Ready&) const = default;
    };
    struct Published {
        static constexpr std::string_view kName = "Published";
        FileInfo file;
        // The member's name sets nothing: LinkInfo::access starts as View, so an edit link reads
        // as View until its access is filled in.
        NewLink edit;
        NewLink view;
        bool operator==(const Published&) const = default;
    };
    struct Files {
        static constexpr std::string_view kName = "Files";
        std::vector<FileInfo> files;
        bool operator==(const Files&) const = default;
    };
    // Carries summaries without tokens, unlike Link below, whose NewLink includes the secret. The
    // two names differ by one letter, so take care which one is built.
    struct Links {
        static constexpr std::string_view kName = "Links";
        std::vector<LinkInfo> links;
        bool operator==(const Links&) const = default;
    };
    struct Link {
        static constexpr std::string_view kName = "Link";
        NewLink link;
        bool operator==(const Link&) const = default;
    };
    struct Done {
        static constexpr std::string_view kName = "Done";
        bool operator==(const Done&) const = default;
    };
    // The text is the only detail; there is no code by which a receiver could tell one kind of
    // failure from another.
    struct Failed {
        static constexpr std::string_view kName = "Failed";
        std::string reason;
        bool operator==(const Failed&) const = default;
    };
    // Carries what Published does plus an owner token and an optional expiry, so a value of this
    // type can hold three secrets: one in each link and the owner's.
    struct Hosted {
        static constexpr std::string_view kName = "Hosted";
        FileInfo file;
        NewLink edit;
        NewLink view;
        std::string owner;  // the owner token: secret
        std::optional<uint64_t> expires;
        bool operator==(const Hosted&) const = default;
    };
    // Holds the fuller FileRow, with address and report count, where Files holds just the FileInfo
    // part.
    struct Listing {
        static constexpr std::string_view kName = "Listing";
        std::vector<FileRow> rows;
        bool operator==(const Listing&) const = default;
    };
    struct Reports {
        static constexpr std::string_view kName = "Reports";
        std::vector<ReportInfo> reports;
        bool operator==(const Reports&) const = default;
    };
    struct Blocked {
        static constexpr std::string_view kName = "Blocked";
        std::vector<std::string> addresses;
        bool operator==(const Blocked&) const = default;
    };
    struct Code {
        static constexpr std::string_view kName = "Code";
        std::string code;
        bool operator==(const Code&) const = default;
    };
    struct Owned {
        static constexpr std::string_view kName = "Owned";
        // OwnedFile has no file id, so position is all that ties an entry to a file. An empty
        // optional keeps its slot: in a list of A, none, C, the last stays at index 2, whereas
        // leaving the gap out would move it to 1.
        std::vector<std::optional<OwnedFile>> files;
        bool operator==(const Owned&) const = default;
    };
    struct Team {
        static constexpr std::string_view kName = "Team";
        std::string web;
        std::vector<TeamFile> files;
        bool operator==(const Team&) const = default;
    };
};

struct ManageReply : ManageReplyTypes {
    // These positions are wire indexes as well, from Ready at 0 to Team at 13, so new replies go
    // at the end. A default-built reply holds Ready, which means a reply nobody filled in looks
    // like a real one.
    CV_MESSAGE_VARIANT(ManageReply, Ready, Published, Files, Links, Link, Done, Failed, Hosted, Listing,
                       Reports, Blocked, Code, Owned, Team);
};
// Guards the number of replies, not their order.
static_assert(std::variant_size_v<ManageReply::Variant> == 14);

}  // namespace corvanta::doc
