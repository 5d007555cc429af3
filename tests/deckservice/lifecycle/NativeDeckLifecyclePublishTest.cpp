#include <gtest/gtest.h>

#include <filesystem>

#include "deckservice/lifecycle/LifecycleTestSupport.h"
#include "deckservice/lifecycle/NativeDeckLifecycle.h"
#include "deckservice/lifecycle/NativeDeckRecoveryParentInventory.h"
#include "deckservice/lifecycle/PublicationFixture.h"
#include "deckservice/refresh/RuntimeKitFixture.h"
#include "store/git/DudodozoHistoryMode.h"

namespace dudodozo {
namespace {

using namespace NativeDeckLifecycle;
using Failure = NativeDeckLifecycleFailure;
using testing::PublicationFixture;

const std::vector<std::string> kDeckFiles{".dudodozo.json", "assets/cover.svg", "deck-runtime.js",
                                          "deck.html", "notes-en.js"};

std::vector<std::string> keys(const std::map<std::string, std::string>& files) {
    std::vector<std::string> out;
    for (const auto& [path, bytes] : files)
        out.push_back(path);
    return out;
}

class Publish : public ::testing::Test {
  protected:
    PublicationFixture fixture_;
};

TEST_F(Publish, ANewDeckAppearsPublishedRegisteredAndCommitted) {
    auto proof = publishPrivateStage(fixture_.request("Team Offsite"));
    ASSERT_TRUE(proof) << proof.error();
    const auto deck = fixture_.decks() / "team-offsite";
    EXPECT_EQ(proof->slug, "team-offsite");
    EXPECT_EQ(proof->deckRoot, deck.string());
    EXPECT_EQ(proof->exactPaths, kDeckFiles);
    EXPECT_EQ(proof->history, NativeDeckInitialHistory::git);
    EXPECT_FALSE(proof->recoveryPending);
    EXPECT_EQ(proof->initialHistoryNotice(), std::nullopt);
    // Only the published folder is left in the parent: no stage, no journal.
    EXPECT_EQ(fixture_.parentNames(), std::vector<std::string>{"team-offsite"});
    EXPECT_EQ(keys(PublicationFixture::files(deck)), kDeckFiles);
    EXPECT_EQ(PublicationFixture::gitLog(deck), "Create Team Offsite\n");
    auto registry = fixture_.registry();
    ASSERT_NE(registry.entry("team-offsite"), nullptr);
    EXPECT_EQ(registry.entry("team-offsite")->canonicalRoot, deck.string());
    EXPECT_EQ(proof->snapshot, registry);
    // The caller remembered the parent before anything was created.
    auto claims =
        NativeDeckRecoveryParentInventory::pending(fixture_.decksPath(), fixture_.inventoryPath());
    ASSERT_TRUE(claims);
    ASSERT_EQ(claims->claims.size(), 1u);
    EXPECT_EQ(claims->claims[0].reservation->slug, "team-offsite");
    EXPECT_EQ(claims->claims[0].reservation->transaction, proof->transaction);
}

// Without fakes, publication adopts and verifies the runtime with the runtime publisher itself: the
// deck carries the kit's runtime, stamped, and its first commit holds it.
TEST_F(Publish, TheRuntimePublisherPutsTheKitsRuntimeInTheNewDeck) {
    auto request = fixture_.request("Kit Runtime");
    const auto kit = testing::writeRuntimeKit(request.kitRoot);
    request.expectedReleaseManifestSHA256 = kit.releaseSHA256;
    request.runtime = {};
    auto proof = publishPrivateStage(request);
    ASSERT_TRUE(proof) << proof.error();
    const auto deck = fixture_.decks() / "kit-runtime";
    EXPECT_EQ(proof->exactPaths,
              (std::vector<std::string>{".dudodozo.json", "assets/cover.svg", "deck-langs.json",
                                        "deck-runtime.js", "deck.html", "notes-en.js",
                                        "styles/deck.css", "tools/run.sh"}));
    const auto files = PublicationFixture::files(deck);
    EXPECT_EQ(files.at("deck-runtime.js"), "// runtime v1\n");
    EXPECT_EQ(testing::modeOf(deck / "tools/run.sh"), 0755);
    EXPECT_TRUE(
        NativeRuntimeVerifier::verifyCurrent(request.kitRoot, deck.string(), kit.releaseSHA256)
            .isCurrent());
    EXPECT_EQ(PublicationFixture::gitLog(deck), "Create Kit Runtime\n");

    // A kit that is not the expected release is refused before anything is published.
    auto other = fixture_.request("Other Release");
    other.expectedReleaseManifestSHA256 = std::string(64, 'b');
    other.runtime = {};
    auto refused = publishPrivateStage(other);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Failure::Kind::runtime) << refused.error();
    EXPECT_EQ(fixture_.parentNames(), std::vector<std::string>{"kit-runtime"});
}

TEST_F(Publish, ACopyTakesItsChosenFolderAndAFreeRegistryKey) {
    ASSERT_TRUE(publishPrivateStage(fixture_.request("Team Offsite")));
    auto request = fixture_.request("Team Offsite");
    request.exactDestinationLeaf = "Offsite copy";
    auto proof = publishPrivateStage(request);
    ASSERT_TRUE(proof) << proof.error();
    EXPECT_EQ(proof->slug, "team-offsite-2");
    EXPECT_EQ(proof->deckRoot, (fixture_.decks() / "Offsite copy").string());
    EXPECT_EQ(fixture_.registry().entry("team-offsite-2")->canonicalRoot, proof->deckRoot);

    // A name without usable letters takes an opaque key.
    request.displayName = "\xE4\xBC\x9A\xE8\xAD\xB0";
    request.exactDestinationLeaf = "\xE4\xBC\x9A\xE8\xAD\xB0";
    auto opaque = publishPrivateStage(request);
    ASSERT_TRUE(opaque) << opaque.error();
    EXPECT_TRUE(opaque->slug.starts_with("copy-"));
}

TEST_F(Publish, NewDecksTakeTheNextFreeName) {
    testing::makeFolder(fixture_.decks() / "team-offsite", 0755);
    auto proof = publishPrivateStage(fixture_.request("Team Offsite"));
    ASSERT_TRUE(proof) << proof.error();
    EXPECT_EQ(proof->slug, "team-offsite-2");
}

TEST_F(Publish, WithoutHistoryNoGitRuns) {
    auto request = fixture_.request("Plan");
    request.recordInitialGitHistory = false;
    auto proof = publishPrivateStage(request);
    ASSERT_TRUE(proof) << proof.error();
    EXPECT_EQ(proof->history, NativeDeckInitialHistory::disabled);
    EXPECT_FALSE(std::filesystem::exists(fixture_.decks() / "plan/.git"));

    DudodozoHistoryMode::overrideCurrentForTesting(DudodozoHistoryMode::Kind::localUndoOnly);
    auto undoOnly = publishPrivateStage(fixture_.request("Undo"));
    ASSERT_TRUE(undoOnly);
    EXPECT_EQ(undoOnly->history, NativeDeckInitialHistory::disabled);
    EXPECT_FALSE(std::filesystem::exists(fixture_.decks() / "undo/.git"));
}

TEST_F(Publish, AFailedFirstCommitPublishesTheDeckWithANotice) {
    const auto fake = fixture_.root() / "git-without-commit";
    testing::writeFile(
        fake,
        "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = commit ] && { echo 'fatal: no' >&2; "
        "exit 1; }; done\nexec /usr/bin/git \"$@\"\n",
        0755);
    DeckGitExecutable::overrideCandidatesForTesting(std::vector<std::string>{fake.string()});
    auto proof = publishPrivateStage(fixture_.request("Plan"));
    ASSERT_TRUE(proof) << proof.error();
    EXPECT_EQ(proof->history, NativeDeckInitialHistory::unrecorded);
    EXPECT_EQ(proof->historyDiagnostic, "fatal: no");
    EXPECT_TRUE(proof->initialHistoryNotice());
    EXPECT_TRUE(std::filesystem::is_directory(fixture_.decks() / "plan/.git"));
    EXPECT_NE(fixture_.registry().entry("plan"), nullptr);
}

TEST_F(Publish, RefusalsBeforeAnythingIsCreated) {
    testing::makeFolder(fixture_.decks() / "Taken", 0755);
    struct Case {
        const char* name;
        std::function<void(PublishRequest&)> change;
        Failure failure;
    };
    const std::vector<Case> cases = {
        {"occupied copy folder", [](PublishRequest& r) { r.exactDestinationLeaf = "Taken"; },
         Failure::destinationOccupied(
             (std::filesystem::path(fixture_.decksPath()) / "Taken").string())},
        {"hidden copy folder", [](PublishRequest& r) { r.exactDestinationLeaf = ".hidden"; },
         Failure::invalidName("That folder name cannot be used. Choose a different name in Save a "
                              "Copy, without a leading dot, slashes or control characters.")},
        {"no usable name", [](PublishRequest& r) { r.displayName = "---"; },
         Failure::invalidName("the requested deck name has no usable letters or numbers")},
        {"parent changed",
         [&](PublishRequest& r) {
             r.expectedParentAuthority = NativeDeckParentAuthority{fixture_.decksPath(), 1, 1};
         },
         Failure::recovery("the remembered deck publication parent changed identity")},
        {"recovery parent record refused",
         [](PublishRequest& r) {
             r.recordRecoveryParent =
                 [](const NativeDeckPublicationParentIntent&) -> std::expected<void, std::string> {
                 return std::unexpected("inventory full");
             };
         },
         Failure::publication("inventory full")},
        {"unbounded web-chat binding",
         [](PublishRequest& r) {
             r.webLLMBinding =
                 [](const std::string&) -> std::expected<platform::Bytes, std::string> {
                 return platform::Bytes{'{', '}'};
             };
         },
         Failure::stage("Web-LLM publication lacks bounded native settlement authority")},
        {"both recovery suppliers",
         [](PublishRequest& r) {
             r.recoveryParents = [] {
                 return NativeDeckLifecycleResult<std::vector<NativeDeckParentAuthority>>{};
             };
             r.recoveryParentAdmissions = [] {
                 return NativeDeckLifecycleResult<std::vector<NativeDeckRecoveryParentAdmission>>{};
             };
         },
         Failure::recovery("the deck recovery inventory was supplied twice")},
    };
    for (const Case& c : cases) {
        auto request = fixture_.request("Team");
        c.change(request);
        auto proof = publishPrivateStage(request);
        ASSERT_FALSE(proof) << c.name;
        EXPECT_EQ(proof.error(), c.failure) << c.name;
        EXPECT_EQ(fixture_.parentNames(), std::vector<std::string>{"Taken"}) << c.name;
    }
}

TEST_F(Publish, FailuresWhileFillingTheStageLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(PublishRequest&)> change;
        Failure failure;
    };
    const std::vector<Case> cases = {
        {"source through .git",
         [](PublishRequest& r) {
             r.populate = [](const std::string&, const std::string&)
                 -> std::expected<std::vector<std::string>, PopulateFailure> {
                 return std::vector<std::string>{".git/config"};
             };
         },
         Failure::stage("source initializer returned unsafe path .git/config")},
        {"absolute source",
         [](PublishRequest& r) {
             r.populate = [](const std::string&, const std::string&)
                 -> std::expected<std::vector<std::string>, PopulateFailure> {
                 return std::vector<std::string>{"/etc/passwd"};
             };
         },
         Failure::stage("source initializer returned unsafe path /etc/passwd")},
        {"copy cause",
         [](PublishRequest& r) {
             r.populate = [](const std::string&, const std::string&)
                 -> std::expected<std::vector<std::string>, PopulateFailure> {
                 return std::unexpected(PopulateFailure{NativeDeckCopyFailureCause::copyLimit, ""});
             };
         },
         Failure::stage("copy-limit")},
        {"no deck source",
         [](PublishRequest& r) {
             auto original = r.populate;
             r.populate = [original](const std::string& stage, const std::string& slug)
                 -> std::expected<std::vector<std::string>, PopulateFailure> {
                 (void)original(stage, slug);
                 return std::vector<std::string>{"assets/cover.svg"};
             };
         },
         Failure::stage("the private stage contains no declared deck HTML source")},
        {"no notes",
         [](PublishRequest& r) {
             r.initializeDerived =
                 [](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
                 return std::vector<std::string>{};
             };
         },
         Failure::derived("native derived initialization produced no notes runtime")},
        {"derived refused",
         [](PublishRequest& r) {
             r.initializeDerived =
                 [](const std::string&) -> std::expected<std::vector<std::string>, std::string> {
                 return std::unexpected("no language table");
             };
         },
         Failure::derived("native derived initialization refused: no language table")},
        {"runtime refused",
         [](PublishRequest& r) {
             r.runtime.adoptPrivateStage = [](const std::string&, const std::string&,
                                              const std::string&,
                                              const std::optional<std::string>&) {
                 return NativeRuntimeRefreshOutcome::refused("native-runtime-refresh-blocked",
                                                             "the kit is not the selected release");
             };
         },
         Failure::runtime("[native-runtime-refresh-blocked] the kit is not the selected release")},
        {"runtime changed",
         [](PublishRequest& r) {
             auto verify = r.runtime.verifyCurrent;
             r.runtime.verifyCurrent = [verify](const std::string& k, const std::string& d,
                                                const std::string& s) {
                 auto answer = verify(k, d, s);
                 answer.proof.ownershipSHA256 = "other";
                 return answer;
             };
         },
         Failure::runtime("the adopted runtime identity changed during native derivation")},
        {"web chat without git",
         [](PublishRequest& r) {
             DudodozoHistoryMode::overrideCurrentForTesting(
                 DudodozoHistoryMode::Kind::localUndoOnly);
             r.webLLMBinding =
                 [](const std::string&) -> std::expected<platform::Bytes, std::string> {
                 return platform::Bytes{'{', '}'};
             };
             r.webLLMSettlementWriter =
                 [](const std::string&,
                    const platform::Bytes&) -> std::expected<void, std::string> { return {}; };
         },
         Failure::history("Web-LLM creation requires its own initial Git commit")},
    };
    for (const Case& c : cases) {
        auto request = fixture_.request("Team");
        c.change(request);
        auto proof = publishPrivateStage(request);
        DudodozoHistoryMode::overrideCurrentForTesting(DudodozoHistoryMode::Kind::dudodozoCurrent);
        ASSERT_FALSE(proof) << c.name;
        EXPECT_EQ(proof.error(), c.failure) << c.name;
        EXPECT_TRUE(fixture_.parentNames().empty()) << c.name;
        EXPECT_EQ(fixture_.registry().entry("team"), nullptr) << c.name;
    }
    EXPECT_EQ(Failure::stage("copy-limit").nativeCopyCause(),
              NativeDeckCopyFailureCause::copyLimit);
}

