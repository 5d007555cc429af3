// A refresh's two records in the deck's own Git history: before the runtime files are replaced
// (the rollback endpoints) and after (the forward endpoints), each a commit of exactly the
// refresh's runtime paths, made only when HEAD does not already hold them. Git trouble never fails
// a refresh; it only leaves the outcome "disabled".
#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>

#include "deckservice/refresh/NativeRuntimePublisherInternal.h"
#include "deckservice/refresh/RuntimeRules.h"
#include "platform/Bytes.h"
#include "platform/Crypto.h"
#include "platform/HexText.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "store/git/DudodozoGitIsolation.h"
#include "store/git/DudodozoHistoryMode.h"

namespace dudodozo::NativeRuntimePublisher {
namespace {

using platform::Bytes;

constexpr double kCoolDownSeconds = 30;
constexpr std::size_t kBatchEndpointLimit = 60;
constexpr std::size_t kBatchPathBytesLimit = 32768;
constexpr std::uint64_t kBlobBudget = 16 * platform::kMiB;
constexpr std::uint64_t kBlobAllowance = 128;

constexpr const char* kRootChanged = "selected deck root changed during native runtime refresh";

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimmed(std::string_view text) {
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && isSpace(text[start]))
        ++start;
    while (end > start && isSpace(text[end - 1]))
        --end;
    return std::string(text.substr(start, end - start));
}

std::string withoutLineBreaks(std::string_view text) {
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && (text[start] == '\n' || text[start] == '\r'))
        ++start;
    while (end > start && (text[end - 1] == '\n' || text[end - 1] == '\r'))
        --end;
    return std::string(text.substr(start, end - start));
}

// The UTF-8 text of output with surrounding white space removed; none when it is not UTF-8.
std::optional<std::string> textOf(const Bytes& output) {
    std::string text = platform::toString(output);
    if (!platform::Text::isValidUtf8(text)) return std::nullopt;
    return trimmed(text);
}

