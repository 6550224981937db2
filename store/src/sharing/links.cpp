/*
 * Keeps the share links of files, their join codes and the team link. A change is first laid out
 * as a new list for links.json; the list in files_ follows in a callback once the write has
 * succeeded, so a failed write leaves memory as it was. The callbacks look up the file again by
 * id, because it may be gone by then. A join code is kept as a lookup id and a token wrapped with
 * a key made from the code. code_index_ leads from the lookup id to the files to search, and
 * withdrawn codes go to retired_codes_.
 */
#include "corvanta/store/sharing/links.hpp"
#include "corvanta/base/log_targets.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "corvanta/base/encoding.hpp"
#include "corvanta/base/hash.hpp"
#include "corvanta/base/log.hpp"
#include "corvanta/base/random.hpp"
#include "corvanta/base/utf8.hpp"
#include "corvanta/store/store.hpp"
#include "store_internal.hpp"

namespace corvanta::store {

namespace {

// SHA-256 of a token as 64 lowercase hex digits, the form links.json keeps.
std::string token_hash(std::string_view token) {
    return hex::lower(hash::sha256(token));
}

std::filesystem::path links_path(const Store& store, std::string_view file) {
    return file_folder(store.data_dir(), file) / "links.json";
}

// The token's hash, the join code and the team token are left out, so a listing doesn't carry
// them.
doc::LinkInfo info_of(const Link& link, std::string_view file) {
    return doc::LinkInfo{link.id, std::string(file), link.access, link.label, link.created};
}

// Gives -1 for a character that isn't a hex digit, on which decode_hex refuses the whole text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

namespace links {

// Case and surrounding white space don't matter, so " Edit " gives Edit. An unknown word gives
// nullopt, not a default access, and the caller has to handle it.
std::optional<doc::Access> parse_access(std::string_view text) {
    std::string word(utf8::trim_white_space(text));
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (word == "edit") return doc::Access::Edit;
    if (word == "view") return doc::Access::View;
    if (word == "comment") return doc::Access::Comment;
    return std::nullopt;
}

// A file counts as shared while a link other than a team link has a join code. team_request gives
// out no team link without this, and check_link applies the same test to a team link's token.
bool shared_now(const std::vector<Link>& list) {
    return std::any_of(list.begin(), list.end(), [](const Link& l) { return !l.team && l.code; });
}

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
    // Two digits make one byte, so an odd length can't be right. Empty text passes and gives an
    // empty vector, which is not the same as nullopt.
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "4f", hi is 4 and lo is 15, which gives 4 * 16 + 15 = 79.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// XORs each byte of the token with the key byte at the same place, and the same step in unseal
// undoes it: 0x61 with the key byte 0x0f becomes 0x6e, and 0x6e with 0x0f is 0x61 again. The key
// isn't repeated, so a token longer than the key is refused.
Result<Sealed, std::string> seal(const JoinCodeKeys& keys, std::string_view token) {
    if (token.size() > keys.seal_key.size())
        return Err{std::string("this link's token is too long for a join code")};
    std::vector<std::uint8_t> wrapped(token.size());
    for (std::size_t i = 0; i < token.size(); ++i)
        wrapped[i] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(token[i]) ^ keys.seal_key[i]);
    return Sealed{keys.lookup_id, hex::lower(wrapped)};
}

std::optional<std::string> unseal(const JoinCodeKeys& keys, const Sealed& sealed) {
    // The lookup id shows whether these keys belong to this code. Without the test, other keys
    // would still produce bytes, but not the token.
    if (!hash::equal_constant_time(sealed.hash, keys.lookup_id)) return std::nullopt;
    // The stored token has two hex digits for each byte, so this bound keeps the index into
    // seal_key in range below. For a key of 32 bytes, 64 digits pass and 66 don't.
    if (sealed.token.size() > 2 * keys.seal_key.size()) return std::nullopt;
    auto bytes = decode_hex(sealed.token);
    if (!bytes) return std::nullopt;
    std::string token(bytes->size(), '\0');
    for (std::size_t i = 0; i < bytes->size(); ++i)
        token[i] = static_cast<char>((*bytes)[i] ^ keys.seal_key[i]);
    if (!utf8::is_valid(token)) return std::nullopt;
    return token;
}

}  // namespace links

// ---- retired join codes ----

void Store::trim_retired_codes() {
    // Codes are added at the back, so the oldest go first. join_by_code then answers such a code
    // like one that never existed.
    while (retired_codes_.size() > links::kMaxDroppedCodes)
        retired_codes_.pop_front();
}

// Call this after the code has been taken off its link in files_: the links still listed decide
// whether the file stays in the index under that code. The index entry itself goes when its last
// file does, so no empty sets are left behind. Without a code, the call just trims the retired
// list.
void Store::forget_code(std::string_view file, const std::optional<Sealed>& code) {
    if (code) {
        bool still_used = false;
        auto it = files_.find(file);
        if (it != files_.end())
            still_used = std::any_of(it->second.links.begin(), it->second.links.end(),
                                     [&](const Link& l) { return l.code && l.code->hash == code->hash; });
        if (!still_used) {
            auto entry = code_index_.find(code->hash);
            if (entry != code_index_.end()) {
                entry->second.erase(std::string(file));
                if (entry->second.empty()) code_index_.erase(entry);
            }
        }
        retired_codes_.push_back(code->hash);
    }
    trim_retired_codes();
}

// ---- links of a file ----

Result<std::vector<doc::LinkInfo>, std::string> Store::list_links(std::string_view file) const {
    owner_.check("the store");
    auto it = files_.find(file);
    if (it == files_.end()) return Err{std::string(text::kNoSuchFile)};
    std::vector<doc::LinkInfo> out;
    out.reserve(it->second.links.size());
    for (const Link& l : it->second.links)
        out.push_back(info_of(l, file));
    return out;
}

Result<std::shared_ptr<PendingWrite>, std::string> Store::revoke_link(std::string_view file,
                                                                      std::string_view link) {
    owner_.check("the store");
    auto it = files_.find(file);
    if (it == files_.end()) return Err{std::string(text::kNoSuchFile)};
    auto& list = it->second.links;
    auto pos = std::find_if(list.begin(), list.end(), [&](const Link& l) { return l.id == link; });
    if (pos == list.end()) return Err{std::string(links::kNoSuchLink)};
    // The link is taken out of a copy, which goes to disk. The live list keeps it until the write
    // has succeeded, so the link still opens the file until then.
    std::vector<Link> kept = list;
    kept.erase(kept.begin() + (pos - list.begin()));
    return replace_then(
        links_path(*this, file), layout_record(kept),
        [this, id = std::string(file),
         link = std::string(link)](Result<void, std::string> written) -> Result<void, std::string> {
            if (!written.ok()) return Err{"couldn't revoke the link: " + written.error()};
            auto e = files_.find(id);
            if (e == files_.end()) return Err{std::string(text::kNoSuchFile)};
            auto& now = e->second.links;
            // The list may have changed since the write began, which would make the earlier
            // position wrong, so the link is searched for again by its id.
            auto at = std::find_if(now.begin(), now.end(), [&](const Link& l) { return l.id == link; });
            if (at == now.end()) return Err{std::string(links::kNoSuchLink)};
            // The code is moved out first because erasing the link destroys it. The link has to be
            // gone before forget_code runs, as that looks through the links still listed.
            const std::optional<Sealed> code = std::move(at->code);
            now.erase(at);
            log::info(target::kLinks, "revoked link " + link + " of file " + id);
            forget_code(id, code);
            return {};
        });
}

// ---- join codes ----

std::optional<links::CodeTarget> Store::code_target(const links::JoinCodeKeys& keys) const {
    owner_.check("the store");
    auto entry = code_index_.find(keys.lookup_id);
    if (entry == code_index_.end()) return std::nullopt;
    std::optional<links::CodeTarget> found;
    // The index names files, not links, so the coded links of each file are tried, and unseal
    // turns down those with another lookup id. The search goes on after a match, and the last one
    // counts. The position put in the result is valid until the file's list changes.
    for (const std::string& id : entry->second) {
        auto it = files_.find(id);
        if (it == files_.end()) continue;
        const auto& list = it->second.links;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (!list[i].code) continue;
            if (auto token = links::unseal(keys, *list[i].code))
                found = links::CodeTarget{id, i, std::move(*token)};
        }
    }
    return found;
}

