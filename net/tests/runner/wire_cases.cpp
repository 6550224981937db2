// Runs the wire conformance cases: JSON Lines files, one case per line:
//   {"name": "...", "codec": "client"|"server"|"changes", "hex": "...", "limit": N (optional),
//    "ok": true, "reencoded": "..." (optional: the bytes encoding gives back when the input wasn't in
//    its shortest form)}   or   {..., "error": "<the exact error text>"}
// With no arguments it runs the project's case file. Ends with the line "N passed, N failed".
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "corvanta/json/value.hpp"
#include "corvanta/net/wire/wire.hpp"

#ifndef CORVANTA_WIRE_CASES
// The build can define the path of the case file; this fallback lets the code compile when it
// doesn't.
#define CORVANTA_WIRE_CASES ""
#endif

namespace {

using corvanta::Bytes;

// Empty text gives empty bytes, which is a valid input for a case; nothing is returned only for a
// bad character or an odd number of digits.
std::optional<Bytes> from_hex(std::string_view h) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    std::vector<int> nibbles;
    for (char c : h) {
        // Spaces may stand anywhere, even inside a byte, which is why the digits are gathered
        // first and paired afterwards: `4 a` gives the digits 4 and 10, hence 74.
        if (c == ' ') continue;
        int d = digit(c);
        if (d < 0) return std::nullopt;
        nibbles.push_back(d);
    }
    if (nibbles.size() % 2) return std::nullopt;
    for (size_t i = 0; i < nibbles.size(); i += 2)
        out.push_back(static_cast<uint8_t>(nibbles[i] * 16 + nibbles[i + 1]));
    return out;
}

std::string to_hex(const Bytes& b) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        // High half first, in lower case: 74 is written as `4a`.
        s += kHex[c >> 4];
        s += kHex[c & 15];
    }
    return s;
}

// Starts as a failure with no text; `run_codec` sets `ok` only after both decoding and encoding
// have worked.
struct Outcome {
    bool ok = false;
    std::string error;  // when !ok
    Bytes reencoded;    // when ok
};

Outcome run_codec(const std::string& codec, const Bytes& data, uint64_t limit) {
    using namespace corvanta;
    using namespace corvanta::net;
    Outcome o;
    // Generic because each codec has its own message type. An encoding error lands in the same
    // `error` as a decoding error, so a case can expect either.
    auto finish = [&](auto decoded, auto encode) {
        if (!decoded) {
            o.error = decoded.error().fmt();
            return;
        }
        auto again = encode(decoded.value());
        if (!again) {
            o.error = again.error().fmt();
            return;
        }
        o.ok = true;
        o.reencoded = std::move(again).value();
    };
    if (codec == "client") {
        finish(wire::decode_client(data, limit), [](const auto& m) { return wire::encode_client(m); });
    } else if (codec == "server") {
        finish(wire::decode_server(data, limit), [](const auto& m) { return wire::encode_server(m); });
    } else if (codec == "changes") {
        // This codec takes no limit, so a `limit` in such a case is checked for its type but has
        // no effect.
        finish(doc::decode_changes(data), [](const auto& c) { return doc::encode_changes(c); });
    } else {
        o.error = "unknown codec `" + codec + "`";
    }
    return o;
}

// Returns the failure text of one case, or nothing when it passes.
std::optional<std::string> run_case(const corvanta::json::Value& c) {
    using corvanta::json::Kind;
    if (!c.is_object()) return "a case must be a JSON object";
    const auto* codec = c.get("codec");
    const auto* hex = c.get("hex");
    if (!codec || !codec->is_string() || !hex || !hex->is_string())
        return "a case needs `codec` and `hex` texts";
    auto data = from_hex(hex->as_string());
    if (!data) return "`hex` isn't hexadecimal";
    uint64_t limit = uint64_t{1} << 30;
    if (const auto* l = c.get("limit")) {
        // Negative numbers, fractions and texts have another kind and are refused, so `as_u64` is
        // called only on a fitting value.
        if (l->kind() != Kind::U64) return "`limit` must be a non-negative integer";
        limit = l->as_u64();
    }
    Outcome got = run_codec(std::string(codec->as_string()), *data, limit);
    const auto* ok = c.get("ok");
    const auto* error = c.get("error");
    // Tested before `error`, so a case that has both is judged as one that must decode. With `ok`
    // false, the `error` text decides.
    if (ok && ok->is_bool() && ok->as_bool()) {
        if (!got.ok) return "expected it to decode, got: " + got.error;
        // By default the encoder must give back exactly the input bytes; `reencoded` replaces that
        // expectation.
        Bytes want = *data;
        if (const auto* re = c.get("reencoded")) {
            // Checks that the text converts, so the result can be used without another test just
            // below.
            if (!re->is_string() || !from_hex(re->as_string())) return "`reencoded` isn't hexadecimal";
            want = *from_hex(re->as_string());
        }
        if (got.reencoded != want)
            return "re-encoded as " + to_hex(got.reencoded) + ", expected " + to_hex(want);
        return std::nullopt;
    }
    if (error && error->is_string()) {
        if (got.ok) return "expected the error \"" + std::string(error->as_string()) + "\", but it decoded";
        // The whole text is compared, so a change in the wording of an error message fails its
        // case here.
        if (got.error != error->as_string()) return "got the error \"" + got.error + "\"";
        return std::nullopt;
    }
    return "a case needs \"ok\": true or an \"error\" text";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
        files.emplace_back(argv[i]);
    if (files.empty()) files.emplace_back(CORVANTA_WIRE_CASES);
    size_t passed = 0;
    size_t failed = 0;
    for (const auto& path : files) {
        std::ifstream in(path);
        if (!in) {
            std::cout << path << ": can't be read\n";
            // An unreadable file counts as one failure, so the run can't end with status 0, and
            // the remaining files still get their turn.
            ++failed;
            continue;
        }
        std::string line;
        size_t line_no = 0;
        while (std::getline(in, line)) {
            // Counts blank lines too, so that the number printed with a failure matches the line
            // in the file.
            ++line_no;
            // The `\r` is in the set so that an empty line with a Windows line ending is skipped
            // too.
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            auto parsed = corvanta::json::parse(line);
            // Stays empty for a case that passes; a line that isn't JSON and a case that fails
            // both set it and are counted alike.
            std::optional<std::string> failure;
            std::string name;
            if (!parsed) {
                failure = "not JSON: " + parsed.error().fmt();
            } else {
                // The name only helps to find a case in the output; a missing one, or one that
                // isn't a text, is no failure.
                if (const auto* n = parsed->get("name"); n && n->is_string()) name = n->as_string();
                failure = run_case(*parsed);
            }
            if (failure) {
                ++failed;
                std::cout << path << ":" << line_no << (name.empty() ? "" : " (" + name + ")") << ": "
                          << *failure << "\n";
            } else {
                ++passed;
            }
        }
    }
    std::cout << passed << " passed, " << failed << " failed\n";
    return failed == 0 ? 0 : 1;
}
