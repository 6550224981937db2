#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "corvanta/document/records/json/node/node_codec.hpp"
#include "corvanta/document/records/json/node_kind_codec.hpp"
#include "corvanta/document/records/json/style.hpp"
#include "corvanta/document/records/json/variable.hpp"
#include "corvanta/store/library/publish.hpp"
#include "corvanta/store/store_access.hpp"
#include "library_fixture.hpp"
#include "sharing_fixture.hpp"
#include "zip_fixture.hpp"

namespace corvanta::store {
namespace {

using sharing_testing::StoreOnDisk;
using testing::library_document;
using testing::make_zip;

std::string bundle(std::uint64_t version, std::string id = "kit", std::string name = "Kit", int method = 8) {
    return make_zip(
        {{"library/manifest.json",
          R"({"id":")" + id + R"(","name":")" + name + R"(","version":)" + std::to_string(version) + "}",
          method},
         {"library/document.json", library_document({}), method},
         {"notes/extra.txt", "kept with the bundle", method}});
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LibraryPublish, FirstVersionsAndTheirBounds) {
    struct Case {
        std::uint64_t version;
        std::string outcome;
    } cases[] = {
        {0, "0"},
        {1, "1"},
        {4294967296, "4294967296"},
        {4294967297, "version 4294967297 is too high: a first publish goes up to 4294967296"},
    };
    for (const auto& c : cases) {
        StoreOnDisk s;
        s.add_file("f", {});
        std::string b = bundle(c.version);
        auto r = s.store.publish_library("f", testing::bytes_of(b));
        EXPECT_EQ(r.ok() ? std::to_string(r->value) : r.error(), c.outcome);
        if (r.ok()) {
            EXPECT_FALSE(r->pending);  // written here
            EXPECT_EQ(read_file(s.folder("f") / ("library-" + c.outcome + ".bin")), b);
            EXPECT_EQ(StoreAccess::files(s.store)["f"].meta.library, (LibraryMeta{"kit", "Kit", c.version}));
        }
    }
}

// With the disk's part left to the caller, the version's file is written by it (then meta.json naming it,
// then the previous version deleted). The file's meta names the version from the publish on, so that any
// other write of meta.json decided meanwhile names it too, and the version is answered once that write is
// taken in; a refused one gives the previous version back, and a file removed meanwhile refuses it.
TEST(LibraryPublish, AVersionWrittenElsewhereIsAnsweredOnceTakenIn) {
    using LR = doc::LibraryReply;
    StoreOnDisk s;
    s.add_file("f", {});
    s.store.set_writes_elsewhere(true);
    // The write reads the bundle where it is: the bytes outlive it.
    const std::string b = bundle(1);
    const Bytes first_bytes = testing::bytes_of(b);
    const Bytes second_bytes = testing::bytes_of(bundle(2));
    const auto first = s.folder("f") / "library-1.bin";
    auto published = s.store.publish_library("f", first_bytes);
    ASSERT_TRUE(published.ok());
    auto pending = published->pending;
    ASSERT_TRUE(pending);
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_EQ(StoreAccess::files(s.store)["f"].meta.library, (LibraryMeta{"kit", "Kit", 1}));
    pending->run();
    EXPECT_EQ(read_file(first), b);
    EXPECT_EQ(std::get<LR>(s.store.land_write(*pending)), LR{LR::Published{1}});
    EXPECT_EQ(StoreAccess::files(s.store)["f"].meta.library, (LibraryMeta{"kit", "Kit", 1}));
    EXPECT_NE(read_file(s.folder("f") / "meta.json").find("\"library\""), std::string::npos);

    // meta.json can't be written: the previous version stays, named by meta.json again once the store has
    // settled. (The meta.json the last publish wrote in the background is waited for first: the fault is
    // for the next one.)
    s.store.settle();
    s.ops->fail_name = "meta.json";
    published = s.store.publish_library("f", second_bytes);
    ASSERT_TRUE(published.ok());
    pending = published->pending;
    ASSERT_TRUE(pending);
    pending->run();
    // (Cleared before the answer, whose rewrite of meta.json runs on another thread.)
    s.ops->fail_name.clear();
    EXPECT_EQ(std::get<LR>(s.store.land_write(*pending)),
              LR{LR::Failed{"couldn't keep the library: Input/output error"}});
    EXPECT_EQ(read_file(first), b);
    EXPECT_EQ(StoreAccess::files(s.store)["f"].meta.library, (LibraryMeta{"kit", "Kit", 1}));
    s.store.settle();
    EXPECT_EQ(read_meta(s.folder("f") / "meta.json")->library, (LibraryMeta{"kit", "Kit", 1}));

    published = s.store.publish_library("f", second_bytes);
    ASSERT_TRUE(published.ok());
    pending = published->pending;
    ASSERT_TRUE(pending);
    // Once meta.json names the new version, the write deletes the previous one itself.
    pending->run();
    EXPECT_TRUE(std::filesystem::exists(s.folder("f") / "library-2.bin"));
    EXPECT_FALSE(std::filesystem::exists(first));
    ASSERT_TRUE(s.store.remove_file("f").ok());
    EXPECT_EQ(std::get<LR>(s.store.land_write(*pending)), LR{LR::Failed{std::string(text::kNoSuchFile)}});
}

// Each publish as the store reads it itself, and with its bundle read ahead (library_opener), as the
// server's hub has it read: the same outcomes.
TEST(LibraryPublish, FollowingVersions) {
    for (bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "read ahead" : "read by the publish");
        StoreOnDisk s;
        s.add_file("f", {});
        auto publish = [&](std::string_view file, const std::string& b) {
            const Bytes bytes = testing::bytes_of(b);
            return s.store.publish_library(file, bytes, ahead ? s.store.library_opener()(bytes) : nullptr);
        };
        std::string v3 = bundle(3);
        ASSERT_TRUE(publish("f", v3).ok());
        struct Case {
            std::string what;
            std::string bundle;
            std::string outcome;
        } cases[] = {
            {"the same version", bundle(3), "version 3 is on the server already: publish again to follow it"},
            {"an older one", bundle(1), "version 3 is on the server already: publish again to follow it"},
            {"one too far", bundle(5), "version 5 is too high: the next one after 3 is 4"},
            {"another library", bundle(4, "other", "Other"),
             "this file's library on the server is another one (\"Kit\")"},
            {"not a library", make_zip({{"library/document.json", "{}"}}), "that isn't a published library"},
            {"not an archive", "hello",
             "the library can't be read: not a valid Corvanta file: invalid Zip archive: Not a zip archive"},
            {"a bad id", bundle(4, "a.b"),
             "the library can't be read: not a valid Corvanta file: the library has an invalid id"},
            {"the next one", bundle(4, "kit", "Kit 2"), "4"},
        };
        for (const auto& c : cases) {
            auto r = publish("f", c.bundle);
            EXPECT_EQ(r.ok() ? std::to_string(r->value) : r.error(), c.outcome) << c.what;
        }
        EXPECT_FALSE(std::filesystem::exists(s.folder("f") / "library-3.bin"));
        EXPECT_TRUE(std::filesystem::exists(s.folder("f") / "library-4.bin"));
        EXPECT_EQ(StoreAccess::files(s.store)["f"].meta.library, (LibraryMeta{"kit", "Kit 2", 4}));
        auto meta = read_meta(s.folder("f") / "meta.json");
        ASSERT_TRUE(meta.ok());
        EXPECT_EQ(meta.value().library, (LibraryMeta{"kit", "Kit 2", 4}));
        EXPECT_EQ(publish("nope", bundle(5)).error(),
                  "this file isn't on the server (it may have been removed)");
    }
}

TEST(LibraryPublish, SizeAndPublicServers) {
    StoreOnDisk s;
    s.add_file("keyed", {});
    FileEntry& open = s.add_file("open", {});
    open.meta.owner = std::string(64, 'a');
    // Stored entries: the contents are smaller than the archive, so only the archive's length counts.
    std::string b = bundle(1, "kit", "Kit", 0);
    StoreAccess::settings(s.store).max_file_bytes = b.size() - 1;
    EXPECT_EQ(s.store.publish_library("keyed", testing::bytes_of(b)).error(),
              "the library is 0 MiB; this server keeps files up to 0 MiB");
    // A bundle read ahead under the lower limit (so not read at all) is read by the publish under the
    // limit of its day.
    const Bytes b_bytes = testing::bytes_of(b);
    LibraryOpened over = s.store.library_opener()(b_bytes);
    StoreAccess::settings(s.store).max_file_bytes = b.size();
    EXPECT_TRUE(s.store.publish_library("keyed", b_bytes, over).ok());
    // A closed server lets a file published without the key hold a library.
    EXPECT_TRUE(s.store.publish_library("open", testing::bytes_of(b)).ok());

    std::string big = make_zip({{"library/manifest.json", R"({"id":"kit","version":2})"},
                                {"library/document.json", library_document({})},
                                {"padding", std::string(16u << 20, 'p'), 0}});
    StoreAccess::settings(s.store).max_file_bytes = 16u << 20;
    EXPECT_EQ(s.store.publish_library("keyed", testing::bytes_of(big)).error(),
              "the library is 16 MiB; this server keeps files up to 16 MiB");

    StoreAccess::settings(s.store).open_publish = true;
    std::string junk = "junk";
    EXPECT_EQ(s.store.publish_library("open", testing::bytes_of(junk)).error(),
              "on this public server only files published with the server key can hold a team library");
    EXPECT_EQ(s.store.publish_library("nope", testing::bytes_of(junk)).error(),
              "this file isn't on the server (it may have been removed)");
    std::string next = bundle(2);
    EXPECT_TRUE(s.store.publish_library("keyed", testing::bytes_of(next)).ok());
}

TEST(LibraryPublish, WriteFailuresAndTheOlderFileName) {
    StoreOnDisk s;
    FileEntry& e = s.add_file("f", {});
    e.meta.library = LibraryMeta{"kit", "Kit", 6};
    std::ofstream(s.folder("f") / "library.bin") << "old bundle";
    EXPECT_EQ(library::version_path(s.folder("f"), 6), s.folder("f") / "library.bin");
    EXPECT_EQ(library::version_path(s.folder("f"), 7), s.folder("f") / "library.bin");

    std::string b = bundle(7);
    s.ops->fail = true;
    EXPECT_EQ(s.store.publish_library("f", testing::bytes_of(b)).error(),
              "couldn't keep the library: Input/output error");
    s.ops->fail = false;
    s.ops->fail_name = "meta.json";
    EXPECT_EQ(s.store.publish_library("f", testing::bytes_of(b)).error(),
              "couldn't keep the library: Input/output error");
    EXPECT_FALSE(std::filesystem::exists(s.folder("f") / "library-7.bin"));
    EXPECT_EQ(e.meta.library, (LibraryMeta{"kit", "Kit", 6}));
    EXPECT_EQ(read_file(s.folder("f") / "library.bin"), "old bundle");

    s.ops->fail_name.clear();
    ASSERT_TRUE(s.store.publish_library("f", testing::bytes_of(b)).ok());
    EXPECT_FALSE(std::filesystem::exists(s.folder("f") / "library.bin"));
    EXPECT_EQ(library::version_path(s.folder("f"), 7), s.folder("f") / "library-7.bin");
    EXPECT_EQ(read_file(library::version_path(s.folder("f"), 7)), b);
}

}  // namespace
}  // namespace corvanta::store
