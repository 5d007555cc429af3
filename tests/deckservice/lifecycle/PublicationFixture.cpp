#include "deckservice/lifecycle/PublicationFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "deckservice/lifecycle/LifecycleTestSupport.h"
#include "deckservice/lifecycle/NativeDeckRecoveryParentInventory.h"
#include "platform/Fs.h"
#include "platform/Process.h"
#include "store/git/DudodozoHistoryMode.h"

namespace dudodozo::testing {
namespace {

namespace fs = platform::fs;
using namespace NativeDeckLifecycle;

std::expected<void, std::string> writeMember(const std::string& path, const std::string& text,
                                             mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    auto written = fs::writeFileAtomically(path, platform::asBytes(text), {.mode = mode});
    if (!written) return std::unexpected(written.error().message);
    return {};
}

}  // namespace

RuntimePublisher fakeRuntimePublisher() {
    RuntimePublisher publisher;
    publisher.adoptPrivateStage = [](const std::string& kit, const std::string& stage,
                                     const std::string& release,
                                     const std::optional<std::string>&) {
        if (!writeMember(stage + "/deck-runtime.js", "runtime " + release) ||
            !writeMember(stage + "/.dudodozo.json", "{\"release\":\"" + release + "\"}")) {
            return NativeRuntimeRefreshOutcome::refused("native-runtime-refresh-blocked",
                                                        "cannot write the runtime");
        }
        return NativeRuntimeRefreshOutcome::refreshed(
            {kit,
             stage,
             "1",
             release,
             {".dudodozo.json", "deck-runtime.js", "missing-optional.js"},
             {kit, stage, "1", release, "ownership"}});
    };
    publisher.verifyCurrent = [](const std::string& kit, const std::string& deck,
                                 const std::string& release) {
        if (!std::filesystem::exists(deck + "/deck-runtime.js")) {
            return NativeRuntimeVerificationOutcome::refused(
                "native-runtime-refresh-required", "runtime member deck-runtime.js is missing");
        }
        return NativeRuntimeVerificationOutcome::current({kit, deck, "1", release, "ownership"});
    };
    return publisher;
}

PublicationFixture::PublicationFixture()
    : registryPath_((tmp_ / "state/.dudodozo-registry.json").string()),
      gitGlobal_("GIT_CONFIG_GLOBAL", (tmp_ / "gitconfig").string()),
      gitSystem_("GIT_CONFIG_NOSYSTEM", "1") {
    makeFolder(decks(), 0755);
    makeFolder(tmp_ / "state", 0700);
    writeFile(tmp_ / "gitconfig", "");
    DudodozoHistoryMode::overrideCurrentForTesting(DudodozoHistoryMode::Kind::dudodozoCurrent);
}

PublicationFixture::~PublicationFixture() {
    DudodozoHistoryMode::overrideCurrentForTesting(std::nullopt);
    DeckGitExecutable::overrideCandidatesForTesting(std::nullopt);
}

std::string PublicationFixture::inventoryPath() const {
    return NativeDeckRecoveryParentInventory::inventoryPath(registryPath_);
}

PublishRequest PublicationFixture::request(const std::string& displayName) const {
    PublishRequest request;
    request.displayName = displayName;
    request.parentRoot = decksPath();
    request.registryPath = registryPath_;
    request.kitRoot = (tmp_ / "kit").string();
    request.expectedReleaseManifestSHA256 = std::string(64, 'a');
    request.runtimeStateRoot = (tmp_ / "state/runtime-sync-state").string();
    request.historyMessage = "Create " + displayName;
    request.populate =
        [](const std::string& stage,
           const std::string& slug) -> std::expected<std::vector<std::string>, PopulateFailure> {
        if (!writeMember(stage + "/deck.html", "<html>" + slug + "</html>") ||
            !writeMember(stage + "/assets/cover.svg", "<svg/>"))
            return std::unexpected(PopulateFailure{std::nullopt, "cannot write the sources"});
        return std::vector<std::string>{"deck.html", "assets/cover.svg"};
    };
    request.initializeDerived =
        [](const std::string& stage) -> std::expected<std::vector<std::string>, std::string> {
        if (auto written = writeMember(stage + "/notes-en.js", "notes"); !written)
            return std::unexpected(written.error());
        return std::vector<std::string>{"notes-en.js"};
    };
    request.runtime = fakeRuntimePublisher();
    const std::string inventory = inventoryPath();
    request.recordRecoveryParent =
        [inventory](
            const NativeDeckPublicationParentIntent& intent) -> std::expected<void, std::string> {
        auto claim = NativeDeckRecoveryParentInventory::remember(intent, inventory);
        if (!claim) return std::unexpected(claim.error().description());
        return {};
    };
    return request;
}

RecoverRequest PublicationFixture::recovery() const {
    RecoverRequest request;
    request.parentRoot = decksPath();
    request.registryPath = registryPath_;
    return request;
}

NativeDeckRegistrySnapshot PublicationFixture::registry() const {
    auto snapshot = NativeDeckRegistry(registryPath_).snapshot();
    if (!snapshot) {
        ADD_FAILURE() << snapshot.error().description();
        std::abort();
    }
    return std::move(*snapshot);
}

std::vector<std::string> PublicationFixture::parentNames() const {
    auto names = entryNames(decks());
    std::erase(names, ".dudodozo-native-publication.lock");
    return names;
}

std::map<std::string, std::string> PublicationFixture::files(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(folder)) return out;
    for (auto it = std::filesystem::recursive_directory_iterator(folder);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".git" && it->is_directory()) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && !it->is_symlink())
            out[std::filesystem::relative(it->path(), folder).string()] = readText(it->path());
    }
    return out;
}

std::string PublicationFixture::gitLog(const std::filesystem::path& folder) {
    platform::ProcessOptions options;
    options.arguments = {"/usr/bin/git", "-C", folder.string(), "log", "--format=%s"};
    auto result = platform::Process::run(options);
    if (!result || !result->status.success()) return "<no history>";
    return std::string(result->output.bytes.begin(), result->output.bytes.end());
}

}  // namespace dudodozo::testing
