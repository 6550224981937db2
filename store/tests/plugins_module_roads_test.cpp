// The two validation roads side by side: the one that validates a module as it reads it must accept
// exactly the modules the in-memory validation accepts, and the module check's verdicts and descriptions
// must be the in-memory validation's on every module (what validating a large module costs in resident
// memory is measured in tests/scale).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "corvanta/store/plugins/module_check.hpp"
#include "plugins_fixtures.hpp"
#include "wasm_bytes.hpp"

namespace corvanta::store::plugins {
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// ModuleVerdict. Without it a failed EXPECT_EQ on two verdicts would print raw bytes instead of
// the kind and its description.
void PrintTo(const ModuleVerdict& v, std::ostream* os) {
    // Indexed by the numeric value of the kind with no bounds check, so the strings must stay in
    // the order of the enumerators, and a new kind needs its string here.
    static const char* const kinds[] = {"valid", "invalid", "fault"};
    *os << kinds[static_cast<int>(v.kind)] << (v.text.empty() ? "" : ": ") << v.text;
}
}  // namespace corvanta::store::plugins

namespace {

using namespace corvanta::store::plugins;
using Bytes = std::vector<std::uint8_t>;
using plugin_fixtures::wat;
using namespace wasm_bytes;

// A module in text form. The flags go only to the conversion to bytes: they let the text use
// features that are off by default, or ask for a name section. The validators never see them, so a
// module written with such a feature reaches them like any other.
struct TextCase {
    const char* what;
    const char* text;
    const char* flags;
};

// Modules using what a module may hold with the default features, each valid.
const TextCase kValid[] = {
    {"plain plugin", R"((module (memory (export "memory") 1)
        (func (export "corvanta_run") (param i32) (result i32) local.get 0)))",
     ""},
    {"control flow and names", R"((module
        (type $t (func (param i32) (result i32)))
        (import "corvanta" "log" (func $log (param i32 i32)))
        (import "env" "g" (global $ig i32))
        (memory (export "memory") 1 2)
        (table $tab 2 funcref)
        (global $g (mut i32) (global.get $ig))
        (func $f (export "corvanta_run") (type $t) (local $wide i64) (local f32 f32 f64)
          (block $b (loop $l
            (br_if $b (i32.eqz (local.get 0)))
            (if (i32.gt_u (local.get 0) (i32.const 3)) (then (call $log (i32.const 0) (i32.const 1))) (else nop))
            (br_table $b $l $b (local.get 0))))
          (global.set $g (i32.add (global.get $g) (i32.const 1)))
          (i32.store offset=4 align=2 (i32.const 0) (global.get $g))
          (drop (select (i32.const 1) (i32.const 2) (local.get 0)))
          (call_indirect (type $t) (i32.const 0) (i32.const 1)))
        (func $start)
        (start $start)
        (elem (i32.const 0) $f $f)
        (data (i32.const 16) "corvanta")))",
     "--debug-names"},
    {"multiple values", R"((module
        (type $pair (func (param i32) (result i32 i32)))
        (func $two (result i32 i64) (i32.const 1) (i64.const 2))
        (func (export "f") (param i32) (result i32)
          (call $two) (drop) (drop)
          (local.get 0) (block (type $pair) (i32.const 1) (i32.add) (local.get 0))
          (i32.add)
          (local.get 0)
          (if (param i32) (result i32) (then (i32.const 1) (i32.add)) (else))
          (loop (param i32) (result i32) (i32.const 0) (i32.add)))))",
     ""},
    {"numbers", R"((module (func (export "f") (param f32 f64) (result i64)
          (drop (i32.trunc_sat_f32_s (local.get 0)))
          (drop (i32.extend8_s (i32.const 200)))
          (drop (f64.promote_f32 (local.get 0)))
          (drop (f32.demote_f64 (local.get 1)))
          (drop (i64.reinterpret_f64 (local.get 1)))
          (drop (f64.copysign (local.get 1) (f64.const -0)))
          (drop (i64.rotl (i64.const 1) (i64.const 70)))
          (drop (f32.const nan))
          (i64.extend_i32_u (i32.clz (i32.const 1))))))",
     ""},
    {"vectors", R"((module (memory 1)
        (func (export "f") (result i32)
          (v128.store (i32.const 0) (i32x4.add (v128.const i32x4 1 2 3 4) (v128.load (i32.const 16))))
          (drop (i8x16.shuffle 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 (v128.const i64x2 0 0) (v128.const i64x2 1 1)))
          (drop (v128.load32_zero (i32.const 0)))
          (drop (v128.load8_splat (i32.const 0)))
          (drop (v128.load16_lane 3 (i32.const 0) (v128.const i64x2 0 0)))
          (v128.store8_lane 7 (i32.const 0) (v128.const i64x2 0 0))
          (drop (f32x4.replace_lane 2 (v128.const f32x4 0 0 0 0) (f32.const 1)))
          (drop (v128.bitselect (v128.const i64x2 0 0) (v128.const i64x2 0 0) (v128.const i64x2 0 0)))
          (i8x16.extract_lane_u 15 (v128.const i64x2 0 0)))))",
     ""},
    {"bulk memory and tables", R"((module
        (memory 1) (table $a 4 funcref) (table $b 4 externref)
        (func $f)
        (elem $p funcref (ref.func $f) (ref.null func))
        (elem $q func $f $f)
        (elem declare func $f)
        (elem (table $a) (i32.const 1) func $f)
        (data $d "abc")
        (data (memory 0) (offset (i32.const 8)) "xyz")
        (func (export "g") (param externref) (result i32)
          (memory.init $d (i32.const 0) (i32.const 0) (i32.const 3))
          (data.drop $d)
          (memory.copy (i32.const 0) (i32.const 4) (i32.const 2))
          (memory.fill (i32.const 0) (i32.const 9) (i32.const 2))
          (table.init $a $p (i32.const 0) (i32.const 0) (i32.const 2))
          (elem.drop $q)
          (table.copy $a $a (i32.const 0) (i32.const 1) (i32.const 1))
          (table.set $b (i32.const 0) (local.get 0))
          (drop (table.get $a (i32.const 0)))
          (drop (table.grow $b (ref.null extern) (i32.const 1)))
          (table.fill $b (i32.const 0) (ref.null extern) (i32.const 1))
          (drop (ref.func $f))
          (drop (ref.is_null (local.get 0)))
          (drop (select (result externref) (local.get 0) (ref.null extern) (i32.const 1)))
          (drop (memory.grow (i32.const 1)))
          (i32.add (table.size $a) (memory.size)))))",
     ""},
    {"globals and exports", R"((module
        (import "env" "t" (table 1 funcref))
        (import "env" "m" (memory 1))
        (import "env" "c" (global $c i32))
        (global $r funcref (ref.func $f))
        (global $e (mut externref) (ref.null extern))
        (global (export "c2") i32 (global.get $c))
        (global (export "v") v128 (v128.const i32x4 0 0 0 0))
        (func $f (export "f"))
        (export "t" (table 0)) (export "m" (memory 0)) (export "r" (global $r))))",
     ""},
    {"unreachable code", R"((module (func (export "f") (result i32)
        (unreachable) (i32.add) (drop) (select) (br 0)
        (drop (block (result i64) (return (i32.const 1)))))))",
     ""},
};

