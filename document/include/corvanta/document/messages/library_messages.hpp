// The requests and replies of a team-library connection and of a plugin directory connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvanta/base/bytes.hpp"
#include "corvanta/document/messages/access.hpp"
#include "corvanta/document/messages/message_variant.hpp"

namespace corvanta::doc {

// A subscribed file's report: per component of the library (by id), a count.
struct Usage {
    // Static, so it is no part of a value and the defaulted comparison ignores it. Each message
    // and payload struct below has one that repeats the struct's name; renaming a struct doesn't
    // change the text.
    static constexpr std::string_view kName = "Usage";
    std::string file;
    // A plain list of pairs: the type neither sorts the ids nor prevents repeats, and two reports
    // with the same pairs in another order compare unequal.
    std::vector<std::pair<uint64_t, uint32_t>> components;
    bool operator==(const Usage&) const = default;
};

// A subscribed file's use of the library's styles and variables (by key text).
struct SubscriberStyles {
    static constexpr std::string_view kName = "SubscriberStyles";
    std::string file;
    // Keyed by text where Usage is keyed by number, so the two reports can't share one type.
    std::vector<std::pair<std::string, uint32_t>> styles;
    std::vector<std::pair<std::string, uint32_t>> variables;
    bool operator==(const SubscriberStyles&) const = default;
};

// One subscribed file's usage (or detachment) counts.
struct SubscriberUsage {
    static constexpr std::string_view kName = "SubscriberUsage";
    std::string file;
    // Whether these are uses or detachments isn't recorded here; the reply that holds the entry,
    // UsageList or DetachedList, tells them apart.
    std::vector<std::pair<uint64_t, uint32_t>> counts;
    uint64_t updated = 0;
    bool operator==(const SubscriberUsage&) const = default;
};

// Insertions and detachments of one component in one week (Monday 00:00 UTC, UNIX seconds).
struct WeekActions {
    static constexpr std::string_view kName = "WeekActions";
    // UNIX time starts on a Thursday, so the first Monday is 345600 and later weeks add multiples
    // of 604800. The default 0 is therefore not the start of a week.
    uint64_t week = 0;
    // Rows are flat: three components active in one week take three entries with the same week
    // value.
    uint64_t component = 0;
    uint32_t insertions = 0;
    uint32_t detachments = 0;
    bool operator==(const WeekActions&) const = default;
};

// The alternatives sit in a base struct so that their names stay scoped. Replies of both
// connections have a Ready, a Published and a Failed, which would clash directly in the namespace.
struct LibraryRequestTypes {
    struct FetchLibrary {
        static constexpr std::string_view kName = "FetchLibrary";
        // Optional, so that having nothing is distinct from having 0.
        std::optional<uint64_t> have;
        std::optional<Usage> usage;
        bool operator==(const FetchLibrary&) const = default;
    };
    struct PublishLibrary {
        static constexpr std::string_view kName = "PublishLibrary";
        Bytes bundle;
        bool operator==(const PublishLibrary&) const = default;
    };
    // No fields: the type alone is the request, and two values of it are always equal.
    struct ListUsage {
        static constexpr std::string_view kName = "ListUsage";
        bool operator==(const ListUsage&) const = default;
    };
    struct CountDetachments {
        static constexpr std::string_view kName = "CountDetachments";
        // The same payload type as in CountInsertions; only the enclosing request says which
        // action the counts stand for.
        Usage usage;
        bool operator==(const CountDetachments&) const = default;
    };
    struct ListDetached {
        static constexpr std::string_view kName = "ListDetached";
        bool operator==(const ListDetached&) const = default;
    };
    struct CountInsertions {
        static constexpr std::string_view kName = "CountInsertions";
        Usage usage;
        bool operator==(const CountInsertions&) const = default;
    };
    struct ListWeeks {
        static constexpr std::string_view kName = "ListWeeks";
        bool operator==(const ListWeeks&) const = default;
    };
    struct ReportStyles {
        static constexpr std::string_view kName = "ReportStyles";
        SubscriberStyles styles;
        bool operator==(const ReportStyles&) const = default;
    };
    struct ListStyles {
        static constexpr std::string_view kName = "ListStyles";
        bool operator==(const ListStyles&) const = default;
    };
};

// Inheriting the types lets the list name them unqualified and lets callers write
// LibraryRequest::FetchLibrary.
struct LibraryRequest : LibraryRequestTypes {
    CV_MESSAGE_VARIANT(LibraryRequest, FetchLibrary, PublishLibrary, ListUsage, CountDetachments,
                       ListDetached, CountInsertions, ListWeeks, ReportStyles, ListStyles);
};
// Fails the build when an alternative is added to or dropped from the list without updating the
// number. It notices neither a reordering nor a struct declared above but left out of the list.
static_assert(std::variant_size_v<LibraryRequest::Variant> == 9);

// Several replies differ in type but not in shape, such as Current and Published, which both hold
// just a version. The variant's alternative carries the meaning, so they can't be merged.
struct LibraryReplyTypes {
    struct Ready {
        static constexpr std::string_view kName = "Ready";
        // Starts at View, the least right, so a Ready whose access was never set doesn't claim
        // editing.
        Access access = Access::View;
        bool operator==(const Ready&) const = default;
    };
    struct LibraryBundle {
        static constexpr std::string_view kName = "LibraryBundle";
        uint64_t version = 0;
        Bytes bundle;
        bool operator==(const LibraryBundle&) const = default;
    };
    struct Current {
        static constexpr std::string_view kName = "Current";
        uint64_t version = 0;
        bool operator==(const Current&) const = default;
    };
    struct NoLibrary {
        static constexpr std::string_view kName = "NoLibrary";
        bool operator==(const NoLibrary&) const = default;
    };
    struct Published {
        static constexpr std::string_view kName = "Published";
        uint64_t version = 0;
        bool operator==(const Published&) const = default;
    };
    struct UsageList {
        static constexpr std::string_view kName = "UsageList";
        // One entry per subscribed file, with that file's counts nested inside.
        std::vector<SubscriberUsage> files;
        bool operator==(const UsageList&) const = default;
    };
    struct Failed {
        static constexpr std::string_view kName = "Failed";
        std::string reason;
        bool operator==(const Failed&) const = default;
    };
    struct Recorded {
        static constexpr std::string_view kName = "Recorded";
        bool operator==(const Recorded&) const = default;
    };
    struct DetachedList {
        static constexpr std::string_view kName = "DetachedList";
        std::vector<SubscriberUsage> files;
        bool operator==(const DetachedList&) const = default;
    };
    struct ActionList {
        static constexpr std::string_view kName = "ActionList";
        // Unlike the per-file lists, these rows name no file, so insertions and detachments can't
        // be traced back to a subscriber from this reply.
        std::vector<WeekActions> weeks;
        bool operator==(const ActionList&) const = default;
    };
    struct StyleList {
        static constexpr std::string_view kName = "StyleList";
        std::vector<SubscriberStyles> files;
        bool operator==(const StyleList&) const = default;
    };
};

struct LibraryReply : LibraryReplyTypes {
    CV_MESSAGE_VARIANT(LibraryReply, Ready, LibraryBundle, Current, NoLibrary, Published, UsageList, Failed,
                       Recorded, DetachedList, ActionList, StyleList);
};
// Has to move together with the list above, as for the requests.
static_assert(std::variant_size_v<LibraryReply::Variant> == 11);

// Plugins are addressed by text ids, whereas library components use 64-bit numbers.
struct DirectoryRequestTypes {
    struct ListPlugins {
        static constexpr std::string_view kName = "ListPlugins";
        std::string query;
        bool operator==(const ListPlugins&) const = default;
    };
    struct FetchPlugin {
        static constexpr std::string_view kName = "FetchPlugin";
        std::string id;
        // An absent version and an empty text are different values; code that reads this has to
        // test for presence first.
        std::optional<std::string> version;
        bool operator==(const FetchPlugin&) const = default;
    };
    struct PublishPlugin {
        static constexpr std::string_view kName = "PublishPlugin";
        Bytes bundle;
        bool operator==(const PublishPlugin&) const = default;
    };
    struct UnpublishPlugin {
        static constexpr std::string_view kName = "UnpublishPlugin";
        std::string id;
        // Optional as in FetchPlugin, so a request can name a plugin without naming a version.
        std::optional<std::string> version;
        bool operator==(const UnpublishPlugin&) const = default;
    };
};

struct DirectoryRequest : DirectoryRequestTypes {
    CV_MESSAGE_VARIANT(DirectoryRequest, ListPlugins, FetchPlugin, PublishPlugin, UnpublishPlugin);
};
static_assert(std::variant_size_v<DirectoryRequest::Variant> == 4);

// One version of a plugin as the directory describes it.
struct PluginEntry {
    static constexpr std::string_view kName = "PluginEntry";
    std::string id;
    std::string name;
    std::string version;
    std::string description;
    std::string author;
    uint32_t api = 0;
    // Free text here, not the Access enum that the library's Ready reply uses.
    std::string access;
    std::vector<std::string> commands;
    bool widget = false;
    // A number only. The bundle's content travels beside the entry in DirectoryReply::Bundle, so a
    // List reply stays free of bundle data.
    uint64_t bytes = 0;
    std::string sha256;
    uint64_t published = 0;
    // Part of the comparison, so two entries that agree in everything else still differ if their
    // version lists do, even just in order.
    std::vector<std::string> versions;
    bool operator==(const PluginEntry&) const = default;
};

// Ready and Published repeat names from LibraryReplyTypes but hold other fields: a publisher flag
// in place of an Access, and a whole entry in place of a version number.
struct DirectoryReplyTypes {
    struct Ready {
        static constexpr std::string_view kName = "Ready";
        bool publisher = false;
        bool operator==(const Ready&) const = default;
    };
    struct List {
        static constexpr std::string_view kName = "List";
        std::vector<PluginEntry> plugins;
        bool operator==(const List&) const = default;
    };
    struct Bundle {
        static constexpr std::string_view kName = "Bundle";
        PluginEntry entry;
        Bytes bundle;
        bool operator==(const Bundle&) const = default;
    };
    struct Published {
        static constexpr std::string_view kName = "Published";
        PluginEntry entry;
        bool operator==(const Published&) const = default;
    };
    struct Removed {
        static constexpr std::string_view kName = "Removed";
        // A list, so one reply can report several versions, or none.
        std::vector<std::string> versions;
        bool operator==(const Removed&) const = default;
    };
    struct Failed {
        static constexpr std::string_view kName = "Failed";
        std::string reason;
        bool operator==(const Failed&) const = default;
    };
};

// A separate variant type from LibraryReply, so a reply of one connection can't be passed by
// mistake where the other's is expected.
struct DirectoryReply : DirectoryReplyTypes {
    CV_MESSAGE_VARIANT(DirectoryReply, Ready, List, Bundle, Published, Removed, Failed);
};
static_assert(std::variant_size_v<DirectoryReply::Variant> == 6);

}  // namespace corvanta::doc
