#include "deckservice/refresh/RefreshFixture.h"

#include <gtest/gtest.h>

namespace dudodozo::testing {

namespace stdfs = std::filesystem;

FolderState folderState(const stdfs::path& folder) {
    FolderState state;
    if (!stdfs::exists(folder)) return state;
    for (auto it = stdfs::recursive_directory_iterator(folder);
         it != stdfs::recursive_directory_iterator(); ++it) {
        const std::string relative = stdfs::relative(it->path(), folder).string();
        if (it->is_symlink()) {
            state[relative] = {"<link>", 0};
        } else if (it->is_regular_file()) {
            state[relative] = {readText(it->path()), modeOf(it->path())};
        } else if (!it->is_directory()) {
            state[relative] = {"<other>", 0};
        }
    }
    return state;
}

KitFiles secondReleaseFiles() {
    KitFiles files = defaultRuntimeFiles();
    files["template/deck-runtime.js"] = {"// runtime v2\n", false};
    files.erase("template/tools/run.sh");
    files["template/extra/new.js"] = {"// new in release 2\n", false};
    return files;
}

RefreshFixture::RefreshFixture(const std::string& prefix) : temp(prefix) {}

FolderState RefreshFixture::staleDeck() {
    kit = writeRuntimeKit(kitPath());
    installRuntime(kit, deckPath());
    writeFile(deck() / "deck.html", "<section class=\"slide\" data-id=\"a\"></section>\n");
    FolderState old = folderState(deck());
    kit = writeRuntimeKit(kitPath(), secondReleaseFiles(), "2");
    return old;
}

FolderState RefreshFixture::refreshedState() {
    const stdfs::path copy = temp / "expected-deck";
    stdfs::remove_all(copy);
    stdfs::copy(deck(), copy, stdfs::copy_options::recursive);
    auto outcome =
        NativeRuntimePublisher::refresh({.kitRoot = kitPath(),
                                         .deckRoot = copy.string(),
                                         .expectedReleaseManifestSHA256 = kit.releaseSHA256,
                                         .stateRoot = (temp / "expected-state").string(),
                                         .preparePreview = {}});
    EXPECT_TRUE(outcome.isProved()) << outcome.detail;
    FolderState state = folderState(copy);
    stdfs::remove_all(copy);
    stdfs::remove_all(temp / "expected-state");
    return state;
}

NativeRuntimeRefreshOutcome RefreshFixture::refresh(
    std::function<void(const platform::Bytes&)> preview) const {
    return NativeRuntimePublisher::refresh({.kitRoot = kitPath(),
                                            .deckRoot = deckPath(),
                                            .expectedReleaseManifestSHA256 = kit.releaseSHA256,
                                            .stateRoot = statePath(),
                                            .preparePreview = std::move(preview)});
}

NativeRuntimeRefreshOutcome RefreshFixture::adopt(const std::string& stage) const {
    return NativeRuntimePublisher::adoptPrivateStage(kitPath(), stage, kit.releaseSHA256,
                                                     statePath());
}

std::string RefreshFixture::control() const {
    auto deckRoot = NativeRuntimePublisher::openCanonicalRoot(deckPath(), "selected deck");
    EXPECT_TRUE(deckRoot);
    if (!deckRoot) return {};
    auto folder = NativeRuntimePublisher::controlDirectory(statePath(), *deckRoot);
    EXPECT_TRUE(folder);
    return folder.value_or("");
}

}  // namespace dudodozo::testing