TEST_F(Publish, ADeckFromAWebChatCarriesItsSettlement) {
    std::string settledPath;
    platform::Bytes settlement;
    auto request = fixture_.request("Chat deck");
    request.webLLMBinding =
        [](const std::string& path) -> std::expected<platform::Bytes, std::string> {
        std::string binding = "{\"deck\":\"" + path + "\"}";
        return platform::Bytes(binding.begin(), binding.end());
    };
    request.webLLMSettlementWriter =
        [&](const std::string& path,
            const platform::Bytes& bytes) -> std::expected<void, std::string> {
        settledPath = path;
        settlement = bytes;
        return {};
    };
    auto proof = publishPrivateStage(request);
    ASSERT_TRUE(proof) << proof.error();
    EXPECT_EQ(proof->history, NativeDeckInitialHistory::git);
    EXPECT_EQ(settledPath, proof->deckRoot);
    auto record = platform::parseJson(platform::ByteView(settlement));
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["binding"]["deck"], proof->deckRoot);
    EXPECT_EQ((*record)["message"], "Create Chat deck");
    EXPECT_EQ((*record)["commit"].get<std::string>().size(), 40u);
    EXPECT_EQ((*record)["targetSHA256"].size(), kDeckFiles.size());

    // A writer that fails keeps the journal after registration; the error reaches the caller.
    request.displayName = "Chat two";
    request.webLLMSettlementWriter =
        [](const std::string&, const platform::Bytes&) -> std::expected<void, std::string> {
        return std::unexpected("chat store unavailable");
    };
    auto kept = publishPrivateStage(request);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), Failure::publication("chat store unavailable"));
    EXPECT_NE(fixture_.registry().entry("chat-two"), nullptr);
    auto names = fixture_.parentNames();
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) {
                                return n.starts_with(".dudodozo-native-publication-");
                            }),
              1);
}

}  // namespace
}  // namespace dudodozo
