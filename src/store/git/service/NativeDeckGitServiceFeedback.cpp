// NativeDeckGitService: copies of the deck's private feedback files kept in the deck's own git,
// as a chain of commits under a private ref, written with git's plumbing and a private index so
// that the deck's working tree, index, branches and HEAD are never touched.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "platform/Crypto.h"
#include "platform/Environment.h"
#include "platform/Fs.h"
#include "platform/FsInspect.h"
#include "platform/Paths.h"
#include "platform/Regex.h"
#include "platform/Text.h"
#include "store/git/DeckGitPathPolicy.h"
#include "store/git/DudodozoHistoryMode.h"
#include "store/git/service/NativeDeckGitServiceInternal.h"

namespace dudodozo {

using namespace gitservice;
using Service = NativeDeckGitService;
using Environment = DudodozoGitIsolation::Environment;

namespace {

constexpr std::size_t kLooseRefLimit = 1024;
constexpr std::size_t kPackedRefsLimit = 33'554'432;
constexpr std::size_t kCopyFilesLimit = 4096;
constexpr std::size_t kCopyBytesLimit = 134'217'728;
constexpr int kMoveAttempts = 3;
constexpr const char* kSetAsideMessage = "Restore Demo Slideshow set the feedback copies aside";

Failure undoOnlyFailure() {
    return Failure::gitUnavailable(std::string(DudodozoHistoryMode::refusalDetail));
}

// The words of one command of the copies: no optional locks, the copies' own settings, then it.
std::vector<std::string> copyWords(std::vector<std::string> command) {
    std::vector<std::string> words = {"--no-optional-locks"};
    const auto& isolation = Service::feedbackBackupIsolation();
    words.insert(words.end(), isolation.begin(), isolation.end());
    words.insert(words.end(), command.begin(), command.end());
    return words;
}

std::vector<std::string> nulPieces(platform::ByteView bytes) {
    std::vector<std::string> pieces;
    std::string current;
    for (auto byte : bytes) {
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

std::optional<std::string> fullObjectName(platform::ByteView output) {
    auto text = utf8Text(output);
    if (!text) return std::nullopt;
    std::string name = trimmedLines(*text);
    if (!NativeDeckHistorySnapshot::validCommit(name)) return std::nullopt;
    return name;
}

// The whole bytes of a regular file inside an open folder, at most limit bytes.
enum class BoundedRead { missing, unreadable, read };
BoundedRead boundedRead(int folder, const std::string& name, std::size_t limit,
                        platform::Bytes& bytes) {
    auto file = platform::fs::openAt(folder, name, O_RDONLY | O_NONBLOCK);
    if (!file) return file.error().code == ENOENT ? BoundedRead::missing : BoundedRead::unreadable;
    auto status = platform::fs::fstat(file->get());
    if (!status || !status->isRegular() || status->size < 0 ||
        static_cast<std::size_t>(status->size) > limit) {
        return BoundedRead::unreadable;
    }
    const auto size = static_cast<std::size_t>(status->size);
    auto content = platform::fs::readAll(file->get(), size);
    if (!content || content->size() != size) return BoundedRead::unreadable;
    bytes = std::move(*content);
    return BoundedRead::read;
}

Service::FeedbackRefOnDisk packedRef(int gitFolder) {
    using Ref = Service::FeedbackRefOnDisk;
    platform::Bytes bytes;
    switch (boundedRead(gitFolder, "packed-refs", kPackedRefsLimit, bytes)) {
        case BoundedRead::missing:
            return {Ref::Kind::absent, {}};
        case BoundedRead::unreadable:
            return {Ref::Kind::unreadable, {}};
        case BoundedRead::read:
            break;
    }
    auto text = utf8Text(bytes);
    if (!text) return {Ref::Kind::unreadable, {}};
    for (const auto& line : split(*text, '\n')) {
        if (line.starts_with('#') || line.starts_with('^')) continue;
        auto space = line.find(' ');
        if (space == std::string::npos) continue;
        if (line.substr(space + 1) != Service::feedbackBackupRef) continue;
        std::string name = line.substr(0, space);
        if (!NativeDeckHistorySnapshot::validCommit(name)) return {Ref::Kind::unreadable, {}};
        return {Ref::Kind::commit, name};
    }
    return {Ref::Kind::absent, {}};
}

// A private staging folder, removed however the recording ends.
class StagingFolder {
  public:
    explicit StagingFolder(std::string path) : path_(std::move(path)) {}
    ~StagingFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace

const std::vector<std::string>& Service::feedbackBackupIsolation() {
    static const std::vector<std::string> words = {
        "-c", "core.hooksPath=/dev/null",
        "-c", "core.fsmonitor=false",
        "-c", "commit.gpgsign=false",
        "-c", "user.name=corvantis",
        "-c", "user.email=" + std::string(DudodozoGitIsolation::committerEmail),
    };
    return words;
}

DudodozoGitIsolation::Environment Service::feedbackBackupEnvironment() {
    // The isolation environment: besides dropping GIT_ variables other than the settings files,
    // it keeps git from asking for credentials on a terminal.
    return DudodozoGitIsolation::environment(platform::processEnvironment());
}

bool Service::feedbackCopiesCanExist(const std::string& deckRoot) {
    if (!DeckGitExecutable::promptFree()) return false;
    auto entry = platform::fs::statAt(AT_FDCWD, deckRoot + "/.git");
    return entry && entry->isDirectory() && entry->owner == platform::fs::effectiveUserId();
}

std::optional<DudodozoGitIsolation::Refusal> Service::configRefusal(const Failure& failure) {
    if (failure.kind != Failure::Kind::configRefused) return std::nullopt;
    return failure.refusal;
}

Service::FeedbackRefOnDisk Service::feedbackBackupRefOnDisk(const std::string& deckRoot) {
    using Ref = FeedbackRefOnDisk;
    auto entry = platform::fs::statAt(AT_FDCWD, deckRoot + "/.git");
    if (!entry || !entry->isDirectory() || entry->owner != platform::fs::effectiveUserId()) {
        return {Ref::Kind::absent, {}};
    }
    auto git = platform::fs::open(deckRoot + "/.git", O_RDONLY | O_DIRECTORY);
    if (!git) return {Ref::Kind::unreadable, {}};
    auto reftable = platform::fs::statAt(git->get(), "reftable");
    if (reftable || reftable.error().code != ENOENT) return {Ref::Kind::unreadable, {}};

    auto refs = platform::fs::openAt(git->get(), "refs", O_RDONLY | O_DIRECTORY);
    if (!refs) {
        if (refs.error().code == ENOENT) return packedRef(git->get());
        return {Ref::Kind::unreadable, {}};
    }
    auto ours = platform::fs::openAt(refs->get(), "dudodozo", O_RDONLY | O_DIRECTORY);
    if (!ours) {
        if (ours.error().code == ENOENT) return packedRef(git->get());
        return {Ref::Kind::unreadable, {}};
    }
    platform::Bytes bytes;
    switch (boundedRead(ours->get(), "feedback", kLooseRefLimit, bytes)) {
        case BoundedRead::missing:
            return packedRef(git->get());
        case BoundedRead::unreadable:
            return {Ref::Kind::unreadable, {}};
        case BoundedRead::read:
            break;
    }
    auto name = fullObjectName(bytes);
    if (!name) return {Ref::Kind::unreadable, {}};
    return {Ref::Kind::commit, *name};
}

namespace gitservice {

// The own repository check: a usable git, a .git folder of the deck's own, whose top level is
// exactly the deck.
Service::Result<> ownRepository(const Service& service, const Service::RootIdentity& root,
                                const Environment& environment) {
    if (!DeckGitExecutable::promptFree())
        return fail(Failure::gitUnavailable("Git is not installed"));
    if (!Service::feedbackCopiesCanExist(service.canonicalRoot())) {
        return fail(Failure::gitFailed("the deck has no Git repository of its own"));
    }
    auto top = service.guardedGit(copyWords({"rev-parse", "--show-toplevel"}), root, environment);
    if (!top) return fail(top.error());
    if (!top->succeeded() ||
        platform::toString(top->standardOutput) != service.canonicalRoot() + "\n") {
        return fail(Failure::of(Failure::Kind::rootChanged));
    }
    return {};
}

// The newest copy, after the own repository check.
Service::Result<std::optional<std::string>> newestCopy(const Service& service,
                                                       const Service::RootIdentity& root,
                                                       const Environment& environment) {
    auto run =
        service.guardedGit(copyWords({"rev-parse", "--verify", "--quiet",
                                      std::string(Service::feedbackBackupRef) + "^{commit}"}),
                           root, environment);
    if (!run) return fail(run.error());
    if (!run->succeeded()) return std::optional<std::string>();
    auto name = fullObjectName(run->standardOutput);
    if (!name)
        return fail(Failure::invalidOutput("the feedback backup ref is not an exact commit"));
    return std::optional<std::string>(*name);
}

}  // namespace gitservice

Service::Result<std::optional<std::string>> Service::latestFeedbackBackup() const {
    if (DudodozoHistoryMode::undoOnly()) return fail(undoOnlyFailure());
    auto root = captureRoot();
    if (!root) return fail(root.error());
    const auto environment = feedbackBackupEnvironment();
    if (auto own = ownRepository(*this, *root, environment); !own) return fail(own.error());
    return newestCopy(*this, *root, environment);
}

Service::Result<Service::FeedbackBackupResult> Service::recordFeedbackBackup(
    const std::map<std::string, platform::Bytes>& files, const std::string& message) const {
    if (DudodozoHistoryMode::undoOnly()) return fail(undoOnlyFailure());
    const bool onlyFeedback =
        !files.empty() && std::all_of(files.begin(), files.end(), [](const auto& file) {
            return DeckGitPathPolicy::isPrivateFeedbackPath(file.first);
        });
    if (!onlyFeedback) {
        return fail(Failure::unsafeTree("only corvantis's feedback files can be backed up"));
    }
    auto root = captureRoot();
    if (!root) return fail(root.error());
    auto environment = feedbackBackupEnvironment();
    if (auto own = ownRepository(*this, *root, environment); !own) return fail(own.error());

    auto id = newTransactionID();
    if (!id) return fail(id.error());
    const std::string folder = platform::paths::temporary() + "/dudodozo-feedback-backup-" + *id;
    if (::mkdir(folder.c_str(), 0700) != 0) {
        return fail(Failure::other(platform::Error::fromErrno("mkdir " + folder).message));
    }
    StagingFolder staging(folder);

    std::vector<std::string> staged;
    std::size_t n = 0;
    for (const auto& [path, bytes] : files) {
        const std::string file = folder + "/" + std::to_string(n++);
        auto created = platform::fs::open(file, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!created || !platform::fs::writeAll(created->get(), bytes)) {
            return fail(Failure::gitFailed("the feedback backup could not be staged"));
        }
        staged.push_back(file);
    }

    std::vector<std::string> hash = {"hash-object", "-w", "--no-filters", "--"};
    hash.insert(hash.end(), staged.begin(), staged.end());
    auto hashed = guardedGit(copyWords(hash), *root, environment);
    if (!hashed) return fail(hashed.error());
    auto hashedText = utf8Text(hashed->standardOutput);
    if (!hashed->succeeded() || !hashedText) {
        return fail(Failure::gitFailed("the feedback backup could not store its files"));
    }
    const auto objects = split(trimmedLines(*hashedText), '\n');
    if (objects.size() != files.size() ||
        !std::all_of(objects.begin(), objects.end(), NativeDeckHistorySnapshot::validCommit)) {
        return fail(Failure::invalidOutput("Git did not name every feedback file"));
    }

    environment["GIT_INDEX_FILE"] = folder + "/index";
    std::vector<std::string> update = {"update-index", "--add"};
    n = 0;
    for (const auto& [path, bytes] : files) {
        update.push_back("--cacheinfo");
        update.push_back("100644," + objects[n++] + "," + path);
    }
    auto listed = guardedGit(copyWords(update), *root, environment);
    if (!listed) return fail(listed.error());
    if (!listed->succeeded() || !isUtf8(listed->standardOutput)) {
        return fail(Failure::gitFailed("the feedback backup could not list its files"));
    }
    auto written = guardedGit(copyWords({"write-tree"}), *root, environment);
    if (!written) return fail(written.error());
    if (!written->succeeded() || !isUtf8(written->standardOutput)) {
        return fail(Failure::gitFailed("the feedback backup could not write its folder"));
    }
    environment.erase("GIT_INDEX_FILE");
    auto tree = fullObjectName(written->standardOutput);
    if (!tree) return fail(Failure::invalidOutput("Git did not name the feedback folder"));

    // Moves the ref to a new copy of the tree; nothing when another writer moved it first.
    auto move = [&]() -> Result<std::optional<FeedbackBackupResult>> {
        auto newest = newestCopy(*this, *root, environment);
        if (!newest) return fail(newest.error());
        const auto previousFailure = [] {
            return Failure::gitFailed("the feedback backup could not read the previous copy");
        };
        std::optional<std::string> parent;
        if (*newest) {
            auto previousTree = guardedGit(
                copyWords({"rev-parse", "--verify", **newest + "^{tree}"}), *root, environment);
            if (!previousTree) return fail(previousTree.error());
            if (!previousTree->succeeded()) return fail(previousFailure());
            if (fullObjectName(previousTree->standardOutput) == tree) {
                return std::optional<FeedbackBackupResult>(
                    FeedbackBackupResult{FeedbackBackupResult::Kind::unchanged, **newest});
            }
            auto names = guardedGit(
                copyWords({"ls-tree", "-r", "-z", "--name-only", "--full-tree", **newest}), *root,
                environment);
            if (!names) return fail(names.error());
            if (!names->succeeded()) return fail(previousFailure());
            const auto paths = nulPieces(names->standardOutput);
            // A chain that someone else extended with other files starts afresh.
            if (std::all_of(paths.begin(), paths.end(), DeckGitPathPolicy::isPrivateFeedbackPath)) {
                parent = **newest;
            }
        }
        std::vector<std::string> commitTree = {"commit-tree", *tree};
        if (parent) commitTree.insert(commitTree.end(), {"-p", *parent});
        commitTree.insert(commitTree.end(), {"-m", message});
        auto made = guardedGit(copyWords(commitTree), *root, environment);
        if (!made) return fail(made.error());
        if (!made->succeeded() || !isUtf8(made->standardOutput)) {
            return fail(Failure::gitFailed("the feedback backup could not record the copy"));
        }
        auto copy = fullObjectName(made->standardOutput);
        if (!copy) return fail(Failure::invalidOutput("Git did not name the feedback copy"));
        const std::string expectedOld = *newest ? **newest : std::string(copy->size(), '0');
        auto moved = guardedGit(copyWords({"update-ref", "-m", message,
                                           std::string(feedbackBackupRef), *copy, expectedOld}),
                                *root, environment);
        if (!moved) return fail(moved.error());
        if (!moved->succeeded()) return std::optional<FeedbackBackupResult>();
        return std::optional<FeedbackBackupResult>(
            FeedbackBackupResult{FeedbackBackupResult::Kind::recorded, *copy});
    };
    for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
        auto answer = move();
        if (!answer) return fail(answer.error());
        if (*answer) return **answer;
    }
    return fail(Failure::gitFailed("the feedback backup could not move to the new copy"));
}

Service::Result<std::vector<Service::FeedbackBackupListing>> Service::listFeedbackBackups(
    std::int64_t limit) const {
    auto newest = latestFeedbackBackup();
    if (!newest) return fail(newest.error());
    if (!*newest) return std::vector<FeedbackBackupListing>();
    auto root = captureRoot();
    if (!root) return fail(root.error());
    const auto environment = feedbackBackupEnvironment();
    const std::int64_t count = std::clamp<std::int64_t>(limit, 1, 200);
    auto log = guardedGit(copyWords({"log", "--first-parent", "--format=%H %ct", "-n",
                                     std::to_string(count), **newest}),
                          *root, environment);
    if (!log) return fail(log.error());
    if (!log->succeeded())
        return fail(Failure::gitFailed("the feedback copies could not be listed"));
    std::vector<FeedbackBackupListing> listing;
    for (const auto& line : split(platform::toString(log->standardOutput), '\n')) {
        const auto parts = split(line, ' ');
        std::optional<std::int64_t> time;
        if (parts.size() == 2) time = parseInt64(parts[1]);
        if (parts.size() != 2 || !NativeDeckHistorySnapshot::validCommit(parts[0]) || !time) {
            return fail(Failure::invalidOutput("unreadable feedback copy listing"));
        }
        auto names =
            guardedGit(copyWords({"ls-tree", "-r", "-z", "--name-only", "--full-tree", parts[0]}),
                       *root, environment);
        if (!names) return fail(names.error());
        if (!names->succeeded())
            return fail(Failure::gitFailed("a feedback copy could not be listed"));
        listing.push_back(
            {parts[0], *time, static_cast<std::int64_t>(nulPieces(names->standardOutput).size())});
    }
    return listing;
}

Service::Result<Service::FeedbackBackup> Service::readFeedbackBackup(
    const std::string& commit) const {
    if (DudodozoHistoryMode::undoOnly()) return fail(undoOnlyFailure());
    if (!NativeDeckHistorySnapshot::validCommit(commit)) {
        return fail(Failure::invalidOutput("not an exact commit"));
    }
    auto root = captureRoot();
    if (!root) return fail(root.error());
    const auto environment = feedbackBackupEnvironment();
    if (auto own = ownRepository(*this, *root, environment); !own) return fail(own.error());
    const auto unreadable = [] {
        return Failure::gitFailed("the feedback copy could not be read");
    };
    const auto foreign = [] {
        return Failure::unsafeTree("the feedback copy holds something other than feedback files");
    };

    auto shown = guardedGit(copyWords({"show", "-s", "--format=%ct", commit}), *root, environment);
    if (!shown) return fail(shown.error());
    if (!shown->succeeded()) return fail(unreadable());
    auto time = parseInt64(trimmedLines(platform::toString(shown->standardOutput)));
    if (!time) return fail(Failure::invalidOutput("the feedback copy has no time"));

    auto listed =
        guardedGit(copyWords({"ls-tree", "-r", "-z", "--full-tree", commit}), *root, environment);
    if (!listed) return fail(listed.error());
    if (!listed->succeeded()) return fail(unreadable());
    FeedbackBackup backup{commit, *time, {}};
    std::size_t total = 0;
    for (const auto& entry : nulPieces(listed->standardOutput)) {
        auto tab = entry.find('\t');
        if (tab == std::string::npos)
            return fail(Failure::invalidOutput("unreadable feedback copy"));
        const auto words = split(entry.substr(0, tab), ' ');
        const std::string path = entry.substr(tab + 1);
        if (words.size() != 3 || words[0] != "100644" || words[1] != "blob" ||
            !NativeDeckHistorySnapshot::validCommit(words[2]) ||
            !platform::Text::isValidUtf8(path) || !DeckGitPathPolicy::isPrivateFeedbackPath(path) ||
            backup.files.size() >= kCopyFilesLimit) {
            return fail(foreign());
        }
        auto blob = guardedGit(copyWords({"cat-file", "blob", words[2]}), *root, environment);
        if (!blob) return fail(blob.error());
        if (!blob->succeeded()) return fail(unreadable());
        total += blob->standardOutput.size();
        if (total > kCopyBytesLimit) return fail(Failure::of(Failure::Kind::outputTooLarge));
        backup.files[path] = std::move(blob->standardOutput);
    }
    return backup;
}

Service::Result<bool> Service::feedbackBackupIsListed(const std::string& commit) const {
    if (!NativeDeckHistorySnapshot::validCommit(commit)) return false;
    auto newest = latestFeedbackBackup();
    if (!newest) return fail(newest.error());
    if (!*newest) return false;
    if (**newest == commit) return true;
    auto root = captureRoot();
    if (!root) return fail(root.error());
    auto run = guardedGit(copyWords({"merge-base", "--is-ancestor", commit, **newest}), *root,
                          feedbackBackupEnvironment());
    if (!run) return fail(run.error());
    if (run->exited(0)) return true;
    if (run->exited(1)) return false;
    return fail(Failure::gitFailed("the feedback copies could not be compared"));
}

Service::Result<bool> Service::feedbackBackupIsSetAside(const std::string& commit) const {
    if (!NativeDeckHistorySnapshot::validCommit(commit)) return false;
    auto root = captureRoot();
    if (!root) return fail(root.error());
    auto run = guardedGit(copyWords({"for-each-ref", "--contains", commit, "--format=%(refname)",
                                     "refs/dudodozo/feedback-set-aside"}),
                          *root, feedbackBackupEnvironment());
    if (!run) return fail(run.error());
    if (!run->succeeded()) {
        return fail(Failure::gitFailed("the set-aside feedback copies could not be read"));
    }
    return !run->standardOutput.empty();
}

Service::Result<std::optional<std::string>> Service::setFeedbackBackupsAside(
    const std::string& stamp) const {
    static const platform::Regex* pattern =
        new platform::Regex(*platform::Regex::compile("^[0-9A-Za-z][0-9A-Za-z._-]{0,63}$"));
    auto safe = pattern->matchesWhole(stamp);
    if (!safe || !*safe || stamp.find('\n') != std::string::npos) {
        return fail(Failure::invalidOutput("the set-aside name is unsafe"));
    }
    if (DudodozoHistoryMode::undoOnly()) return std::optional<std::string>();
    if (!feedbackCopiesCanExist(canonicalRoot_)) {
        if (feedbackBackupRefOnDisk(canonicalRoot_).kind == FeedbackRefOnDisk::Kind::absent) {
            return std::optional<std::string>();
        }
        return fail(Failure::gitUnavailable("Git is not installed"));
    }
    const std::string target = std::string(feedbackSetAsidePrefix) + stamp;
    auto newest = latestFeedbackBackup();
    if (!newest) {
        if (configRefusal(newest.error()) &&
            feedbackBackupRefOnDisk(canonicalRoot_).kind == FeedbackRefOnDisk::Kind::absent) {
            return std::optional<std::string>();
        }
        return fail(newest.error());
    }
    if (!*newest) return std::optional<std::string>();
    std::string copy = **newest;
    const Failure setAsideFailure =
        Failure::gitFailed("the feedback copies could not be set aside; they stay where they were");
    for (int attempt = 1; attempt <= kMoveAttempts; ++attempt) {
        auto root = captureRoot();
        if (!root) return fail(root.error());
        const std::string input = "create " + target + " " + copy + "\ndelete " +
                                  std::string(feedbackBackupRef) + " " + copy + "\n";
        auto run = guardedGit(copyWords({"update-ref", "-m", kSetAsideMessage, "--stdin"}), *root,
                              feedbackBackupEnvironment(), platform::toBytes(input));
        if (!run) return fail(run.error());
        if (run->succeeded()) return std::optional<std::string>(target);
        if (attempt == kMoveAttempts) return fail(setAsideFailure);
        auto again = latestFeedbackBackup();
        if (!again) return fail(again.error());
        if (!*again) return std::optional<std::string>();
        // The same copy: the failure was not a race with another writer.
        if (**again == copy) return fail(setAsideFailure);
        copy = **again;
    }
    return fail(setAsideFailure);
}

}  // namespace dudodozo