Result<WithWrite<std::string>, std::string> Store::make_join_code(std::string_view file,
                                                                  std::string_view token) {
    owner_.check("the store");
    auto it = files_.find(file);
    if (it == files_.end()) return Err{std::string(text::kNoSuchFile)};
    const std::string hashed = token_hash(token);
    std::optional<std::size_t> target;
    const auto& list = it->second.links;
    // The caller has to bring the token itself, since seal needs it in the clear, while the links
    // are searched by its hash. The loop doesn't stop at a match, so the last link with that hash
    // is the target.
    for (std::size_t i = 0; i < list.size(); ++i)
        if (hash::equal_constant_time(list[i].hash, hashed)) target = i;
    if (!target)
        return Err{std::string("that token isn't one of this file's links (it may have been revoked)")};

    std::string code;
    links::JoinCodeKeys keys;
    // The mask leaves 45 random bits, enough for nine characters of five bits. A code that already
    // opens a link is thrown away and another is drawn, because code_target returns a single link
    // for a code.
    for (;;) {
        std::uint64_t n = CV_TRY(random::u64(random_));
        code = links::encode_join_code(n & ((std::uint64_t{1} << 45) - 1), links::kCodeLength);
        keys = links::derive_code_keys(code);
        if (!code_target(keys)) break;
    }
    Sealed sealed = CV_TRY(links::seal(keys, token));

    it = files_.find(file);
    if (it == files_.end()) return Err{std::string(text::kNoSuchFile)};
    if (*target >= it->second.links.size()) return Err{std::string(links::kNoSuchLink)};
    std::vector<Link> coded = it->second.links;
    coded[*target].code = sealed;
    // The callback captures the link's id and not its position, which could point at another link
    // if one was removed during the write.
    auto pending = CV_TRY(replace_then(
        links_path(*this, file), layout_record(coded),
        [this, id = std::string(file), link = coded[*target].id,
         sealed](Result<void, std::string> written) -> Result<void, std::string> {
            if (!written.ok()) return Err{"couldn't keep the join code: " + written.error()};
            auto e = files_.find(id);
            if (e == files_.end()) return Err{std::string(text::kNoSuchFile)};
            auto& now = e->second.links;
            auto at = std::find_if(now.begin(), now.end(), [&](const Link& l) { return l.id == link; });
            if (at == now.end()) return Err{std::string(links::kNoSuchLink)};
            // The new code takes the old one's place before forget_code looks at the links, so the
            // old code is no longer seen as in use by this link. Until this callback has run, the
            // new code isn't in the index and can't be used to join.
            std::optional<Sealed> old = std::exchange(at->code, sealed);
            code_index_[sealed.hash].insert(id);
            forget_code(id, old);
            log::info(target::kLinks, "event=code file=" + id + " link=" + link);
            return {};
        }));
    return WithWrite<std::string>{std::move(code), std::move(pending)};
}

