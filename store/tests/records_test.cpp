// Record files on disk (caps, hostile bytes, the written layout) and the debug form of replies.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "corvanta/store/records/records.hpp"
#include "corvanta/store/records/reply_text.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = corvanta::store;
namespace doc = corvanta::doc;

// Gives each test an empty directory of its own, named by process id and test name so that runs
// side by side don't share files. put and get work on raw bytes inside it.
class RecordFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("records_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was killed may have left a directory of this name, and process ids come round
        // again.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void put(const std::string& name, const std::string& bytes) {
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // before a reader opens it.
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    std::string get(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_;
};

TEST_F(RecordFiles, meta_round_trip_layout_without_final_line_feed) {
    store::Meta m;
    // A quote, a line feed and a two-byte character: the first two have to come out escaped in the
    // file, the last as its raw bytes.
    m.name = "Plan \"B\"\n\xc3\xa9";
    m.created = 1700000000;
    m.updated = 1700000005;
    m.owner = std::string(64, 'a');
    m.ip = "2001:db8::1";
    ASSERT_TRUE(corvanta::json::write_meta(dir_ / "meta.json", m).ok());
    const std::string text = get("meta.json");
    // seq and opened were left unset and are still written, as 0, while the unset library has no
    // member at all.
    EXPECT_EQ(text,
              "{\n  \"name\": \"Plan \\\"B\\\"\\n\xc3\xa9\",\n  \"created\": 1700000000,\n  \"updated\": "
              "1700000005,\n"
              "  \"seq\": 0,\n  \"owner\": \"" +
                  std::string(64, 'a') + "\",\n  \"ip\": \"2001:db8::1\",\n  \"opened\": 0\n}");
    auto back = store::read_meta(dir_ / "meta.json");
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, m);
    EXPECT_FALSE(fs::exists(dir_ / "meta.json.tmp"));
}

TEST_F(RecordFiles, empty_lists_are_written_as_two_brackets) {
    ASSERT_TRUE(corvanta::json::write_links(dir_ / "links.json", {}).ok());
    ASSERT_TRUE(store::write_reports(dir_ / "reports.json", {}).ok());
    ASSERT_TRUE(store::write_blocked(dir_ / "blocked.json", {}).ok());
    EXPECT_EQ(get("links.json"), "[]");
    EXPECT_EQ(get("reports.json"), "[]");
    EXPECT_EQ(get("blocked.json"), "[]");
    EXPECT_TRUE(store::read_links(dir_ / "links.json")->empty());
}

TEST_F(RecordFiles, meta_cap_is_checked_before_decoding) {
    // Valid JSON padded with blanks to exactly 1 MiB, then one byte more.
    std::string body = "{\"name\":\"a\",\"created\":1,\"updated\":2}";
    // The body is 36 bytes, so 1048540 blanks bring the file to 1048576.
    std::string exact = body + std::string(store::kMetaCap - body.size(), ' ');
    put("meta.json", exact);
    EXPECT_TRUE(store::read_meta(dir_ / "meta.json").ok());
    put("meta.json", exact + " ");
    auto r = store::read_meta(dir_ / "meta.json");
    // One more blank is still valid JSON, so the refusal can come from the size alone.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "meta.json is 1048577 bytes, over the 1048576-byte cap");
}

TEST_F(RecordFiles, hostile_files_fail_with_their_place) {
    struct Case {
        const char* file;
        std::string bytes;
        std::string error;
    };
    // created and updated stand after the 100000 nested brackets, so decoding succeeds only if the
    // skip ends exactly at the matching one.
    const std::string deep_unknown = "{\"name\":\"a\",\"x\":" + std::string(100000, '[') +
                                     std::string(100000, ']') + ",\"created\":1,\"updated\":2}";
    // Columns count bytes from 1. A string with bad UTF-8 is reported at its closing quote: in the
    // first case the bad byte is at 11 and the quote at 12. In the second, 16 bytes and 200
    // brackets put the `}` that stands where a value should be at 217. A list cut short gives the
    // last byte, 11, and a missing comma gives the byte found instead, 13.
    const std::vector<Case> cases = {
        {"meta.json", "{\"name\":\"a\xff\",\"created\":1,\"updated\":2}",
         "invalid unicode code point at line 1 column 12"},
        {"meta.json", "{\"name\":\"a\",\"x\":" + std::string(200, '[') + "}",
         "expected value at line 1 column 217"},
        {"links.json", std::string(200, '['), "invalid type: sequence, expected a string at line 1 column 2"},
        {"reports.json",
         "[{\"at\":1,\"file\":\"f\",\"name\":\"n\",\"link\":\"\",\"ip\":\"x\",\"reason\":\"\xed\xa0\x80\"}]",
         "invalid unicode code point at line 1 column 64"},
        {"blocked.json", "[\"10.0.0.1\"", "EOF while parsing a list at line 1 column 11"},
        {"blocked.json", "[\"10.0.0.1\" \"10.0.0.2\"]", "expected `,` or `]` at line 1 column 13"},
        {"blocked.json", "[\"\\x\"]", "invalid escape at line 1 column 4"},
    };
    for (const auto& c : cases) {
        put(c.file, c.bytes);
        std::string got;
        std::string name = c.file;
        // A file name not handled here leaves got empty, so a new kind of case needs its own line.
        if (name == "meta.json") got = store::read_meta(dir_ / c.file).error();
        if (name == "links.json") got = store::read_links(dir_ / c.file).error();
        if (name == "reports.json") got = store::read_reports(dir_ / c.file).error();
        if (name == "blocked.json") got = store::read_blocked(dir_ / c.file).error();
        EXPECT_EQ(got, c.error) << c.file << ": " << c.bytes.substr(0, 80);
    }
    // An unknown member nested arbitrarily deep is skipped without recursion.
    put("meta.json", deep_unknown);
    auto ok = store::read_meta(dir_ / "meta.json");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->name, "a");
}

