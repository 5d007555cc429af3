// The end-to-end page write ("edit" of one slide in a 100-slide deck, source about 300 KB)
// through the coordinator engine, with git check-in off and on, beside the bare store mutate of
// the same four files (source, presented deck, notes and notes script) in the same run.
//
// The engine's write is: admission (runtime-sync lock, publication fence, runtime load and ABI
// check, language table, recovery check, exact file reads), evaluation in JavaScriptCore,
// derivation of the presented deck and notes, the durable record, two certified store
// transactions, the proofs, live history and the receipt. The store's mutate is one journaled
// transaction of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "coordinator/fenced/CoordinatorEngine.h"
#include "platform/Process.h"
#include "store/FileStore.h"
#include "store/source/CoordinatorNativeFingerprint.h"

namespace {

using namespace dudodozo;
namespace stdfs = std::filesystem;
using platform::Json;

constexpr int kSlides = 100;
constexpr int kEdited = 50;

stdfs::path base() {
    static const stdfs::path path = stdfs::temp_directory_path() /
                                    ("corvantis-bench-coordinator-" + std::to_string(::getpid()));
    return path;
}

void writeFile(const stdfs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// One slide of about 3 KB.
std::string slide(int n, const std::string& heading) {
    std::string body;
    for (int p = 0; p < 28; ++p) {
        body += "<p>Paragraph " + std::to_string(p) + " of slide " + std::to_string(n) +
                ": the quick brown fox jumps over the lazy dog, again and again and again.</p>\n";
    }
    return "<section class=\"slide\" data-id=\"s" + std::to_string(n) + "\"><h1>" + heading +
           "</h1>\n" + body + "<div class=\"foot\">Talk <span>" + std::to_string(n) +
           "</span></div></section>";
}

void git(const stdfs::path& folder, std::vector<std::string> words) {
    platform::ProcessOptions options;
    options.arguments = {"/usr/bin/git", "-c", "user.name=Bench", "-c", "user.email=b@example.com"};
    options.arguments.insert(options.arguments.end(), words.begin(), words.end());
    options.workingDirectory = folder.string();
    (void)platform::Process::run(options);
}

stdfs::path makeDeck(const std::string& name, bool withGit) {
    const stdfs::path deck = base() / name;
    stdfs::remove_all(deck);
    stdfs::create_directories(deck);
    std::string html = "<!doctype html>\n<html><head><title>Bench</title></head><body>\n";
    std::string notes = "# Presenter notes (EN)\n\n";
    for (int n = 1; n <= kSlides; ++n) {
        html += "  " + slide(n, "Slide " + std::to_string(n)) + "\n";
        notes += "### Slide " + std::to_string(n) + "\n<!-- id: s" + std::to_string(n) +
                 " -->\nSay something about slide " + std::to_string(n) + ".\n\n";
    }
    writeFile(deck / "deck.html", html + "</body></html>\n");
    writeFile(deck / "presenter-notes-EN.md", notes);
    writeFile(deck / "deck-langs.json",
              R"({"en": {"label": "English", "file": "presenter-notes-EN.md", "fields": []}})");
    stdfs::copy_file(stdfs::path(CORVANTIS_SOURCE_DIR) / "toolkit/template/deck-runtime.js",
                     deck / "deck-runtime.js");
    if (withGit) {
        git(deck, {"init", "-q", "-b", "main"});
        git(deck, {"add", "-A"});
        git(deck, {"commit", "-q", "-m", "start"});
    }
    return deck;
}

void environment() {
    static bool done = false;
    if (done) return;
    done = true;
    stdfs::create_directories(base());
    writeFile(base() / "gitconfig", "");
    ::setenv("GIT_CONFIG_GLOBAL", (base() / "gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("DUDODOZO_PROFILE_STATE_ROOT", (base() / "profile").c_str(), 1);
    ::setenv("DUDODOZO_SYNC_STATE_ROOT", (base() / "sync").c_str(), 1);
}

void BM_EngineEdit(benchmark::State& state) {
    environment();
    const bool withGit = state.range(0) != 0;
    const stdfs::path deck = makeDeck(withGit ? "engine-git" : "engine", withGit);
    CoordinatorCore::Engine engine({.kitRoot = [] { return std::string(); },
                                    .store = nullptr,
                                    .log = [](const std::string&) {}});
    std::string current = slide(kEdited, "Slide " + std::to_string(kEdited));
    std::uint64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string next = slide(kEdited, "Round " + std::to_string(++round));
        const std::string body =
            *platform::writeJson(Json{{"id", "s" + std::to_string(kEdited)},
                                      {"html", next},
                                      {"token", CoordinatorNativeFingerprint::token(current)}});
        state.ResumeTiming();
        auto response = engine.write({.deckPath = deck.string(),
                                      .rawOperation = "edit",
                                      .bodyJSON = body,
                                      .client = "bench",
                                      .claimedSlug = "bench",
                                      .loadedSlug = std::string("bench")});
        if (response.status != 200 ||
            response.body.value("history", "") == std::string(withGit ? "disabled" : "recorded")) {
            state.SkipWithError(response.json().c_str());
            break;
        }
        current = next;
    }
    state.counters["source_KB"] =
        static_cast<double>(stdfs::file_size(deck / "deck.html")) / 1024.0;
}

void BM_StoreMutate(benchmark::State& state) {
    environment();
    const stdfs::path deck = makeDeck("store", false);
    // The four files the engine's edit lands, with contents of their sizes.
    std::map<std::string, std::string> files = {
        {"deck.html", readFile(deck / "deck.html")},
        {"deck-presented.html", readFile(deck / "deck.html")},
        {"presenter-notes-EN.md", readFile(deck / "presenter-notes-EN.md")},
        {"notes-en.js", std::string(12 * 1024, 'n')}};
    std::uint64_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string stamp = "<!-- round " + std::to_string(++round) + " -->";
        std::map<std::string, FileStore::FileMutation> mutations;
        std::map<std::string, FileStore::WritePrecondition> preconditions;
        for (const auto& [name, text] : files) {
            mutations[name] = FileStore::FileMutation::write(platform::toBytes(text + stamp));
            if (auto precondition =
                    FileStore::captureWritePrecondition(deck.string(), name, std::nullopt, false)) {
                preconditions[name] = *precondition;
            }
        }
        state.ResumeTiming();
        auto outcome = FileStore::mutate({.deckPath = deck.string(),
                                          .mutations = std::move(mutations),
                                          .message = "bench",
                                          .commit = false,
                                          .preconditions = std::move(preconditions)});
        if (outcome.error) {
            state.SkipWithError(outcome.error->c_str());
            break;
        }
    }
}

BENCHMARK(BM_StoreMutate)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EngineEdit)
    ->ArgName("git")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    stdfs::remove_all(base(), ignored);
    return 0;
}
