/*
 * Carries out a parsed command and returns the text to show, or an error text. `Command::run`
 * dispatches on the kind; most handlers build a request, pass it through `expect` or
 * `expect_directory`, and format the reply with the functions from output.hpp. Those two helpers
 * send the request by way of `Command::manage` or `Command::plugins`, which work on the store
 * directly or ask the server that holds it, so the handlers needn't know which. Help and Version
 * need neither the store nor a server.
 */
#include "corvanta/server/cli/command.hpp"
#include "corvanta/server/cli/data_owner.hpp"
#include "corvanta/server/cli/output.hpp"
#include "corvanta/server/cli/store_path.hpp"
#include "corvanta/server/cli/text.hpp"
#include "corvanta/store/requests.hpp"

namespace corvanta::server {

namespace {

// Joins several lambdas into one visitor: it inherits from each and brings all their call
// operators into one overload set, from which `std::visit` picks by type. A kind without a handler
// then fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Lets the compiler work out the lambda types from the braces, as they can't be written by name.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using Text = Result<std::string, std::string>;

// Runs a management request and hands the expected reply to `on_reply`; any other reply is an error.
template <class Expected, class F>
Text expect(const Command& c, doc::ManageRequest request, F on_reply) {
    auto reply = c.manage(request);
    // No reply came at all, so the error is the one from `manage`; a reply of the wrong type is
    // handled by `reply_error` below.
    if (!reply) return Err{std::move(reply).error()};
    // `r` points into `reply`, so `on_reply` must return text of its own and keep no reference to
    // it.
    if (const auto* r = reply->template get_if<Expected>()) return on_reply(*r);
    return Err{reply_error(*reply)};
}

// Takes the same steps as `expect` for the plugin directory, which has its own request and reply
// types.
template <class Expected, class F>
Text expect_directory(const Command& c, doc::DirectoryRequest request, F on_reply) {
    auto reply = c.plugins(request);
    if (!reply) return Err{std::move(reply).error()};
    if (const auto* r = reply->template get_if<Expected>()) return on_reply(*r);
    return Err{directory_reply_error(*reply)};
}

}  // namespace

Text Command::run() const {
    using MR = doc::ManageRequest;
    using Rep = doc::ManageReply;
    using DR = doc::DirectoryRequest;
    using DRep = doc::DirectoryReply;
    // Each handler spells out `-> Text` because `std::visit` needs one return type from all of
    // them. The inner lambdas may capture by reference, since `expect` calls them before it
    // returns.
    return std::visit(
        Overloaded{
            [](const kind::Serve&) -> Text {
                // `run` returns a single finished text, so it has no way to serve and answers with
                // an error.
                return Err{
                    std::string("serving runs in the foreground: run corvanta-server without a command")};
            },
            [](const kind::Help&) -> Text { return std::string(kUsageText); },
            [](const kind::Version&) -> Text { return version_text(); },
            [this](const kind::Check&) -> Text {
                // The server must be able to read and write its data directory as well.
                if (auto access = check_data_access(config.data); !access)
                    return Err{std::move(access).error()};
                // `Command::parse` validates the settings before it hands out this kind, so once
                // the data directory passes there is nothing left to test.
                return std::string("The settings are fine") +
                       (config.open_publish ? ": open to the public (anyone may publish without the key)"
                                            : "") +
                       ".\n";
            },
            [this](const kind::Key& k) -> Text { return key(k.rotate); },
            [this](const kind::FilesList& k) -> Text {
                return expect<Rep::Listing>(*this, MR::ListFileRows{}, [&](const Rep::Listing& r) -> Text {
                    // The request carries no sort order: the rows are ordered here, after they
                    // arrive, and idle days are counted from this moment.
                    return files_table(r.rows, k.sort, now_secs());
                });
            },
            [this](const kind::FilesRemove& k) -> Text {
                return expect<Rep::Done>(*this, MR::RemoveFile{k.file}, [&](const Rep::Done&) -> Text {
                    return "Removed file " + k.file + " and its links.\n";
                });
            },
            [this](const kind::LinksList& k) -> Text {
                return expect<Rep::Links>(*this, MR::ListLinks{k.file},
                                          [&](const Rep::Links& r) -> Text { return links_table(r.links); });
            },
            [this](const kind::LinksCreate& k) -> Text {
                // The address comes first, so a link is never made whose token can't be shown.
                auto address = new_link_address();
                if (!address) return Err{std::move(address).error()};
                // The token arrives in this reply, and the address worked out above is all that is
                // needed to show it.
                return expect<Rep::Link>(
                    *this, MR::CreateLink{k.file, k.access, k.label},
                    [&](const Rep::Link& r) -> Text { return new_link_text(*address, r.link); });
            },
            [this](const kind::LinksRevoke& k) -> Text {
                return expect<
                    Rep::Done>(*this, MR::RevokeLink{k.file, k.link}, [&](const Rep::Done&) -> Text {
                    return "Revoked link " + k.link +
                           ": it no longer joins, and whoever was in the file with it was disconnected.\n";
                });
            },
            [this](const kind::PluginsList&) -> Text {
                return expect_directory<DRep::List>(
                    *this, DR::ListPlugins{""},
                    [&](const DRep::List& r) -> Text { return plugins_table(r.plugins); });
            },
            [this](const kind::PluginsRemove& k) -> Text {
                return expect_directory<DRep::Removed>(
                    *this, DR::UnpublishPlugin{k.id, k.version}, [&](const DRep::Removed& r) -> Text {
                        // The versions come from the reply and not from the command, so the text
                        // names what was really removed. If no version was given and 1.0 and 1.1
                        // went, it ends in `1.0, 1.1.`
                        std::string versions;
                        for (std::size_t i = 0; i < r.versions.size(); ++i) {
                            if (i > 0) versions += ", ";
                            versions += r.versions[i];
                        }
                        return "Unpublished " + k.id + " " + versions + ".\n";
                    });
            },
            [this](const kind::Reports&) -> Text {
                return expect<Rep::Reports>(*this, MR::ListReports{}, [&](const Rep::Reports& r) -> Text {
                    return reports_text(r.reports);
                });
            },
            [this](const kind::BlockIp& k) -> Text {
                return expect<Rep::Done>(*this, MR::BlockIp{k.ip}, [&](const Rep::Done&) -> Text {
                    // What is blocked is the address the list keeps (an IPv6 address's /64), not the text
                    // as typed: that is what is shown.
                    const auto kept = store::files::blocked_form(k.ip);
                    // The typed text is the fallback when it has no blocked form.
                    const std::string shown = kept ? store::files::address_text(*kept) : k.ip;
                    return "Blocked " + shown + ": its connections were dropped and new ones are refused.\n";
                });
            },
            [this](const kind::UnblockIp& k) -> Text {
                return expect<Rep::Done>(*this, MR::UnblockIp{k.ip}, [&](const Rep::Done&) -> Text {
                    return "Unblocked " + k.ip + ".\n";
                });
            },
            [this](const kind::Blocked&) -> Text {
                return expect<Rep::Blocked>(*this, MR::ListBlocked{}, [&](const Rep::Blocked& r) -> Text {
                    // An empty list gets a sentence, so the command doesn't end without a word.
                    if (r.addresses.empty()) return std::string("No addresses are blocked.\n");
                    return text::join_lines(r.addresses);
                });
            },
        },
        kind);
}

}  // namespace corvanta::server