TEST(records_reply_text, debug_forms) {
    // The numbers in fi differ from field to field, so a value printed under the wrong name shows
    // up in the text.
    doc::LinkInfo li{"0123456789abcdef", "fedcba9876543210", doc::Access::Edit, "Published (edit)", 7};
    doc::FileInfo fi{"fedcba9876543210", "Plan", 1, 2, 3, 4, 5};
    struct Case {
        doc::ManageReply reply;
        std::string text;
    };
    // An optional prints as None or Some(...), a list in brackets, and a string in quotes with the
    // quote, backslash and line feed escaped. An empty list still prints its brackets.
    const std::vector<Case> cases = {
        {doc::ManageReply::Ready{}, "Ready"},
        {doc::ManageReply::Done{}, "Done"},
        {doc::ManageReply::Failed{"say \"hi\"\\\n"}, "Failed { reason: \"say \\\"hi\\\"\\\\\\n\" }"},
        {doc::ManageReply::Files{}, "Files([])"},
        {doc::ManageReply::Blocked{{"10.0.0.1", "::1"}}, "Blocked([\"10.0.0.1\", \"::1\"])"},
        {doc::ManageReply::Link{doc::NewLink{li, "TOKEN"}},
         "Link(NewLink { link: LinkInfo { id: \"0123456789abcdef\", file: \"fedcba9876543210\", access: "
         "Edit, "
         "label: \"Published (edit)\", created: 7 }, token: \"TOKEN\" })"},
        {doc::ManageReply::Owned{{std::nullopt, doc::OwnedFile{"n", {"a", "b"}, 9}}},
         "Owned([None, Some(OwnedFile { name: \"n\", links: [\"a\", \"b\"], expires: Some(9) })])"},
        {doc::ManageReply::Listing{{doc::FileRow{fi, 6, std::nullopt, false, "", 0}}},
         "Listing([FileRow { info: FileInfo { id: \"fedcba9876543210\", name: \"Plan\", created: 1, updated: "
         "2, seq: 3, "
         "bytes: 4, people: 5 }, opened: 6, expires: None, open: false, ip: \"\", reports: 0 }])"},
        {doc::ManageReply::Team{"https://x/", {doc::TeamFile{fi, doc::Access::Comment}}},
         "Team { web: \"https://x/\", files: [TeamFile { file: FileInfo { id: \"fedcba9876543210\", name: "
         "\"Plan\", "
         "created: 1, updated: 2, seq: 3, bytes: 4, people: 5 }, access: Comment }] }"},
        {doc::ManageReply::Reports{{doc::ReportInfo{1, "f", "n", "", "::1", "r"}}},
         "Reports([ReportInfo { at: 1, file: \"f\", name: \"n\", link: \"\", ip: \"::1\", reason: \"r\" }])"},
        {doc::ManageReply::Code{"123456"}, "Code { code: \"123456\" }"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store::debug_text(c.reply), c.text);
    // Hosted is checked at its start and end; the form of the links inside it is covered by the
    // Link case.
    doc::ManageReply::Hosted h{fi, {li, "E"}, {li, "V"}, "OWNER", std::nullopt};
    std::string t = store::debug_text(doc::ManageReply(h));
    EXPECT_EQ(t.rfind("Hosted { file: FileInfo {", 0), 0u) << t;
    EXPECT_NE(t.find("owner: \"OWNER\", expires: None }"), std::string::npos) << t;
}

}  // namespace