std::vector<std::string> splitAtNul(const Bytes& output) {
    std::vector<std::string> pieces;
    std::string current;
    for (auto byte : output) {
        if (byte == 0) {
            if (!current.empty()) pieces.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(static_cast<char>(byte));
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

Refreshed<> sameDeck(const OpenRoot& deck) {
    auto again = openCanonicalRoot(deck.identity.path, "selected deck");
    if (!again) return std::unexpected(again.error());
    if (again->identity != deck.identity) return refreshFailure(kRootChanged);
    return {};
}

// The deck's own Git settings are judged before any command that reads them runs.
Refreshed<> admit(const OpenRoot& deck, const std::vector<std::string>& arguments,
                  GitDeadline deadline) {
    if (!DudodozoGitIsolation::readsDeckConfig(arguments)) return {};
    std::optional<RefreshFailure> held;
    DudodozoGitIsolation::Listing runGit =
        [&](const std::vector<std::string>& words,
            std::size_t) -> std::optional<std::pair<std::int32_t, Bytes>> {
        auto result = spawnGit(words, deck, deadline, std::nullopt);
        if (!result) {
            if (!held) held = result.error();
            return std::nullopt;
        }
        return std::pair{result->status, std::move(result->out)};
    };
    auto verdict = DudodozoGitIsolation::deckConfigVerdict(
        deck.identity.path, DudodozoGitIsolation::kNoDirectory, runGit);
    if (held) return std::unexpected(*held);
    switch (verdict.kind) {
        case DudodozoGitIsolation::DeckConfigVerdict::Kind::unreadable:
            return refreshFailure("the deck's Git settings could not be read");
        case DudodozoGitIsolation::DeckConfigVerdict::Kind::refused:
            return refreshFailure("corvantis runs no Git in this deck");
        case DudodozoGitIsolation::DeckConfigVerdict::Kind::admitted:
            break;
    }
    return {};
}

Refreshed<GitResult> run(const OpenRoot& deck, const std::vector<std::string>& arguments,
                         GitDeadline deadline, const std::optional<Bytes>& input = std::nullopt) {
    if (auto admitted = admit(deck, arguments, deadline); !admitted)
        return std::unexpected(admitted.error());
    return spawnGit(arguments, deck, deadline, input);
}

std::string expectedTreeMode(const Endpoint& endpoint) {
    return endpoint.mode && (*endpoint.mode & 0111) != 0 ? "100755" : "100644";
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t space = text.find(' ', start);
        if (space == std::string_view::npos) space = text.size();
        if (space > start) out.emplace_back(text.substr(start, space - start));
        start = space + 1;
    }
    return out;
}

std::optional<std::uint64_t> decimal(const std::string& text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

bool tracked(const OpenRoot& deck, const std::string& path, GitDeadline deadline) {
    auto result = run(deck, {"ls-files", "--error-unmatch", "--", path}, deadline);
    return result && result->status == 0;
}

// The Git part of a record: "git" when HEAD holds the endpoints afterwards, else "disabled".
// Every failure inside only leaves the outcome "disabled".
std::string_view recordInGit(const OpenRoot& deck, const Journal& journal,
                             const std::vector<Endpoint>& endpoints, std::string_view intent) {
    if (journal.history == History::disabled || DudodozoHistoryMode::undoOnly())
        return History::disabled;
    auto dotGit = platform::fs::statAt(AT_FDCWD, deck.identity.path + "/.git");
    if (!dotGit || !(dotGit->isDirectory() || dotGit->isRegular())) return History::disabled;
    const GitDeadline deadline = platform::Clock::monotonicNow() + std::chrono::seconds(30);

    auto version = run(deck, {"--version"}, deadline);
    if (!version || version->status != 0) return History::disabled;
    auto top = run(deck, {"rev-parse", "--show-toplevel"}, deadline);
    if (!top || top->status != 0) return History::disabled;
    auto topText = textOf(top->out);
    if (!topText || *topText != deck.identity.path) return History::disabled;

    const std::set<std::string> exact(journal.exactPaths.begin(), journal.exactPaths.end());
    auto before = gitIndex(deck, deadline);
    if (!before) return History::disabled;
    auto snapshot = gitIndexSnapshot(deck, deadline);
    if (!snapshot) return History::disabled;

    std::vector<std::string> commitPaths;
    for (const auto& e : endpoints)
        if (e.exists || tracked(deck, e.path, deadline)) commitPaths.push_back(e.path);
    if (commitPaths.empty()) return History::disabled;

    auto already = gitTreeMatches(deck, endpoints, deadline);
    if (!already) return History::disabled;
    if (!*already) {
        auto committed = [&]() -> Refreshed<> {
            std::vector<std::string> untracked;
            for (const auto& e : endpoints)
                if (e.exists && !tracked(deck, e.path, deadline)) untracked.push_back(e.path);
            if (!untracked.empty()) {
                std::vector<std::string> add{"add", "--intent-to-add", "--"};
                add.insert(add.end(), untracked.begin(), untracked.end());
                auto added = run(deck, add, deadline);
                if (!added) return std::unexpected(added.error());
                if (added->status != 0)
                    return refreshFailure(
                        gitDiagnostic(*added, "cannot prepare exact runtime paths"));
            }
            std::vector<std::string> commit{
                "commit",
                "--only",
                "-q",
                "-m",
                "dudodozo: runtime " + std::string(intent) + " " + journal.transaction,
                "--"};
            commit.insert(commit.end(), commitPaths.begin(), commitPaths.end());
            auto made = run(deck, commit, deadline);
            if (!made) return std::unexpected(made.error());
            if (made->status != 0)
                return refreshFailure(gitDiagnostic(*made, "runtime exact Git commit failed"));
            return {};
        }();
        if (!committed) {
            // The index goes back to its exact bytes, so nothing staged before is lost.
            (void)durableWrite(snapshot->path, snapshot->bytes, snapshot->permissions);
            return History::disabled;
        }
    }

    auto after = gitIndex(deck, deadline);
    if (!after) return History::disabled;
    auto outside = [&](const std::map<std::string, std::vector<std::string>>& index) {
        std::map<std::string, std::vector<std::string>> out;
        for (const auto& [path, heads] : index)
            if (!exact.contains(path)) out[path] = heads;
        return out;
    };
    if (outside(*before) != outside(*after)) return History::disabled;
    auto holds = gitTreeMatches(deck, endpoints, deadline);
    return holds && *holds ? History::git : History::disabled;
}

}  // namespace

bool isGitObjectID(std::string_view text) {
    return (text.size() == 40 || text.size() == 64) && platform::isHexText(text, text.size());
}

std::string gitDiagnostic(const GitResult& result, const std::string& fallback) {
    auto text = textOf(result.err);
    return text && !text->empty() ? *text : fallback;
}

Refreshed<GitResult> spawnGit(const std::vector<std::string>& arguments, const OpenRoot& deck,
                              GitDeadline deadline, const std::optional<Bytes>& input) {
    if (auto same = sameDeck(deck); !same) return std::unexpected(same.error());
    if (DudodozoHistoryMode::undoOnly()) return GitResult{};
    auto git = DeckGitExecutable::promptFree();
    if (!git) return GitResult{};
    const std::string& path = deck.identity.path;
    if (platform::Clock::monotonicNow() >= deadline || DudodozoGitIsolation::coolingDown(path))
        return refreshFailure("runtime Git history ran out of time");
    std::vector<std::string> argv{*git};
    const auto& configuration = DudodozoGitIsolation::configuration();
    argv.insert(argv.end(), configuration.begin(), configuration.end());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto collected =
        DudodozoGitIsolation::spawn(argv, path, input, true, kGitOutputLimit, deadline);
    if (!collected) return GitResult{};
    if (collected->timedOut) {
        DudodozoGitIsolation::noteTimedOut(path, kCoolDownSeconds);
        return refreshFailure("runtime Git history ran out of time");
    }
    if (collected->overflowed) return refreshFailure("runtime Git output exceeded its bound");
    if (!collected->complete || !collected->waitStatus)
        return refreshFailure("runtime Git output did not close");
    if (auto same = sameDeck(deck); !same) return std::unexpected(same.error());
    const int raw = *collected->waitStatus;
    GitResult result;
    result.status = WIFSIGNALED(raw) ? WTERMSIG(raw) : WEXITSTATUS(raw);
    if (collected->outputs.size() > 0) result.out = std::move(collected->outputs[0]);
    if (collected->outputs.size() > 1) result.err = std::move(collected->outputs[1]);
    return result;
}

Refreshed<std::map<std::string, std::vector<std::string>>> gitIndex(const OpenRoot& deck,
                                                                    GitDeadline deadline) {
    auto listed = run(deck, {"ls-files", "--stage", "-z"}, deadline);
    if (!listed) return std::unexpected(listed.error());
    if (listed->status != 0)
        return refreshFailure(gitDiagnostic(*listed, "cannot inspect Git index"));
    std::map<std::string, std::vector<std::string>> index;
    for (const auto& piece : splitAtNul(listed->out)) {
        std::size_t tab = piece.find('\t');
        if (tab == std::string::npos)
            return refreshFailure("runtime Git index contains an invalid path");
        std::string head = piece.substr(0, tab);
        std::string path = piece.substr(tab + 1);
        if (!platform::Text::isValidUtf8(head) || !platform::Text::isValidUtf8(path))
            return refreshFailure("runtime Git index contains an invalid path");
        index[path].push_back(head);
    }
    return index;
}

Refreshed<GitIndexSnapshot> gitIndexSnapshot(const OpenRoot& deck, GitDeadline deadline) {
    auto located = run(deck, {"rev-parse", "--git-path", "index"}, deadline);
    if (!located) return std::unexpected(located.error());
    auto text = located->status == 0 ? textOf(located->out) : std::nullopt;
    if (!text || text->empty()) return refreshFailure("cannot locate Git index");
    std::string path = text->front() == '/' ? *text : deck.identity.path + "/" + *text;
    path = platform::paths::standardize(path);
    auto status = platform::fs::statAt(AT_FDCWD, path);
    if (!status || !status->isRegular()) return refreshFailure("cannot snapshot Git index");
    auto bytes = platform::fs::readFile(path);
    if (!bytes) return refreshFailure("cannot snapshot Git index");
    return GitIndexSnapshot{path, std::move(*bytes), static_cast<int>(status->mode & 0777)};
}

Refreshed<bool> gitTreeMatches(const OpenRoot& deck, const std::vector<Endpoint>& endpoints,
                               GitDeadline deadline) {
    auto head = run(deck, {"rev-parse", "--verify", "HEAD"}, deadline);
    if (!head) return std::unexpected(head.error());
    if (head->status != 0) return false;
    const std::string commit = withoutLineBreaks(platform::toString(head->out));
    if (!isGitObjectID(commit)) return refreshFailure("runtime Git HEAD is invalid");
    auto batch = gitTreeMatchesBatch(deck, endpoints, commit, deadline);
    if (!batch) return std::unexpected(batch.error());
    bool answer = *batch == TreeAnswer::yes;
    if (*batch == TreeAnswer::undecided) {
        auto individually = gitTreeMatchesIndividually(deck, endpoints, commit, deadline);
        if (!individually) return individually;
        answer = *individually;
    }
    auto again = run(deck, {"rev-parse", "--verify", "HEAD"}, deadline);
    if (!again) return std::unexpected(again.error());
    if (again->status != 0 || again->out != head->out)
        return refreshFailure("runtime Git HEAD changed while checking its endpoint");
    return answer;
}

Refreshed<TreeAnswer> gitTreeMatchesBatch(const OpenRoot& deck,
                                          const std::vector<Endpoint>& endpoints,
                                          const std::string& commit, GitDeadline deadline) {
    std::size_t pathBytes = 0;
    for (const auto& e : endpoints)
        pathBytes += e.path.size() + 1;
    if (endpoints.size() > kBatchEndpointLimit || pathBytes > kBatchPathBytesLimit)
        return TreeAnswer::undecided;
    std::vector<std::string> listing{"--literal-pathspecs", "ls-tree", "-r", "-t", "-z", "-l",
                                     "--full-tree",         commit,    "--"};
    for (const auto& e : endpoints)
        listing.push_back(e.path);
    auto listed = run(deck, listing, deadline);
    if (!listed) return std::unexpected(listed.error());
    if (listed->status != 0) return TreeAnswer::undecided;
    if (!listed->out.empty() && listed->out.back() != 0) return TreeAnswer::no;
    std::set<std::string> wanted;
    for (const auto& e : endpoints)
        wanted.insert(e.path);
    std::map<std::string, std::string> entries;
    for (const auto& piece : splitAtNul(listed->out)) {
        std::size_t tab = piece.find('\t');
        if (tab == std::string::npos) return TreeAnswer::no;
        std::string path = piece.substr(tab + 1);
        if (!wanted.contains(path)) continue;
        if (!entries.emplace(path, piece.substr(0, tab)).second) return TreeAnswer::no;
    }

    struct Blob {
        std::string id;
        std::uint64_t size;
        std::string sha256;
    };
    std::vector<Blob> blobs;
    std::uint64_t budget = kBlobBudget;
    for (const auto& e : endpoints) {
        auto entry = entries.find(e.path);
        if (!e.exists) {
            if (entry != entries.end()) return TreeAnswer::no;
            continue;
        }
        if (entry == entries.end() || !platform::Text::isValidUtf8(entry->second) || !e.sha256)
            return TreeAnswer::no;
        auto fields = words(entry->second);
        if (fields.size() != 4 || fields[0] != expectedTreeMode(e) || fields[1] != "blob" ||
            !isGitObjectID(fields[2]))
            return TreeAnswer::no;
        auto size = decimal(fields[3]);
        if (!size) return TreeAnswer::no;
        if (budget < kBlobAllowance || *size > budget - kBlobAllowance)
            return TreeAnswer::undecided;
        budget -= *size + kBlobAllowance;
        blobs.push_back({fields[2], *size, *e.sha256});
    }
    if (blobs.empty()) return TreeAnswer::yes;

    Bytes request;
    for (const auto& blob : blobs) {
        auto line = platform::toBytes(blob.id + "\n");
        request.insert(request.end(), line.begin(), line.end());
    }
    auto contents = run(deck, {"cat-file", "--batch"}, deadline, request);
    if (!contents) return std::unexpected(contents.error());
    if (contents->status != 0) return TreeAnswer::undecided;
    const Bytes& out = contents->out;
    std::size_t at = 0;
    for (const auto& blob : blobs) {
        const std::string header = blob.id + " blob " + std::to_string(blob.size) + "\n";
        if (out.size() - at < header.size() ||
            !std::equal(header.begin(), header.end(), out.begin() + static_cast<long>(at)))
            return TreeAnswer::no;
        at += header.size();
        if (out.size() - at < blob.size + 1) return TreeAnswer::no;
        platform::ByteView content(out.data() + at, blob.size);
        if (platform::sha256Hex(content) != blob.sha256) return TreeAnswer::no;
        at += blob.size;
        if (out[at] != '\n') return TreeAnswer::no;
        ++at;
    }
    return at == out.size() ? TreeAnswer::yes : TreeAnswer::no;
}

Refreshed<bool> gitTreeMatchesIndividually(const OpenRoot& deck,
                                           const std::vector<Endpoint>& endpoints,
                                           const std::string& commit, GitDeadline deadline) {
    for (const auto& e : endpoints) {
        auto shown = run(deck, {"show", commit + ":" + e.path}, deadline);
        if (!shown) return std::unexpected(shown.error());
        if (!e.exists) {
            if (shown->status == 0) return false;
            continue;
        }
        if (shown->status != 0 || !e.sha256 || platform::sha256Hex(shown->out) != *e.sha256)
            return false;
        auto entry = run(deck, {"--literal-pathspecs", "ls-tree", commit, "--", e.path}, deadline);
        if (!entry) return std::unexpected(entry.error());
        if (entry->status != 0) return false;
        std::string text = platform::toString(entry->out);
        if (!platform::Text::isValidUtf8(text) || !text.starts_with(expectedTreeMode(e) + " "))
            return false;
    }
    return true;
}

Refreshed<Journal> recordHistory(const std::string& control, const OpenRoot& deck, Journal journal,
                                 const std::vector<Endpoint>& endpoints, std::string_view intent) {
    if (intent == "pre") {
        if (journal.phase != Phase::prepared)
            return refreshFailure("runtime prehistory is out of order");
    } else if (intent == "post") {
        if (journal.phase != Phase::landed && journal.phase != Phase::posthistory)
            return refreshFailure("runtime posthistory is out of order");
        // Written before any Git runs: after a crash in the Git part, the record simply runs again.
        journal.phase = Phase::posthistory;
        if (auto written = writeJournal(journal, control); !written)
            return std::unexpected(written.error());
    } else {
        return refreshFailure("runtime history intent is invalid");
    }
    auto matches = endpointsMatch(deck.fd(), endpoints);
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) return refreshFailure("runtime history endpoint changed before recording");

    const std::string_view outcome = recordInGit(deck, journal, endpoints, intent);

    if (auto same = sameDeck(deck); !same) return std::unexpected(same.error());
    journal.phase = intent == "pre" ? Phase::prehistory : Phase::posthistory;
    journal.history = outcome;
    if (auto written = writeJournal(journal, control); !written)
        return std::unexpected(written.error());
    return journal;
}

}  // namespace dudodozo::NativeRuntimePublisher
