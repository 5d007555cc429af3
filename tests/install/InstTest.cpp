#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "install/Inst.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using testing::readText;
using testing::TempDir;
using testing::writeText;

// Runs each test against a main bundle whose info dictionary holds the given entries.
class InstSettings : public ::testing::Test {
  protected:
    TempDir dir{"inst"};
    std::string home = std::getenv("HOME");

    void useInfo(const std::string& entries) {
        std::string bundle = dir.str() + "/App.app";
        stdfs::create_directories(bundle + "/Contents");
        writeText(
            stdfs::path(bundle) / "Contents/Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + entries + "</dict></plist>");
        platform::Bundle::setMainOverride(*platform::Bundle::atPath(bundle));
        Inst::resetForTesting();
    }

    void TearDown() override {
        platform::Bundle::setMainOverride(std::nullopt);
        Inst::resetForTesting();
    }
};

std::string key(const std::string& name, const std::string& value) {
    return "<key>" + name + "</key>" + value;
}
std::string text(const std::string& name, const std::string& value) {
    return key(name, "<string>" + value + "</string>");
}

TEST_F(InstSettings, AnEmptyDictionaryGivesTheDefaults) {
    useInfo("");
    EXPECT_EQ(Inst::port(), "8123");
    EXPECT_EQ(Inst::registryPath(), home + "/.dudodozo-registry.json");
    EXPECT_EQ(Inst::installRoot(), home + "/dudodozo");
    EXPECT_EQ(Inst::decksRoot(), home + "/Decks");
    EXPECT_EQ(Inst::runtimeProfile(), DudodozoRuntimeProfile::combined);
    EXPECT_EQ(Inst::runtimeMode(), DudodozoRuntimeMode::server);
    EXPECT_EQ(Inst::profileArtifactRoot(), "");
    EXPECT_TRUE(Inst::wantsStarter());
    EXPECT_TRUE(Inst::allowsLegacyStateMigration());
    EXPECT_FALSE(Inst::locksInstallRoot());
    EXPECT_FALSE(Inst::showsShipTerms());
    EXPECT_EQ(Inst::attachmentStore().root(), home + "/.dudodozo-registry.json.inputs");
}

TEST_F(InstSettings, SwitchesAreOnOnlyForExactlyYES) {
    struct Case {
        std::string value;  // the plist element
        bool wantsStarter;
    };
    const Case cases[] = {
        {"<string>YES</string>", true},
        {"<string></string>", true},
        {"<true/>", true},
        {"<string>NO</string>", false},
        {"<string>no</string>", false},
        {"<string>yes</string>", false},
        {"<string>YES </string>", false},
        {"<string>1</string>", false},
    };
    for (const auto& c : cases) {
        useInfo(key("DudodozoStarterDeck", c.value));
        EXPECT_EQ(Inst::wantsStarter(), c.wantsStarter) << c.value;
    }
}

TEST_F(InstSettings, ChoicesFallBackToTheFirstCase) {
    struct Case {
        std::string profile, mode;
        DudodozoRuntimeProfile expectedProfile;
        DudodozoRuntimeMode expectedMode;
    };
    const Case cases[] = {
        {"mac", "native", DudodozoRuntimeProfile::mac, DudodozoRuntimeMode::native},
        {"MAC", "Native", DudodozoRuntimeProfile::combined, DudodozoRuntimeMode::server},
        {"mac ", "server", DudodozoRuntimeProfile::combined, DudodozoRuntimeMode::server},
        {"native", "mac", DudodozoRuntimeProfile::combined, DudodozoRuntimeMode::server},
    };
    for (const auto& c : cases) {
        useInfo(text("DudodozoRuntimeProfile", c.profile) + text("DudodozoRuntimeMode", c.mode));
        EXPECT_EQ(Inst::runtimeProfile(), c.expectedProfile) << c.profile;
        EXPECT_EQ(Inst::runtimeMode(), c.expectedMode) << c.mode;
    }
}

TEST_F(InstSettings, TextsAndPathsAreTakenAsWritten) {
    useInfo(text("DudodozoPort", "abc") + text("DudodozoRegistry", "/srv/reg.json") +
            text("DudodozoDecksRoot", "Decks") + text("DudodozoInstallRoot", "~/kits/x/"));
    EXPECT_EQ(Inst::port(), "abc");
    EXPECT_EQ(Inst::attachmentStore().root(), "/srv/reg.json.inputs");
    EXPECT_EQ(Inst::decksRoot(), "Decks");
    EXPECT_EQ(Inst::installRoot(), home + "/kits/x");
    EXPECT_EQ(Inst::str("DudodozoPort", "fallback"), "abc");
    EXPECT_EQ(Inst::str("NoSuchKey", "fallback"), "fallback");
}

TEST_F(InstSettings, ValuesAreReadOncePerProcess) {
    useInfo(text("DudodozoPort", "9000"));
    EXPECT_EQ(Inst::port(), "9000");
    // A replaced bundle is not seen until the values are read again.
    std::string other = dir.str() + "/Other.app";
    stdfs::create_directories(other + "/Contents");
    writeText(stdfs::path(other) / "Contents/Info.plist",
              "<plist version=\"1.0\"><dict>" + text("DudodozoPort", "9001") + "</dict></plist>");
    platform::Bundle::setMainOverride(*platform::Bundle::atPath(other));
    EXPECT_EQ(Inst::port(), "9000");
}

class InstMigration : public InstSettings {
  protected:
    platform::UserDefaults& defaults = platform::UserDefaults::standard();
    std::string registry = dir.str() + "/registry.json";
    std::string legacyRegistry = home + "/.deck-kit-registry.json";