// Modules each invalid in their own way (and some valid by the rules only with features that are off).
const TextCase kInvalid[] = {
    {"result type", R"((module (func (result i32) (i64.const 1))))", ""},
    {"too few operands", R"((module (func (result i32) (i32.add (i32.const 1)))))", ""},
    {"values left over", R"((module (func (i32.const 1))))", ""},
    {"local index", R"((module (func (param i32) (result i32) (local.get 5))))", ""},
    {"global index", R"((module (func (drop (global.get 3)))))", ""},
    {"call index", R"((module (func (call 9))))", ""},
    {"type index", R"((module (table 1 funcref) (func (call_indirect (type 7) (i32.const 0)))))", ""},
    {"no memory", R"((module (func (drop (i32.load (i32.const 0))))))", ""},
    {"alignment", R"((module (memory 1) (func (drop (i32.load align=8 (i32.const 0))))))", ""},
    {"immutable global", R"((module (global i32 (i32.const 0)) (func (global.set 0 (i32.const 1)))))", ""},
    {"duplicate export", R"((module (func (export "a")) (func (export "a"))))", ""},
    {"start with params", R"((module (func $s (param i32)) (start $s)))", ""},
    {"elem function index", R"((module (table 1 funcref) (elem (i32.const 0) 5)))", ""},
    {"data without memory", R"((module (data (i32.const 0) "x")))", ""},
    {"undeclared ref.func", R"((module (func $f) (func (drop (ref.func $f)))))", ""},
    {"branch depth", R"((module (func (br 3))))", ""},
    {"if without else has results",
     R"((module (func (result i32) (if (result i32) (i32.const 1) (then (i32.const 2))))))", ""},
    {"memory too large", R"((module (memory 70000)))", ""},
    {"table limits", R"((module (table 5 2 funcref)))", ""},
    {"two memories", R"((module (memory 1) (memory 1)))", "--enable-multi-memory"},
    {"init expression", R"((module (global i32 (i32.add (i32.const 1) (i32.const 2)))))",
     "--enable-extended-const"},
    {"mutable global in init", R"((module (global $m (mut i32) (i32.const 0)) (global i32 (global.get $m))))",
     ""},
    {"data.drop index", R"((module (memory 1) (func (data.drop 3))))", ""},
    {"atomics", R"((module (memory 1 1 shared) (func (drop (i32.atomic.load (i32.const 0))))))",
     "--enable-threads"},
    {"exceptions", R"((module (tag $e) (func (try (do (throw $e)) (catch_all)))))", "--enable-exceptions"},
    {"tail calls", R"((module (func $f) (func (return_call $f))))", "--enable-tail-call"},
    {"memory64", R"((module (memory i64 1)))", "--enable-memory64"},
    {"typed references", R"((module (type $t (func)) (func (param (ref $t)) (call_ref (local.get 0)))))",
     "--enable-function-references"},
    {"select without type",
     R"((module (func (param externref) (drop (select (local.get 0) (local.get 0) (i32.const 1))))))", ""},
    {"lane index", R"((module (func (drop (i32x4.extract_lane 4 (v128.const i64x2 0 0))))))", ""},
};

