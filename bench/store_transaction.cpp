// The deck store's durable multi-file write beside the floor of its protocol and SQLite.
//
// The three-file case lands a deck source of 60 KB, a presented copy of 30 KB and a handout of
// 10 KB, each run with fresh contents, three ways in the same temporary folder (one file system):
// - FileStore::mutate: journal, candidates, exact preconditions, exclusive renames, full syncs;
// - the two-barrier floor, written here: every candidate and a commit record fully synced, the
//   renames, one folder sync (what any crash-safe replace of n files must pay);
// - SQLite committing one transaction of three rows in WAL mode with synchronous=FULL.
// Then mutate is swept over 1, 3, 10 and 30 files of 10 KB and of 1 MB (CPU per file), and the
// three-file write is checked in with git history on (git processes per check-in).
//
// Every mutate counts the full syncs of files and folders, the reads that reached the end of a
// file and the status calls it made (platform::fs counters). The program ends with a summary and
// two machine-readable lines for the three-file case: mutate_vs_floor_ratio=<x> and
// fsyncs_per_mutate=<n>.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Bytes.h"
#include "platform/Fs.h"
#include "platform/FsCounters.h"
#include "platform/SpawnIsolated.h"
#include "store/FileStore.h"

namespace {

namespace FileStore = dudodozo::FileStore;
namespace counters = dudodozo::platform::fs::counters;
namespace stdfs = std::filesystem;

struct Payload {
    std::string name;
    std::size_t size;
};
const std::vector<Payload> kThreeFiles = {
    {"deck.html", 60 * 1024}, {"deck-presented.html", 30 * 1024}, {"deck-handout.html", 10 * 1024}};

std::string contents(std::size_t size, std::uint64_t round) {
    std::string text(size, ' ');
    const std::string stamp = "<!-- round " + std::to_string(round) + " -->";
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + round) % 26);
    std::copy(stamp.begin(), stamp.end(), text.begin());
    return text;
}

stdfs::path benchRoot() {
    return stdfs::temp_directory_path() / ("corvantis-bench-" + std::to_string(::getpid()));
}

stdfs::path scratch(const std::string& name) {
    stdfs::path dir = benchRoot() / name;
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    return dir;
}

std::vector<Payload> sweepFiles(std::size_t count, std::size_t size) {
    std::vector<Payload> files;
    for (std::size_t i = 0; i < count; ++i)
        files.push_back({"slide-" + std::to_string(i) + ".html", size});
    return files;
}

// What one kind of run measured per operation, kept for the summary.
struct Measured {
    double realMs = 0;
    double cpuMs = 0;
    double fsyncs = 0;
    double readsToEnd = 0;
    double stats = 0;
    double processes = 0;
};
std::map<std::string, Measured> measured;

// Runs mutate over files in deck once per iteration, each time with fresh contents and the exact
// preconditions of what is there (captured outside the timing). Counts what the mutate calls do.
void runMutate(benchmark::State& state, const stdfs::path& deck, const std::vector<Payload>& files,
               bool commit) {
    std::uint64_t round = 0;
    counters::Tally total;
    std::uint64_t processes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::map<std::string, FileStore::FileMutation> mutations;
        std::map<std::string, FileStore::WritePrecondition> preconditions;
        for (const Payload& file : files) {
            mutations[file.name] = FileStore::FileMutation::write(
                dudodozo::platform::toBytes(contents(file.size, round)));
            auto precondition =
                FileStore::captureWritePrecondition(deck.string(), file.name, std::nullopt, false);
            if (precondition) preconditions[file.name] = *precondition;
        }
        ++round;
        const counters::Tally before = counters::snapshot();
        const std::uint64_t spawnedBefore = dudodozo::platform::spawnedChildren();
        state.ResumeTiming();
        auto outcome = FileStore::mutate({.deckPath = deck.string(),
                                          .mutations = mutations,
                                          .message = "bench",
                                          .commit = commit,
                                          .preconditions = preconditions});
        state.PauseTiming();
        const counters::Tally spent = counters::snapshot() - before;
        total.fileSyncs += spent.fileSyncs;
        total.folderSyncs += spent.folderSyncs;
        total.readsToEnd += spent.readsToEnd;
        total.statCalls += spent.statCalls;
        processes += dudodozo::platform::spawnedChildren() - spawnedBefore;
        if (outcome.error) state.SkipWithError(outcome.error->c_str());
        if (commit && outcome.history != FileStore::HistoryState::recorded)
            state.SkipWithError("the check-in was not recorded");
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["fsyncs"] = static_cast<double>(total.syncs()) / runs;
    state.counters["file_fsyncs"] = static_cast<double>(total.fileSyncs) / runs;
    state.counters["reads_to_end"] = static_cast<double>(total.readsToEnd) / runs;
    state.counters["stats"] = static_cast<double>(total.statCalls) / runs;
    if (commit) state.counters["processes"] = static_cast<double>(processes) / runs;
}

