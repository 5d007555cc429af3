// The deck store's durable three-file write beside SQLite's durable commit of the same bytes.
//
// Both land a deck source of 60 KB, a presented copy of 30 KB and a handout of 10 KB, each run
// with fresh contents. The store lands them with FileStore::mutate (journal, candidates, exact
// preconditions, exclusive renames, full syncs); SQLite commits one transaction of three rows
// into a database in WAL mode with synchronous=FULL. Both work in the same temporary folder, so
// they share one file system. The program prints both medians and their ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "store/FileStore.h"

namespace {

namespace FileStore = dudodozo::FileStore;
namespace stdfs = std::filesystem;

struct Payload {
    std::string name;
    std::size_t size;
};
const Payload kFiles[] = {
    {"deck.html", 60 * 1024}, {"deck-presented.html", 30 * 1024}, {"deck-handout.html", 10 * 1024}};

std::string contents(std::size_t size, std::uint64_t round) {
    std::string text(size, ' ');
    const std::string stamp = "<!-- round " + std::to_string(round) + " -->";
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + round) % 26);
    std::copy(stamp.begin(), stamp.end(), text.begin());
    return text;
}

stdfs::path scratch(const char* name) {
    stdfs::path base =
        stdfs::temp_directory_path() / ("corvantis-bench-" + std::to_string(::getpid()));
    stdfs::path dir = base / name;
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    return dir;
}

void BM_StoreMutate(benchmark::State& state) {
    const stdfs::path deck = scratch("deck");
    std::uint64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::map<std::string, FileStore::FileMutation> mutations;
        std::map<std::string, FileStore::WritePrecondition> preconditions;
        for (const Payload& file : kFiles) {
            mutations[file.name] = FileStore::FileMutation::write(
                dudodozo::platform::toBytes(contents(file.size, round)));
            auto precondition =
                FileStore::captureWritePrecondition(deck.string(), file.name, std::nullopt, false);
            if (precondition) preconditions[file.name] = *precondition;
        }
        ++round;
        state.ResumeTiming();
        auto outcome = FileStore::mutate({.deckPath = deck.string(),
                                          .mutations = mutations,
                                          .message = "bench",
                                          .commit = false,
                                          .preconditions = preconditions});
        if (outcome.error) state.SkipWithError(outcome.error->c_str());
    }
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
        for (const Payload& file : kFiles)
            bodies.push_back(contents(file.size, round));
        ++round;
        state.ResumeTiming();
        check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db, state);
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            sqlite3_bind_text(put, 1, kFiles[i].name.c_str(), -1, SQLITE_STATIC);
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

BENCHMARK(BM_StoreMutate)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SqliteCommit)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// Collects the medians as they are reported, to print their ratio at the end.
class MedianReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.aggregate_name == "median")
                medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto store = medians_.find("BM_StoreMutate");
        auto sqlite = medians_.find("BM_SqliteCommit");
        if (store == medians_.end() || sqlite == medians_.end() || sqlite->second <= 0) return;
        std::printf(
            "\nmedian store mutate: %.3f ms\nmedian sqlite commit: %.3f ms\n"
            "store / sqlite: %.2f\n",
            store->second, sqlite->second, store->second / sqlite->second);
    }

  private:
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    stdfs::remove_all(stdfs::temp_directory_path() /
                      ("corvantis-bench-" + std::to_string(::getpid())));
    return 0;
}
