// The holds of the requests that write files: a plugin's publish (and its fetch), a library's publish, a
// file's removal, a link's making and a join that opens its file.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub_holds.hpp"

namespace corvanta::bench::holds {
namespace {

// A plugin's publish by a directory session with the server's key: its module checked on the hub's
// worker, its bundle and the directory's index written on the publish worker.
void BM_HoldPluginPublish(benchmark::State& st) {
    Requests r;
    Conn dir(1, false);
    r.admit(dir, CM{CM::DirectoryHello{doc::PROTOCOL, r.key, "bench"}});
    std::uint64_t n = 0;
    for (auto _ : st) {
        Bytes bundle = plugin_bundle(n++, 4u << 20);
        const std::uint64_t size = bundle.size();
        st.SetIterationTime(r.request(
            dir,
            CM{CM::Directory{doc::DirectoryRequest{doc::DirectoryRequest::PublishPlugin{std::move(bundle)}}}},
            size));
    }
    // Every version was kept.
    if (std::distance(std::filesystem::directory_iterator(r.dir.path / "plugins"),
                      std::filesystem::directory_iterator{}) != st.iterations() + 1)
        std::abort();
    r.longest.report(st);
}
BENCHMARK(BM_HoldPluginPublish)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// A plugin's fetch by a directory session, its bundle as large as the server keeps (16 MiB).
void BM_HoldPluginFetch(benchmark::State& st) {
    Requests r;
    Conn dir(1, false);
    r.admit(dir, CM{CM::DirectoryHello{doc::PROTOCOL, r.key, "bench"}});
    using DQ = doc::DirectoryRequest;
    Bytes bundle = plugin_bundle(0, store::Settings{}.max_plugin_bytes - (64u << 10));
    const std::uint64_t size = bundle.size();
    (void)r.request(dir, CM{CM::Directory{DQ{DQ::PublishPlugin{std::move(bundle)}}}}, size);
    r.longest = Longest{};
    for (auto _ : st)
        st.SetIterationTime(
            r.request(dir, CM{CM::Directory{DQ{DQ::FetchPlugin{"bench", std::nullopt}}}}, 40));
    r.longest.report(st);
}
BENCHMARK(BM_HoldPluginFetch)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// A team library's publish by a library session with the file's edit link: its bundle read on the hub's
// check lane, the version's file written on the publish worker, then meta.json naming it, then the
// previous version deleted.
void BM_HoldLibraryPublish(benchmark::State& st) {
    Requests r;
    Conn lib(1, false);
    r.admit(lib, CM{CM::LibraryHello{doc::PROTOCOL, "lib", r.lib_token, "bench"}});
    std::uint64_t version = 0;
    for (auto _ : st) {
        const std::string zip = library_zip(++version);
        Bytes bundle(zip.begin(), zip.end());
        const std::uint64_t size = bundle.size();
        st.SetIterationTime(r.request(
            lib, CM{CM::Library{doc::LibraryRequest{doc::LibraryRequest::PublishLibrary{std::move(bundle)}}}},
            size));
    }
    if (!std::filesystem::exists(r.dir.path / "files" / "lib" /
                                 ("library-" + std::to_string(version) + ".bin")))
        std::abort();
    r.longest.report(st);
}
BENCHMARK(BM_HoldLibraryPublish)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// A file's removal by a session with the server's key: the file no longer served at once, its folder
// deleted on the publish worker.
void BM_HoldRemove(benchmark::State& st) {
    Requests r;
    Conn manage(1, false);
    r.admit(manage, CM{CM::ManageHello{2, r.key, "bench"}});
    std::size_t n = 0;
    for (auto _ : st) {
        const std::string file = "r" + std::to_string(n++);
        st.SetIterationTime(
            r.request(manage, CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::RemoveFile{file}}}}, 20));
    }
    if (std::filesystem::exists(r.dir.path / "files" / "r0")) std::abort();
    r.longest.report(st);
}
BENCHMARK(BM_HoldRemove)->Iterations(Requests::kFiles)->UseManualTime()->Unit(benchmark::kMillisecond);

// A link made by a session with the server's key: the file's links.json written on the publish worker,
// the answer given once it is.
void BM_HoldLinkRequest(benchmark::State& st) {
    Requests r;
    Conn manage(1, false);
    r.admit(manage, CM{CM::ManageHello{2, r.key, "bench"}});
    for (auto _ : st) {
        st.SetIterationTime(r.request(
            manage,
            CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::CreateLink{"lib", doc::Access::View, "v"}}}},
            40));
    }
    r.longest.report(st);
}
BENCHMARK(BM_HoldLinkRequest)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// A join of a file no room has open, each iteration another: the file read on the store's reading thread,
// its opening time written to its meta.json on the store's save threads, the joiner welcomed; the joiner
// then leaves (untimed).
void BM_HoldFirstJoin(benchmark::State& st) {
    Requests r;
    std::size_t n = 0;
    std::vector<std::unique_ptr<Conn>> joiners;
    for (auto _ : st) {
        joiners.push_back(std::make_unique<Conn>(n + 1, false));
        Conn& c = *joiners.back();
        const std::string file = "r" + std::to_string(n);
        st.SetIterationTime(r.answered(c.hello(file, r.file_tokens[n], "Joiner"), c));
        ++n;
        (void)r.h->handle(c.left());
        r.h->end_round();
    }
    r.longest.report(st);
}
BENCHMARK(BM_HoldFirstJoin)->Iterations(Requests::kFiles)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvanta::bench::holds
