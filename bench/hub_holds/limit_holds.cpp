// The holds of the requests that read or change what grows to a limit: a library's statistics and its
// bundle, the blocked addresses, the reports and the list of files.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvanta/store/library/stats.hpp"
#include "corvanta/store/requests.hpp"
#include "hub_holds.hpp"

namespace corvanta::bench::holds {
namespace {

// A team library's statistics at their limits (200 subscribers, each reporting 1,000 components used and
// detached and 250 styles and variables of 64 bytes; 20,000 week rows), then one request that reads them,
// by argument: 0 the usage list, 1 the detached list, 2 the styles list, 3 the weeks, 4 the library's
// bundle (4 MiB) fetched; or one that changes them, a subscriber's report at its limits: 5 its usage (with a
// fetch), 6 insertions, 7 detachments, 8 its styles. The reports that fill them are made untimed.
void BM_HoldLibraryListing(benchmark::State& st) {
    using LQ = doc::LibraryRequest;
    Requests r;
    Conn lib(1, false);
    r.admit(lib, CM{CM::LibraryHello{doc::PROTOCOL, "lib", r.lib_token, "bench"}});
    const std::string zip = library_zip(1);
    (void)r.request(lib, CM{CM::Library{LQ{LQ::PublishLibrary{Bytes(zip.begin(), zip.end())}}}}, zip.size());
    auto ask = [&](LQ q) { (void)r.request(lib, CM{CM::Library{std::move(q)}}, 1000); };
    // Names of 64 bytes, each its own.
    auto name = [](std::size_t n) {
        std::string digits = std::to_string(1000 + n);
        return std::string(store::library::kMaxNameBytes - digits.size(), 'n') + digits;
    };
    for (std::size_t i = 0; i < store::library::kMaxSubscribers; ++i) {
        doc::Usage used{"sub-" + std::to_string(i), {}};
        for (std::uint64_t c = 0; c < store::library::kMaxPairsKept; ++c)
            used.components.emplace_back(i * store::library::kMaxPairsKept + c + 1, 7);
        ask(LQ{LQ::FetchLibrary{1, used}});
        ask(LQ{LQ::CountDetachments{used}});
        doc::SubscriberStyles styles{used.file, {}, {}};
        for (std::size_t n = 0; n < store::library::kMaxNamesTaken; ++n) {
            styles.styles.emplace_back(name(n), 3);
            styles.variables.emplace_back(name(n), 3);
        }
        ask(LQ{LQ::ReportStyles{std::move(styles)}});
    }
    // The reports of a subscriber at its limits.
    doc::Usage used{"sub-0", {}};
    for (std::uint64_t c = 0; c < store::library::kMaxPairsKept; ++c)
        used.components.emplace_back(c + 1, 9);
    doc::SubscriberStyles styles{"sub-0", {}, {}};
    for (std::size_t n = 0; n < store::library::kMaxNamesTaken; ++n) {
        styles.styles.emplace_back(name(n), 4);
        styles.variables.emplace_back(name(n), 4);
    }
    const LQ asks[] = {
        LQ{LQ::ListUsage{}},           LQ{LQ::ListDetached{}},         LQ{LQ::ListStyles{}},
        LQ{LQ::ListWeeks{}},           LQ{LQ::FetchLibrary{}},         LQ{LQ::FetchLibrary{1, used}},
        LQ{LQ::CountInsertions{used}}, LQ{LQ::CountDetachments{used}}, LQ{LQ::ReportStyles{styles}}};
    const LQ& q = asks[static_cast<std::size_t>(st.range(0))];
    r.longest = Longest{};
    for (auto _ : st)
        st.SetIterationTime(r.request(lib, CM{CM::Library{q}}, 10));
    r.longest.report(st);
}
BENCHMARK(BM_HoldLibraryListing)
    ->DenseRange(0, 8)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The blocked addresses at their limit (100,000, less the iterations), and a session with the server's key
// asking, by argument: 0 to block one more, 1 for the list, 2 to unblock one.
void BM_HoldBlockedList(benchmark::State& st) {
    constexpr std::size_t kIterations = 5;
    auto address = [](std::size_t n) {
        return "10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." +
               std::to_string(n & 255);
    };
    Requests r([&](const std::filesystem::path& dir) {
        std::string list = "[";
        for (std::size_t n = 0; n < store::kMaxBlocked - kIterations; ++n)
            list += (n ? ",\"" : "\"") + address(n) + "\"";
        list += "]";
        if (!store::disk::write_atomic(dir / "blocked.json", list, false).ok()) std::abort();
    });
    Conn manage(1, false);
    r.admit(manage, CM{CM::ManageHello{2, r.key, "bench"}});
    using MR = doc::ManageRequest;
    std::size_t n = store::kMaxBlocked - kIterations;
    for (auto _ : st) {
        const MR ask = st.range(0) == 0   ? MR{MR::BlockIp{address(n++)}}
                       : st.range(0) == 1 ? MR{MR::ListBlocked{}}
                                          : MR{MR::UnblockIp{address(n++ - kIterations)}};
        st.SetIterationTime(r.request(manage, CM{CM::Manage{ask}}, 40));
    }
    r.longest.report(st);
}
BENCHMARK(BM_HoldBlockedList)
    ->DenseRange(0, 2)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The reports at their limit (1,000, each of 500 characters of two bytes), and by argument: 0 a member's
// report of its file, 1 a session with the server's key asking for the list.
void BM_HoldReports(benchmark::State& st) {
    std::string reason;
    for (std::size_t i = 0; i < store::kMaxReasonChars; ++i)
        reason += "\u00e9";
    Requests r([&](const std::filesystem::path& dir) {
        std::vector<doc::ReportInfo> reports(store::kMaxReports);
        for (std::size_t i = 0; i < reports.size(); ++i) {
            reports[i] =
                doc::ReportInfo{1700000000 + i, "r0", "Doc", "l" + std::to_string(i), "10.0.0.1", reason};
        }
        if (!store::disk::write_atomic(dir / "reports.json", store::layout_record(reports), false).ok())
            std::abort();
    });
    Conn manage(1, false);
    r.admit(manage, CM{CM::ManageHello{2, r.key, "bench"}});
    Conn member(2, false);
    (void)r.answered(member.hello("r0", r.file_tokens[0], "Member"), member);
    r.longest = Longest{};
    for (auto _ : st) {
        st.SetIterationTime(
            st.range(0) == 0
                ? r.request(member, CM{CM::Report{reason}}, reason.size())
                : r.request(manage, CM{CM::Manage{doc::ManageRequest{doc::ManageRequest::ListReports{}}}},
                            20));
    }
    r.longest.report(st);
}
BENCHMARK(BM_HoldReports)->DenseRange(0, 1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The files at their limit (1,000) and the reports at theirs (1,000, on as many files), and a session with
// the server's key asking, by argument: 0 for the files, 1 for their rows (each with its reports counted).
void BM_HoldFileLists(benchmark::State& st) {
    Requests r([](const std::filesystem::path& dir) {
        const doc::Session small = doc::Session::create(bench::frames_document(1), doc::SessionLimits{});
        std::vector<doc::ReportInfo> reports;
        for (std::size_t i = 0; i < store::Settings{}.max_files; ++i) {
            const std::string id = "s" + std::to_string(i);
            if (i + Requests::kFiles < store::Settings{}.max_files)
                bench::write_file(dir, id, small, store::disk::log_header(1));
            reports.push_back(doc::ReportInfo{1700000000 + i, id, "Doc", "", "10.0.0.1", "spam"});
        }
        if (!store::disk::write_atomic(dir / "reports.json", store::layout_record(reports), false).ok())
            std::abort();
    });
    Conn manage(1, false);
    r.admit(manage, CM{CM::ManageHello{2, r.key, "bench"}});
    using MR = doc::ManageRequest;
    for (auto _ : st)
        st.SetIterationTime(r.request(
            manage, CM{CM::Manage{st.range(0) == 0 ? MR{MR::ListFiles{}} : MR{MR::ListFileRows{}}}}, 20));
    r.longest.report(st);
}
BENCHMARK(BM_HoldFileLists)->DenseRange(0, 1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvanta::bench::holds