// A module of one function type () -> () and one function whose body is `body` (without its end),
// with `before` and `after` placed around the code section.
Bytes one_function(const Bytes& body, const Bytes& before = {}, const Bytes& after = {}) {
    // The magic number and version 1, eight bytes in all. Code further down relies on that length
    // when it skips the header or keeps damage away from it.
    Bytes m = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
    // One type: 0x60 opens a function type, and the two zeros are its counts of parameters and
    // results.
    section(m, 1, {0x01, 0x60, 0x00, 0x00});
    // One function, of type 0. The code section must then hold exactly one body.
    section(m, 3, {0x01, 0x00});
    // This place, after the function section and before the code section, is where a data count
    // section belongs, so a case can add one without also breaking the order of sections.
    m.insert(m.end(), before.begin(), before.end());
    // A body opens with its count of local groups, here none.
    Bytes fn = {0x00};
    fn.insert(fn.end(), body.begin(), body.end());
    // The end is always added, so a case that wants a wrong ending must arrange it in its body: an
    // extra end there closes the function early, and a block left open there takes this one.
    fn.push_back(0x0B);
    Bytes code = {0x01};
    // The body's size counts the local declarations and the end as well. An empty body gives the
    // two bytes 00 0B, so the section's content is 01 02 00 0B: one body, two bytes long, no
    // locals, end.
    leb(code, fn.size());
    code.insert(code.end(), fn.begin(), fn.end());
    section(m, 10, code);
    m.insert(m.end(), after.begin(), after.end());
    return m;
}