Result<std::pair<std::string, std::string>, std::string> Store::join_by_code(const IpAddr& peer,
                                                                             std::string_view typed) {
    owner_.check("the store");
    expect_flush_landed(kRequestBeforeFlushLanded);
    const clock::Instant t = monotonic_();
    // The address's lockout, its rate limit and the server-wide pause are all tested before the
    // code is parsed, so a refused attempt never reaches the stretch rounds of derive_code_keys
    // and isn't passed to count_code.
    if (auto wait = limits_.code_lockout(peer, t)) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(*wait).count();
        // Whole minutes plus one, so the wait isn't understated: 59 seconds give 1 minute and 125
        // seconds give 3.
        return Err{"Too many wrong codes from your address: try again in " + std::to_string(secs / 60 + 1) +
                   " minutes, or join with the invite link"};
    }
    if (!limits_.check(peer, LimitKind::JoinCodes, 1, t))
        return Err{std::string("Too many codes tried from your address: wait a minute and try again")};
    // Takes no tokens, but hands the bucket the current time before its tokens are read.
    limits_.code_bucket.take(t, 0);
    if (limits_.code_bucket.tokens() < 1)
        return Err{
            std::string("Join codes are paused on this server for a while (too many wrong ones were tried): "
                        "join with the "
                        "invite link")};

    std::optional<links::JoinCodeKeys> keys;
    std::optional<links::CodeTarget> found;
    auto cleaned = links::parse_join_code(typed);
    // Text that isn't a code, or has the wrong length, skips the key derivation. Both optionals
    // stay empty, and the attempt is counted below like a wrong code.
    if (cleaned.ok() && cleaned.value().size() == links::kCodeLength) {
        keys = links::derive_code_keys(cleaned.value());
        found = code_target(*keys);
    }
    limits_.count_code(peer, found.has_value(), t);
    if (!found) {
        // keys is empty for malformed text, so it is tested before its lookup id is read. A code
        // found among the retired ones gets an answer of its own, which tells the user that it did
        // exist.
        if (keys &&
            std::find(retired_codes_.begin(), retired_codes_.end(), keys->lookup_id) != retired_codes_.end())
            return Err{std::string("That code has expired or its sharing was stopped")};
        return Err{std::string("No session with that code")};
    }
    log::info(target::kLinks, "event=code_used file=" + found->file + " ip=" + peer.to_string());
    return std::make_pair(std::move(found->file), std::move(found->token));
}