void BM_StoreMutate(benchmark::State& state) {
    runMutate(state, scratch("deck"), kThreeFiles, false);
}

// The floor: a crash-safe replace of the same files with two ordered barriers. Candidates and a
// commit record naming them are written and fully synced (the first barrier: after it, a crash
// is finished forward from the record), then the renames and one sync of the folder (the second:
// after it the new files are in place for good); the record is removed without a barrier.
void BM_TwoBarrierFloor(benchmark::State& state) {
    const stdfs::path dir = scratch("floor");
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::uint64_t round = 0;
    auto writeSynced = [&](const std::string& name, const std::string& bytes) {
        int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                  ::fsync(fd) == 0;
        ::close(fd);
        return ok;
    };
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> bodies;
        for (const Payload& file : kThreeFiles)
            bodies.push_back(contents(file.size, round));
        ++round;
        state.ResumeTiming();
        std::string record;
        bool ok = true;
        for (std::size_t i = 0; i < kThreeFiles.size(); ++i) {
            const std::string candidate = "." + kThreeFiles[i].name + ".candidate";
            ok = ok && writeSynced(candidate, bodies[i]);
            record += candidate + " " + kThreeFiles[i].name + "\n";
        }
        ok = ok && writeSynced(".commit-record", record);
        for (const Payload& file : kThreeFiles) {
            const std::string candidate = "." + file.name + ".candidate";
            ok = ok && ::renameat(folder, candidate.c_str(), folder, file.name.c_str()) == 0;
        }
        ok = ok && ::fsync(folder) == 0 && ::unlinkat(folder, ".commit-record", 0) == 0;
        if (!ok) state.SkipWithError("the floor's replace failed");
    }
    ::close(folder);
}

void check(int code, sqlite3* db, benchmark::State& state) {
    if (code != SQLITE_OK && code != SQLITE_DONE && code != SQLITE_ROW) {
        state.SkipWithError(sqlite3_errmsg(db));
    }
}

void BM_SqliteCommit(benchmark::State& state) {
    const stdfs::path dir = scratch("sqlite");
    sqlite3* db = nullptr;
    sqlite3_open((dir / "deck.sqlite").c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(db, "CREATE TABLE files (name TEXT PRIMARY KEY, body BLOB NOT NULL)", nullptr,
                 nullptr, nullptr);
    sqlite3_stmt* put = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO files (name, body) VALUES (?1, ?2)", -1, &put,
                       nullptr);
    std::uint64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> bodies;
        for (const Payload& file : kThreeFiles)
            bodies.push_back(contents(file.size, round));
        ++round;
        state.ResumeTiming();
        check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, state);
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            sqlite3_bind_text(put, 1, kThreeFiles[i].name.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_blob(put, 2, bodies[i].data(), static_cast<int>(bodies[i].size()),
                              SQLITE_STATIC);
            check(sqlite3_step(put), db, state);
            sqlite3_reset(put);
        }
        check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, state);
    }
    sqlite3_finalize(put);
    sqlite3_close(db);
}

// Arguments: number of files, bytes per file.
void BM_StoreMutateSweep(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto size = static_cast<std::size_t>(state.range(1));
    runMutate(state, scratch("sweep-" + std::to_string(count) + "-" + std::to_string(size)),
              sweepFiles(count, size), false);
}

// A deck with its own git repository and history on: every mutate is also a check-in of exactly
// the written paths.
void BM_StoreMutateGitCheckIn(benchmark::State& state) {
    const stdfs::path deck = scratch("git-deck");
    const std::string quoted = "'" + deck.string() + "'";
    const std::string setUp =
        "cd " + quoted +
        " && git init -q -b main && git config user.name Bench && git config user.email "
        "bench@example.com && echo '<!doctype html>' > deck.html && git add deck.html && git "
        "commit -q -m start";
    if (std::system(setUp.c_str()) != 0) {
        state.SkipWithError("git could not set up the deck");
        for (auto _ : state) {
        }
        return;
    }
    runMutate(state, deck, kThreeFiles, true);
}