// Returns a whole section with id 0, ready to be put before or after other sections. The payload
// is taken as it stands, so a case can pass contents that are broken while the framing around them
// stays right.
Bytes custom(std::string_view name, const Bytes& payload) {
    // A custom section's content starts with its length-prefixed name, and the rest up to the
    // section's size is payload.
    Bytes body = name_bytes(name);
    body.insert(body.end(), payload.begin(), payload.end());
    Bytes s;
    section(s, 0, body);
    return s;
}

// One module to run down both roads. Clearing the streams flag relaxes one direction only: the
// streaming road may then refuse a module the in-memory road accepts, but it may still not accept
// one that road refuses.
struct Case {
    std::string what;
    Bytes bytes;
    // False for the few valid modules the streaming road leaves to the in-memory one: those with the
    // sections of object files, and a body whose last block's end stands for its own.
    bool streams = true;
};

// Modules built byte by byte: what text can't say.
std::vector<Case> binary_cases() {
    // Apart from what a case breaks on purpose, the modules are kept as small as the format
    // allows, so that a refusal comes from the point the case is named after.
    std::vector<Case> out;
    out.push_back({"empty body", one_function({})});
    out.push_back({"unknown opcode", one_function({0xFF})});
    out.push_back({"unknown prefixed opcode", one_function({0xFC, 0x7F})});
    out.push_back({"else without if", one_function({0x05})});
    // The first 0x0B ends the function, so the nop after it and the end added by one_function lie
    // inside the body's stated size but past its end.
    out.push_back({"end too early", one_function({0x0B, 0x01})});
    // The two bytes open a block without parameters or results. The end that one_function adds
    // closes that block, which leaves none for the function itself.
    out.push_back({"end missing", one_function({0x02, 0x40}), false});
    // A block type that isn't a value type or the empty type is an index into the types. The
    // module has type 0 only, so 5 is out of range, while the next case names type 0 and is fine.
    out.push_back({"block type index out of range", one_function({0x02, 0x05, 0x0B})});
    out.push_back({"block type index", one_function({0x02, 0x00, 0x0B})});
    // An empty section with id 14, which the module format doesn't define. Its framing is right,
    // so only the id can be refused.
    out.push_back({"unknown section", one_function({}, {0x0E, 0x00})});
    // Both sections are empty and well formed by themselves. Only their order is wrong, since the
    // type section has to come before the function section.
    out.push_back({"sections out of order", [] {
                       Bytes m = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
                       section(m, 3, {0x00});
                       section(m, 1, {0x00});
                       return m;
                   }()});
    // The function section declares two functions of type 0, but the code section holds a single
    // body.
    out.push_back({"function and code counts differ", [] {
                       Bytes m = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
                       section(m, 1, {0x01, 0x60, 0x00, 0x00});
                       section(m, 3, {0x02, 0x00, 0x00});
                       section(m, 10, {0x01, 0x02, 0x00, 0x0B});
                       return m;
                   }()});
    out.push_back({"custom section", one_function({}, {}, custom("producers", {0x00}))});
    // The section claims five bytes when only two follow, and its name claims nine. The module in
    // front of it is whole, so only the tail is at fault.
    out.push_back({"custom section cut short", [] {
                       Bytes m = one_function({});
                       m.insert(m.end(), {0x00, 0x05, 0x09, 'x'});
                       return m;
                   }()});
    out.push_back(
        {"target features", one_function({}, {}, custom("target_features", {0x01, 0x2B, 0x01, 'x'}))});
    // The streams flag is cleared here and in the next case because these are sections of object
    // files, which the streaming road doesn't take on.
    out.push_back({"linking section", one_function({}, {}, custom("linking", {0x02})), false});
    out.push_back({"relocations", one_function({}, {}, custom("reloc.CODE", {0x03, 0x00})), false});
    // Names: of the function, of a local that isn't there, of a function that isn't there, broken.
    auto names = [](std::uint8_t kind, const Bytes& entries) {
        Bytes sub;
        leb(sub, entries.size());
        sub.insert(sub.end(), entries.begin(), entries.end());
        Bytes payload = {kind};
        leb(payload, sub.size());
        payload.insert(payload.end(), sub.begin(), sub.end());
        return custom("name", payload);
    };
    Bytes fname = {0x01, 0x00};
    Bytes n = name_bytes("f");
    fname.insert(fname.end(), n.begin(), n.end());
    out.push_back({"function name", one_function({}, {}, names(1, fname))});
    // A name section may come ahead of the functions it names, so a reader meets the index before
    // it knows how many functions there are.
    out.push_back({"function name before the functions", [&] {
                       Bytes m = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
                       Bytes s = names(1, fname);
                       m.insert(m.end(), s.begin(), s.end());
                       Bytes rest = one_function({});
                       // Skips the eight bytes of the second module's own header, as the name
                       // section already follows a header.
                       m.insert(m.end(), rest.begin() + 8, rest.end());
                       return m;
                   }()});
    Bytes bad_fname = {0x01, 0x07};
    bad_fname.insert(bad_fname.end(), n.begin(), n.end());
    out.push_back({"name of a missing function", one_function({}, {}, names(1, bad_fname))});
    Bytes lname = {0x01, 0x00, 0x01, 0x04};
    lname.insert(lname.end(), n.begin(), n.end());
    out.push_back({"name of a missing local", one_function({}, {}, names(2, lname))});
    Bytes gname = {0x01, 0x00};
    gname.insert(gname.end(), n.begin(), n.end());
    out.push_back({"name of a missing global", one_function({}, {}, names(7, gname))});
    out.push_back({"name of a missing type", one_function({}, {}, names(4, bad_fname))});
    // The subsection claims nine bytes and only one is left in the section.
    out.push_back({"broken names", one_function({}, {}, custom("name", {0x01, 0x09, 0x01}))});
    // The data count section announces one segment, but no data section follows to hold it.
    out.push_back({"data count without data", one_function({}, {0x0C, 0x01, 0x01})});
    out.push_back(
        {"memory.init without data count", [] {
             Bytes m = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
             section(m, 1, {0x01, 0x60, 0x00, 0x00});
             section(m, 3, {0x01, 0x00});
             section(m, 5, {0x01, 0x00, 0x01});
             section(m, 10,
                     {0x01, 0x0B, 0x00, 0x41, 0x00, 0x41, 0x00, 0x41, 0x00, 0xFC, 0x08, 0x00, 0x00, 0x0B});
             section(m, 11, {0x01, 0x01, 0x00});
             return m;
         }()});
    out.push_back({"locals beyond count", [] {
                       Bytes m = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
                       section(m, 1, {0x01, 0x60, 0x00, 0x00});
                       section(m, 3, {0x01, 0x00});
                       section(m, 10,
                               {0x01, 0x0C, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x7F, 0x80, 0x80, 0x80, 0x80,
                                0x01, 0x7E, 0x0B});
                       return m;
                   }()});
    return out;
}

