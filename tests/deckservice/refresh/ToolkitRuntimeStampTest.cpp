// The toolkit's side of the deck runtime stamp: a deck synced by the toolkit's kit-sync.py carries
// the stamp bytes the application writes, so the verifier proves it and a refresh finds it current.
#include <gtest/gtest.h>

#include <filesystem>

#include "deckservice/refresh/NativeRuntimePublisher.h"
#include "deckservice/refresh/NativeRuntimePublisherInternal.h"
#include "deckservice/refresh/NativeRuntimeVerifier.h"
#include "deckservice/refresh/RuntimeKitFixture.h"
#include "platform/Process.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;

TEST(ToolkitRuntimeStamp, KitSyncWritesTheStampTheApplicationWrites) {
    testing::TempDir temp{"kitsync"};
    testing::ScopedEnv state("XDG_STATE_HOME", (temp / "xdg").string());
    auto files = testing::defaultRuntimeFiles();
    files["kit-sync.py"] = {
        testing::readText(std::string(CORVANTIS_SOURCE_DIR) + "/toolkit/kit-sync.py"), true};
    files["template/tools/build.py"] = {"print(1)\n", false};
    auto kit = testing::writeRuntimeKit((temp / "kit").string(), files, "3/b");
    testing::writeFile(temp / "deck" / "deck.html",
                       "<section class=\"slide\" data-id=\"a\"></section>");
    testing::writeFile(temp / "deck" / "deck-langs.json", "{\"sk\": {}}");

    platform::ProcessOptions options;
    options.arguments = {"/usr/bin/python3", kit.root + "/kit-sync.py", "--sync-one", "--json",
                         (temp / "deck").string()};
    auto run = platform::Process::run(options);
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->status.success()) << platform::toString(run->error.bytes);

    auto root = NativeRuntimePublisher::openCanonicalRoot(kit.root, "selected kit").value();
    auto canon =
        NativeRuntimePublisher::captureCanonicalRuntime(root.fd(), kit.releaseSHA256).value();
    EXPECT_EQ(testing::readText(temp / "deck" / ".dudodozo.json"),
              platform::toString(NativeRuntimePublisher::stampBytes(canon)));
    EXPECT_EQ(testing::modeOf(temp / "deck" / "tools" / "run.sh"), 0755);
    EXPECT_EQ(testing::readText(temp / "deck" / "deck-langs.json"), "{\"sk\": {}}");
    EXPECT_FALSE(stdfs::exists(temp / "deck" / "tools" / "build.py"));
    EXPECT_TRUE(
        NativeRuntimeVerifier::verifyCurrent(kit.root, (temp / "deck").string(), kit.releaseSHA256)
            .isCurrent());
    auto outcome =
        NativeRuntimePublisher::refresh({.kitRoot = kit.root,
                                         .deckRoot = (temp / "deck").string(),
                                         .expectedReleaseManifestSHA256 = kit.releaseSHA256,
                                         .stateRoot = (temp / "state").string(),
                                         .preparePreview = {}});
    EXPECT_EQ(outcome.kind, NativeRuntimeRefreshOutcome::Kind::current) << outcome.detail;
}

}  // namespace
}  // namespace dudodozo
