// A store in a temporary data directory, a one-page document to publish, a log capture and a file
// system that fails on demand.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "corvanta/base/log.hpp"
#include "corvanta/document/session/session.hpp"
#include "corvanta/store/store.hpp"
#include "corvanta/store/store_access.hpp"

namespace publish_test {

namespace stdfs = std::filesystem;
namespace store = corvanta::store;
namespace doc = corvanta::doc;
namespace net = corvanta::net;

// Every log line of the process, when this capture was the first logger installed.
struct LogCapture {
    std::mutex mu;
    std::vector<std::string> lines;
    bool installed = false;

    static LogCapture& get() {
        static LogCapture* c = [] {
            auto* cap = new LogCapture;
            cap->installed = corvanta::log::install(corvanta::log::Logger(
                corvanta::log::Filter(corvanta::log::Level::Info), false, [cap](std::string_view line) {
                    std::lock_guard<std::mutex> g(cap->mu);
                    cap->lines.emplace_back(line);
                }));
            return cap;
        }();
        return *c;
    }
    // Whether a line holding `text` was logged since `from` lines.
    bool has(size_t from, const std::string& text) {
        std::lock_guard<std::mutex> g(mu);
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) return true;
        return false;
    }
    size_t size() {
        std::lock_guard<std::mutex> g(mu);
        return lines.size();
    }
};

// Fails the rename onto any file whose name is `fail_name`, and with `fail_dir_syncs` every folder sync.
struct FailingOps : store::disk::FileOps {
    std::string fail_name;
    bool fail_dir_syncs = false;
    int rename(const stdfs::path& from, const stdfs::path& to) override {
        if (!fail_name.empty() && to.filename() == fail_name) {
            errno = EIO;
            return -1;
        }
        return store::disk::FileOps::rename(from, to);
    }
    int sync_dir(const stdfs::path& dir) override {
        if (fail_dir_syncs) {
            errno = EIO;
            return -1;
        }
        return store::disk::FileOps::sync_dir(dir);
    }
};

inline std::string read_file(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The changes of a new one-page document named "Doc".
inline std::vector<doc::Change> one_page_document() {
    doc::Document d = doc::Document::new_empty("Doc");
    EXPECT_TRUE(d.add_page("Page 1").ok());
    d.set_current_page(d.pages().front());
    doc::SessionLimits limits;
    doc::Session s = doc::Session::create(std::move(d), limits);
    auto full = s.full_state();
    EXPECT_TRUE(full.ok());
    return full.ok() ? std::move(full).value() : std::vector<doc::Change>{};
}

inline net::IpAddr ip(const char* text) {
    return *net::IpAddr::parse(text);
}

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        LogCapture::get();
        dir_ =
            stdfs::temp_directory_path() / ("store_requests_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        stdfs::remove_all(dir_);
        settings_.min_free_bytes = 0;
    }
    void TearDown() override {
        store_.reset();
        stdfs::remove_all(dir_);
    }
    store::Store& open(std::shared_ptr<store::disk::FileOps> ops = nullptr) {
        store_.reset();
        auto r = store::Store::open(dir_, settings_, std::move(ops));
        if (auto* err = std::get_if<std::string>(&r)) ADD_FAILURE() << *err;
        store_.emplace(std::move(std::get<store::Store>(r)));
        store::StoreAccess::unix_secs(*store_) = [this] { return now_; };
        return *store_;
    }
    // A file entry without anything on disk, enough for counting and quotas.
    void add_entry(const std::string& id, std::optional<std::string> ip_text, uint64_t bytes) {
        store::FileEntry e;
        e.meta.name = id;
        e.bytes = bytes;
        if (ip_text) {
            e.meta.owner = std::string(64, 'a');
            e.meta.ip = ip_text;
        }
        store::StoreAccess::files(*store_).emplace(id, std::move(e));
    }

    stdfs::path dir_;
    store::Settings settings_;
    std::optional<store::Store> store_;
    uint64_t now_ = 1700000000;
};

}  // namespace publish_test