// Every module of the table, then each damaged: one byte replaced at every few offsets, and cut short.
std::vector<Case> all_cases() {
    // The undamaged modules are kept apart from the result, so that the loop below damages each of
    // them once and never damages a copy that is already damaged.
    std::vector<Case> base;
    for (const auto& c : kValid)
        base.push_back({c.what, wat(c.text, c.flags)});
    for (const auto& c : kInvalid)
        base.push_back({c.what, wat(c.text, c.flags)});
    for (auto& c : binary_cases())
        base.push_back(std::move(c));
    std::vector<Case> out = base;
    // A fixed seed makes the damage the same on every run, so the offset in a failure's name is
    // enough to find the module again. One sequence runs through all the modules, so adding or
    // changing a case also changes the damage done to those after it.
    std::uint32_t seed = 2024;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        // The lowest bits of such a generator repeat after very few steps, so they are dropped.
        // The multiplication wraps at 32 bits, which is well defined for unsigned numbers.
        return seed >> 8;
    };
    for (const auto& c : base) {
        const Bytes& m = c.bytes;
        // Starts behind the eight-byte header, since damage there would only repeat the refusal of
        // a bad header. The step is 1, 2 or 3 bytes, so successive runs of the loop don't fall on
        // a regular pattern.
        for (std::size_t i = 8; i < m.size(); i += 1 + next() % 3) {
            Bytes d = m;
            // The new byte can happen to equal the old one, so a few of these copies are the
            // undamaged module again. They keep the streams flag of their origin, because a
            // damaged copy may still be valid and still hold what the streaming road leaves alone.
            d[i] = static_cast<std::uint8_t>(next());
            out.push_back({c.what + ", byte " + std::to_string(i) + " replaced", std::move(d), c.streams});
        }
        // The first cut keeps the header and one byte more, and the last is always shorter than
        // the module. A cut that falls between two sections can leave a valid module, so nothing
        // here assumes a refusal.
        for (std::size_t cut = 9; cut < m.size(); cut += 5)
            out.push_back({c.what + ", cut at " + std::to_string(cut),
                           Bytes(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(cut)), c.streams});
    }
    return out;
}