// ---- the team link ----

Result<WithWrite<std::string>, std::string> Store::team_request(std::string_view file) {
    owner_.check("the store");
    expect_flush_landed(kRequestBeforeFlushLanded);
    if (!settings_.team_access) return Err{std::string(team::kNoTeamList)};
    const doc::Access access = *settings_.team_access;
    auto it = files_.find(file);
    if (it == files_.end() || !links::shared_now(it->second.links)) return Err{std::string(team::kNotShared)};
    auto& list = it->second.links;
    // A team link with the current access is handed out again without a write. Once the setting
    // has changed, say from view to edit, the old link no longer matches here and is replaced
    // below; check_link refuses its token from the change on.
    for (const Link& l : list)
        if (l.team && l.access == access) return WithWrite<std::string>{*l.team};

    std::string token = CV_TRY(random::token(random_));
    std::string id = CV_TRY(random::hex_id(random_));
    // The last member keeps the token itself beside its hash, which lets the loop above give the
    // same token to later requests.
    Link link{id,
              access,
              "Team (" + std::string(doc::access_name(access)) + ")",
              now(),
              token_hash(token),
              std::nullopt,
              token};

    // The file's links with this one in place of any other team link, as links.json will hold them.
    std::vector<Link> after = list;
    std::erase_if(after, [](const Link& l) { return l.team.has_value(); });
    // Counted without the old team link, so a full file can still exchange it: with a limit of 10
    // and 10 links, one of them the team link, 9 are left and the new one fits.
    if (after.size() >= settings_.max_links)
        return Err{"a file has at most " + std::to_string(settings_.max_links) + " links: revoke one first"};
    after.push_back(link);
    auto pending = CV_TRY(keep_links(file, std::move(after), std::move(link),
                                     "couldn't keep the team link: ", team::kNotShared));
    return WithWrite<std::string>{std::move(token), std::move(pending)};
}

Result<std::shared_ptr<PendingWrite>, std::string> Store::keep_links(std::string_view file,
                                                                     std::vector<Link> links, Link added,
                                                                     std::string_view failure,
                                                                     std::string_view gone) {
    // The list passed in goes to disk and must already contain the added link. Memory gets the
    // same change applied to its own list after the write, not a copy of this one.
    return replace_then(
        links_path(*this, file), layout_record(links),
        [this, id = std::string(file), added = std::move(added), failure = std::string(failure),
         gone = std::string(gone)](Result<void, std::string> written) -> Result<void, std::string> {
            if (!written.ok()) return Err{failure + written.error()};
            auto e = files_.find(id);
            if (e == files_.end()) return Err{gone};
            if (added.team) {
                // The old team link goes before the new one is added, in the same order as in
                // team_request, so memory and links.json agree; the other way round would erase
                // the new link too.
                std::erase_if(e->second.links, [](const Link& l) { return l.team.has_value(); });
                log::info(target::kTeam, "event=team_link file=" + id + " link=" + added.id);
            }
            e->second.links.push_back(added);
            return {};
        });
}

Result<WithWrite<doc::NewLink>, std::string> Store::add_link(std::string_view file, Access access,
                                                             std::string_view label) {
    owner_.check("the store");
    auto it = files_.find(file);
    if (it == files_.end()) return Err{std::string(text::kNoSuchFile)};
    FileEntry& entry = it->second;
    // Tested before new_link, so a full file uses no random bytes. A team link counts towards the
    // limit here.
    if (entry.links.size() >= settings_.max_links)
        return Err{"a file has at most " + std::to_string(settings_.max_links) + " links: revoke one first"};
    // Trimmed before the length is limited, so blanks in front of a label don't use up its
    // characters.
    std::string clean = clean_text(utf8::trim_white_space(label), kMaxNameChars);
    auto [link, token] = CV_TRY(links::new_link(access, std::move(clean), now(), random_));
    std::vector<Link> added = entry.links;
    added.push_back(link);
    // The link is passed twice, in the list for the disk and by itself for the live list, which
    // gets it once the write has succeeded.
    auto pending =
        CV_TRY(keep_links(file, std::move(added), link, "couldn't keep the link: ", text::kNoSuchFile));
    return WithWrite<doc::NewLink>{doc::NewLink{files::link_info(link, file), std::move(token)},
                                   std::move(pending)};
}

}  // namespace corvanta::store
