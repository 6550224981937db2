// Text layer operations: character counts, the effective styling of a text, tidying runs, and the
// re-linking of text layers to their text styles after loading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvanta/document/tree/doc_file.hpp"
#include "corvanta/document/tree/text_ops.hpp"

namespace json = corvanta::json;
using namespace corvanta::doc;

namespace {

// Styles built here differ only in font size, so two calls with the same size compare equal and
// their runs can merge.
TextStyle sized(double size) {
    TextStyle s;
    s.font_size = size;
    return s;
}

// Keeps only the offsets, so a segment list can be compared with literal pairs while its style
// pointers are checked separately.
std::vector<std::pair<std::uint64_t, std::uint64_t>> spans(const std::vector<StyleSegment>& segs) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& s : segs)
        out.emplace_back(s.start, s.end);
    return out;
}

TEST(TextOps, CountsSegmentsAndNormalizes) {
    // The two bytes c3 a9 are one UTF-8 character, so these 6 bytes count as 5.
    EXPECT_EQ(char_count("h\xc3\xa9llo"), 5u);
    TextData t;
    t.characters = "h\xc3\xa9llo world";  // 11 characters
    EXPECT_EQ(spans(segments(t)), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 11}}));
    TextData empty;
    // Empty text still yields one segment, 0 to 0, rather than an empty list.
    EXPECT_EQ(spans(segments(empty)), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
    // The runs overlap at 3 to 5. The one starting first keeps that range, so size 30 shows only
    // from 5 to 8 and the base style fills 8 to 11.
    t.runs = {{0, 5, sized(20)}, {3, 8, sized(30)}};
    const auto segs = segments(t);
    EXPECT_EQ(spans(segs), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 5}, {5, 8}, {8, 11}}));
    EXPECT_EQ(segs[1].style->font_size, 30);
    // Compares addresses: the uncovered tail points at the text's own base style, not at a copy,
    // so segments must not outlive the text.
    EXPECT_EQ(segs[2].style, &t.style);

    TextData n;
    n.characters = "abcdef";
    n.runs = {{3, 6, sized(20)}, {1, 2, n.style}, {0, 3, sized(20)}, {2, 3, sized(30)}};
    normalize_runs(n);
    ASSERT_EQ(n.runs.size(), 1u);  // the base-equal run goes, 2-3 is covered by 0-3, 0-3 and 3-6 merge
    EXPECT_EQ(n.runs[0].start, 0u);
    EXPECT_EQ(n.runs[0].end, 6u);
    TextData cut;
    cut.characters = "abcdef";
    // Listed in reverse order of start: 0-4 stays whole, while 2-10 loses its front to it and its
    // end to the text length of 6, leaving 4-6.
    cut.runs = {{2, 10, sized(30)}, {0, 4, sized(20)}};
    normalize_runs(cut);
    ASSERT_EQ(cut.runs.size(), 2u);
    EXPECT_EQ(cut.runs[1].start, 4u);
    EXPECT_EQ(cut.runs[1].end, 6u);
}

TEST(TextOps, ApplyTextStyleIgnoresFillsAndLinks) {
    TextData t;
    t.characters = "abcd";
    TextStyle filled = sized(20);
    // Fills and link are the only differences from the applied style, and they must not keep the
    // run from getting its id.
    filled.fills = std::vector<Paint>{};
    filled.link = "https://corvanta.example/";
    t.runs = {{0, 2, filled}};
    apply_text_style(t, sized(20), "S:7");
    ASSERT_EQ(t.runs.size(), 1u);
    EXPECT_EQ(t.runs[0].style.style_id, std::optional<std::string>("S:7"));
    EXPECT_FALSE(t.style.style_id);
    // Characters 0 to 2 carry S:7 and the rest carry no id, so there is no single answer.
    EXPECT_EQ(common_style_id(t).kind, CommonStyleId::Kind::NoCommon);
}

TEST(TextOps, RelinkAfterLoading) {
    // Node 3 follows the existing text style S:5; node 4 names a style that no longer exists. The page
    // has a parent, so the file is repaired and the text layers re-linked.
    auto r = load_document_json(R"({"name":"n","pages":[1],"next_id":1,
        "styles":[{"id":"S:5","name":"Body","type":"text","style":{}}],
        "nodes":{"1":{"id":1,"name":"p","width":0,"height":0,"type":"page","parent":1,"children":[3,4]},
                 "3":{"id":3,"name":"a","width":0,"height":0,"type":"text","parent":1,"characters":"hi","styles":{"text":"S:5"}},
                 "4":{"id":4,"name":"b","width":0,"height":0,"type":"text","parent":1,"characters":"yo","styles":{"text":"S:9"}}}})");
    ASSERT_TRUE(r.ok()) << r.error().fmt();
    ASSERT_FALSE(r->problems.empty());
    const Document& d = r->document;
    // The input gives node 3 only a style reference, so a style_id inside its kind shows that
    // linking took place.
    const std::string linked = json::to_text(*Document::get_prop(*d.node(3), NodeProp::Kind));
    EXPECT_NE(linked.find("\"style_id\":\"S:5\""), std::string::npos) << linked;
    EXPECT_NE(json::to_text(*Document::get_prop(*d.node(3), NodeProp::Styles)).find("S:5"),
              std::string::npos);
    // The dangling reference is removed from the layer, not just left unlinked.
    EXPECT_EQ(json::to_text(*Document::get_prop(*d.node(4), NodeProp::Styles)).find("S:9"),
              std::string::npos);
}

}  // namespace