// The in-memory road is the reference. The tables are first checked against it, so that a case
// filed in the wrong table shows up by name; then every module, damaged or not, goes through both
// roads and through the module check.
TEST(PluginModuleRoads, TheStreamingRoadAcceptsExactlyWhatTheInMemoryRoadAccepts) {
    for (const auto& c : kValid)
        EXPECT_EQ(validate_in_memory(wat(c.text, c.flags)), ModuleVerdict::valid()) << c.what;
    // Only the kind is compared, as each module has its own description. The modules that need a
    // feature flag belong here because the flag reaches the conversion alone, and the validation
    // keeps to the default features.
    for (const auto& c : kInvalid)
        EXPECT_EQ(validate_in_memory(wat(c.text, c.flags)).kind, ModuleVerdict::Kind::Invalid) << c.what;

    // Counted so that the end of the test can tell whether the damage gave a useful mix. If nearly
    // all modules were refused, or nearly all accepted, the comparison would say little.
    std::size_t valid = 0, invalid = 0, same_text = 0;
    for (const auto& [what, m, streams] : all_cases()) {
        const ModuleVerdict full = validate_in_memory(m);
        const ModuleVerdict streamed = validate_streaming(m);
        // A fault means no verdict was reached, so there would be nothing to compare. It ends the
        // test at once instead of passing as a refusal further down.
        ASSERT_NE(full.kind, ModuleVerdict::Kind::Fault) << what;
        ASSERT_NE(streamed.kind, ModuleVerdict::Kind::Fault) << what;
        // The verdict, and for a refusal the description, is the in-memory road's.
        EXPECT_EQ(validate_module(m), full) << what;
        // Accepting too little is allowed only where the streams flag is cleared. The comparison
        // of validate_module above still holds for those modules, so the module check must accept
        // them even when the streaming road alone doesn't.
        if (full.ok()) {
            ++valid;
            if (streams) {
                EXPECT_TRUE(streamed.ok()) << what << ": " << streamed.text;
            }
        } else {
            ++invalid;
            // Checked whatever the streams flag says: a module accepted by the streaming road but
            // refused by the in-memory one would break the rule that both accept the same modules.
            EXPECT_FALSE(streamed.ok()) << what << ": " << full.text;
            // Only counted, not required: the streaming road may meet another error first, and its
            // own wording is not what the module check reports.
            if (streamed.text == full.text) ++same_text;
        }
    }
    // The damage leaves some modules valid and refuses most.
    EXPECT_GT(valid, 20u);
    // Without these two bounds the test could pass on modules that are nearly all of one kind.
    EXPECT_GT(invalid, valid);
    std::printf("%zu valid, %zu invalid (the streaming road's first error reads the same on %zu)\n", valid,
                invalid, same_text);
}

}  // namespace

