// Publishing a file, prepared ahead: what publishing computes from the request alone (reading the
// document, counting its layers, choosing its name, encoding its first snapshot) may be made on another
// thread before the store takes the publish, which is then handed it with the request. The store decides
// exactly as it does without it: its own checks keep their order, and only the work already done is taken.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/base/bytes.hpp"
#include "corvanta/base/result.hpp"
#include "corvanta/document/changes/changes.hpp"

namespace corvanta::doc {
struct SessionLimits;
}  // namespace corvanta::doc

namespace corvanta::store {

struct PreparedPublish {
    // Why the document couldn't be read, when it couldn't.
    std::optional<std::string> unreadable;
    uint64_t layers = 0;
    // The file's name: the request's name cleaned, or the document's own when that is empty.
    std::string name;
    // The encoded first snapshot, or the text of the error that stopped it. Nothing when the document has
    // more layers than the limits it was prepared with allow: nothing past the count is made then.
    std::optional<Result<Bytes, std::string>> snapshot;
};

// Prepares the publish of `changes` under the name `name` with a session's `limits`. Reads only its
// arguments, so it may run on any thread; blocking (seconds for a document of many megabytes).
PreparedPublish prepare_publish(std::string_view name, const std::vector<doc::Change>& changes,
                                const doc::SessionLimits& limits);

// A store's own preparation, with its limits: callable on any thread.
using PublishPreparer =
    std::function<PreparedPublish(std::string_view name, const std::vector<doc::Change>& changes)>;

}  // namespace corvanta::store