    void SetUp() override {
        for (const char* k : {"kitRoot", "deck.lastSlug", "dudodozo.legacy-defaults-migrated.v1"}) {
            (void)defaults.remove(k);
        }
        auto legacy = platform::UserDefaults::suite("eu.tovrik.deck");
        ASSERT_TRUE(legacy);
        (void)(*legacy)->setString("deck.lastSlug", "talk");
        writeText(legacyRegistry, "{\"talk\":\"/decks/talk\"}");
    }
    void TearDown() override {
        stdfs::remove(legacyRegistry);
        InstSettings::TearDown();
    }
};

TEST_F(InstMigration, CopiesTheRegistryAndDefaultsOnce) {
    useInfo(text("DudodozoRegistry", registry));
    Inst::migrateLegacyIdentity();
    EXPECT_EQ(readText(registry), "{\"talk\":\"/decks/talk\"}");
    EXPECT_EQ(defaults.getString("deck.lastSlug"), "talk");
    EXPECT_EQ(defaults.getBool("dudodozo.legacy-defaults-migrated.v1"), true);
    // A newer legacy registry does not replace an existing one.
    writeText(legacyRegistry, "{\"newer\":\"/x\"}");
    Inst::migrateLegacyIdentity();
    EXPECT_EQ(readText(registry), "{\"talk\":\"/decks/talk\"}");
}

TEST_F(InstMigration, NothingHappensWhenTheBuildForbidsIt) {
    useInfo(text("DudodozoRegistry", registry) + text("DudodozoAllowsLegacyStateMigration", "NO"));
    Inst::migrateLegacyIdentity();
    EXPECT_FALSE(stdfs::exists(registry));
    EXPECT_FALSE(defaults.getString("deck.lastSlug"));
    EXPECT_FALSE(defaults.getBool("dudodozo.legacy-defaults-migrated.v1"));
}

TEST_F(InstMigration, SavePanelDefaultsAreRegisteredNotStored) {
    useInfo("");
    (void)defaults.remove("NSNavPanelExpandedSizeForSaveMode");
    Inst::configureSavePanelDefaults();
    EXPECT_EQ(defaults.getString("NSNavPanelExpandedSizeForSaveMode"), "{1007, 576}");
    EXPECT_EQ(defaults.getBool("NSNavPanelExpandedStateForSaveMode"), true);
    ASSERT_TRUE(defaults.setString("NSNavPanelExpandedSizeForSaveMode", "{800, 600}"));
    EXPECT_EQ(defaults.getString("NSNavPanelExpandedSizeForSaveMode"), "{800, 600}");
    EXPECT_EQ(readText(defaults.filePath()).find("NSNavPanelExpandedStateForSaveMode"),
              std::string::npos);
    (void)defaults.remove("NSNavPanelExpandedSizeForSaveMode");
}

}  // namespace
}  // namespace dudodozo