// Each case puts ready-made sections around a global whose initializer opens a block and never
// closes it. Both entry points must return the expected text; an assertion in the library would
// end the whole test program, not just this test.
TEST(PluginModuleRoads, ABlockLeftOpenInAnInitializerIsRefusedWithoutEndingTheProcess) {
    // The library's in-memory reading files whatever follows such an initializer into the open block and
    // ends the process on an assertion (the `wasm-validate` program too); the module is refused with the
    // first error of its reading, or else the validator's.
    const Bytes head = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
    // Unlike the contents passed to section(), these constants already carry their id and size, so
    // join can string them together as they are.
    const Bytes types = {0x01, 0x04, 0x01, 0x60, 0x00, 0x00}, funcs = {0x03, 0x02, 0x01, 0x00};
    const Bytes table = {0x04, 0x04, 0x01, 0x70, 0x00, 0x01}, memory = {0x05, 0x03, 0x01, 0x00, 0x01};
    // The five bytes of content are the count, the type i32, the immutable flag, the block opcode
    // and its empty type. The section ends there, with neither the block nor the initializer
    // closed.
    const Bytes open_global = {0x06, 0x05, 0x01, 0x7F, 0x00, 0x02, 0x40};  // (global i32 (block ...
    // One active segment at offset 0 holding function 0, so it needs the table and function
    // sections in front of it to be valid by itself.
    const Bytes elem = {0x09, 0x07, 0x01, 0x00, 0x41, 0x00, 0x0B, 0x01, 0x00};
    const Bytes code = {0x0A, 0x04, 0x01, 0x02, 0x00, 0x0B};
    const Bytes data = {0x0B, 0x07, 0x01, 0x00, 0x41, 0x00, 0x0B, 0x01, 0x61};
    // Takes pointers because an initializer list of vectors would copy each one. The parts are
    // written in the order given, so callers must list them in the order the format wants its
    // sections.
    auto join = [](std::initializer_list<const Bytes*> parts) {
        Bytes m;
        for (const Bytes* p : parts)
            m.insert(m.end(), p->begin(), p->end());
        return m;
    };
    // Sections that can be read in full don't change the answer: what is reported is the
    // validator's complaint about the block, whichever of them follow.
    const std::string in_initializer =
        "invalid initializer: instruction not valid in initializer expression: block";
    struct Open {
        const char* what;
        Bytes bytes;
        std::string text;
    };
    // In the last case the reading fails first, so its error wins over the validator's. The
    // element section has 17 bytes: two segments, then flag 0, an offset of 0 with its end, and a
    // function count of 0x70, or 112. Those take 6 bytes, which leaves the 11 named in the
    // message.
    const std::vector<Open> cases = {
        {"alone", join({&head, &open_global}), in_initializer},
        {"then an element segment", join({&head, &types, &funcs, &table, &open_global, &elem, &code}),
         in_initializer},
        {"then a data segment", join({&head, &memory, &open_global, &data}), in_initializer},
        {"then code", join({&head, &types, &funcs, &open_global, &code}), in_initializer},
        {"then a broken element section",
         {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00, 0x06, 0x06, 0x01, 0x7F,
          0x01, 0x02, 0xFD, 0x02, 0x09, 0x11, 0x02, 0x00, 0x41, 0x00, 0x0B, 0x70,
          0x09, 0x11, 0x02, 0x9B, 0x9B, 0x9B, 0x9B, 0x9B, 0x9B, 0x9B, 0x64},
         "invalid elem count 112, only 11 bytes left in section"},
    };
    // The two calls must agree word for word, so the module check adds nothing of its own to a
    // refusal.
    for (const auto& c : cases) {
        EXPECT_EQ(validate_module(c.bytes), ModuleVerdict::invalid(c.text)) << c.what;
        EXPECT_EQ(validate_in_memory(c.bytes), ModuleVerdict::invalid(c.text)) << c.what;
    }
}