BENCHMARK(BM_StoreMutate)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_TwoBarrierFloor)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SqliteCommit)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_StoreMutateSweep)
    ->ArgsProduct({{1, 3, 10, 30}, {10 * 1024, 1024 * 1024}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_StoreMutateGitCheckIn)->Unit(benchmark::kMillisecond)->Iterations(10);

// Collects what every run reported (the median of repeated runs), to print the summary at the end.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool repeated = run.repetitions > 1;
            if (repeated && run.aggregate_name != "median") continue;
            if (!repeated && run.run_type != Run::RT_Iteration) continue;
            const std::string& args = run.run_name.args;
            Measured& m = measured[run.run_name.function_name + (args.empty() ? "" : "/" + args)];
            m.realMs = run.GetAdjustedRealTime();
            m.cpuMs = run.GetAdjustedCPUTime();
            auto counter = [&](const char* name) {
                auto found = run.counters.find(name);
                return found == run.counters.end() ? 0.0 : found->second.value;
            };
            m.fsyncs = counter("fsyncs");
            m.readsToEnd = counter("reads_to_end");
            m.stats = counter("stats");
            m.processes = counter("processes");
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const Measured* store = find("BM_StoreMutate");
        const Measured* floor = find("BM_TwoBarrierFloor");
        const Measured* sqlite = find("BM_SqliteCommit");
        if (store == nullptr || floor == nullptr || floor->realMs <= 0) return;
        std::printf("\nthree files, medians of one run:\n");
        std::printf(
            "  store mutate       %8.3f ms  (%.0f fsyncs, %.0f reads to the end, %.0f stats)\n",
            store->realMs, store->fsyncs, store->readsToEnd, store->stats);
        std::printf("  two-barrier floor  %8.3f ms\n", floor->realMs);
        if (sqlite != nullptr) std::printf("  sqlite commit      %8.3f ms\n", sqlite->realMs);
        std::printf("  mutate / floor %.2f", store->realMs / floor->realMs);
        if (sqlite != nullptr && sqlite->realMs > 0)
            std::printf(", mutate / sqlite %.2f", store->realMs / sqlite->realMs);
        std::printf("\n\nsweep (wall and CPU per mutate):\n");
        for (std::size_t size : {std::size_t{10 * 1024}, std::size_t{1024 * 1024}}) {
            const Measured* one = nullptr;
            for (std::size_t count : {1, 3, 10, 30}) {
                const Measured* m = find("BM_StoreMutateSweep/" + std::to_string(count) + "/" +
                                         std::to_string(size));
                if (m == nullptr) continue;
                if (count == 1) one = m;
                std::printf(
                    "  %2zu x %7zu B  %9.2f ms wall  %9.2f ms CPU  %7.3f ms CPU per file  "
                    "%5.0f fsyncs  %5.0f reads to the end  %6.0f stats\n",
                    count, size, m->realMs, m->cpuMs, m->cpuMs / static_cast<double>(count),
                    m->fsyncs, m->readsToEnd, m->stats);
                if (count == 30 && one != nullptr && one->cpuMs > 0)
                    std::printf("  CPU of 30 files / CPU of 1 file (%zu B): %.1f\n", size,
                                m->cpuMs / one->cpuMs);
            }
        }
        if (const Measured* git = find("BM_StoreMutateGitCheckIn")) {
            std::printf("\ncheck-in with git on: %.3f ms, %.1f git processes per check-in\n",
                        git->realMs, git->processes);
        }
        std::printf("\nmutate_vs_floor_ratio=%.2f\nfsyncs_per_mutate=%.0f\n",
                    store->realMs / floor->realMs, store->fsyncs);
    }

  private:
    const Measured* find(const std::string& name) const {
        auto found = measured.find(name);
        return found == measured.end() ? nullptr : &found->second;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Nothing of the run may touch the real home folder or the user's git settings.
    const stdfs::path home = scratch("home");
    const stdfs::path gitConfig = home / "gitconfig";
    std::ofstream(gitConfig).close();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("DUDODOZO_PROFILE_STATE_ROOT", (home / "profile").c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", gitConfig.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);

    // The machine may be shared: repetitions of the benchmarks run interleaved, so that a change
    // of load meets the store and the floor alike and their ratio stays meaningful.
    std::vector<char*> arguments(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    arguments.insert(arguments.begin() + 1, interleave.data());
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    stdfs::remove_all(benchRoot());
    return 0;
}