// The cost comes from a product, not from the module's size: 50000 functions times 100000
// parameters is 5 billion entries, which at 8 bytes each makes the 40 GB.
TEST(PluginModuleRoads, SignaturesCopiedForEveryFunctionAreHeldToTheBudget) {
    // One type of 100000 parameters and 50000 functions of it: 300 KB of module, whose validation would
    // copy the signature for every function (40 GB). It is stopped as the server's fault, before the
    // copies are made, whether the module is otherwise valid or not.
    const std::uint32_t params = 100000, funcs = 50000;
    // Builds the module with or without an import that makes it invalid, and is otherwise the
    // same, so the two runs differ only in whether the module could have passed.
    auto bomb = [&](bool bad_import) {
        Bytes m = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
        Bytes types = {0x01, 0x60};
        leb(types, params);
        // Each parameter is the single byte 0x7F, for i32, so the signature takes about 100 KB
        // here, once. The type has no results, which lets an empty body be valid for it.
        types.insert(types.end(), params, 0x7F);
        types.push_back(0x00);
        section(m, 1, types);
        // The import section has id 2 and must stand between the types and the functions.
        if (bad_import) {
            Bytes imports = {0x01};
            for (std::string_view s : {"corvanta", "log"}) {
                Bytes n = name_bytes(s);
                imports.insert(imports.end(), n.begin(), n.end());
            }
            imports.insert(imports.end(), {0x00, 0x09});  // a function of type 9, which isn't there
            section(m, 2, imports);
        }
        Bytes functions;
        leb(functions, funcs);
        // Every function names type 0 in one byte, and that byte is what would cost a whole copy
        // of the signature.
        functions.insert(functions.end(), funcs, 0x00);
        section(m, 3, functions);
        Bytes code;
        leb(code, funcs);
        // Each body is two bytes long: no locals, then the end. The count in front must equal that
        // of the function section, or the module would be refused for another reason.
        for (std::uint32_t i = 0; i < funcs; ++i)
            code.insert(code.end(), {0x02, 0x00, 0x0B});
        section(m, 10, code);
        return m;
    };
    for (bool bad_import : {false, true}) {
        const Bytes m = bomb(bad_import);
        // The budget grows with the module, so the expected text is worked out from the real size
        // and the constant. Changing the constant doesn't break the test as long as the copies
        // still go over the budget.
        const std::string amount = std::to_string(m.size() * ValidatorLimits::kBytesPerModuleByte) + " bytes";
        // A fault is expected even with the bad import: the estimate has to come before the
        // validation that would have found it.
        EXPECT_EQ(validate_module(m),
                  ModuleVerdict::fault("checking it would take more than " + amount + " of memory"))
            << bad_import;
        if (bad_import) continue;  // the module check refuses its import before validating it
        // The same fault seen through the plugin check, which must word it as the server's failure
        // and not call the plugin invalid, with the validator's own text kept in parentheses.
        auto r = check_code(m, kPluginLimits, Validator());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().fmt(),
                  "couldn't keep the plugin: the server couldn't check its module (checking it "
                  "would take more than " +
                      amount + " of memory)");
    }
}
