#include <gtest/gtest.h>

#include <filesystem>

#include "app/DeckVolumeAlert.h"
#include "app/KitRoot.h"
#include "install/Inst.h"
#include "platform/Bundle.h"
#include "platform/Defaults.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using platform::UserDefaults;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeText;

class KitRootResolution : public ::testing::Test {
  protected:
    TempDir dir{"kitroot"};
    std::string checkout = dir.str() + "/checkout";
    std::string bundle = checkout + "/build/Corvantis.app";

    void useBundle(const std::string& entries) {
        stdfs::create_directories(bundle + "/Contents");
        writeText(stdfs::path(bundle) / "Contents/Info.plist",
                  "<plist version=\"1.0\"><dict>" + entries + "</dict></plist>");
        platform::Bundle::setMainOverride(*platform::Bundle::atPath(bundle));
        Inst::resetForTesting();
    }
    void SetUp() override { (void)UserDefaults::standard().remove("kitRoot"); }
    void TearDown() override {
        (void)UserDefaults::standard().remove("kitRoot");
        platform::Bundle::setMainOverride(std::nullopt);
        Inst::resetForTesting();
    }
};

TEST_F(KitRootResolution, TakesTheFirstOfEnvironmentDefaultNeighbourhoodAndInstallRoot) {
    useBundle("<key>DudodozoInstallRoot</key><string>/opt/kit</string>");
    EXPECT_EQ(KitRoot::resolve(), "/opt/kit");
    writeText(stdfs::path(checkout) / "deck-serve.py", "");
    EXPECT_EQ(KitRoot::resolve(), checkout);
    writeText(stdfs::path(checkout) / "build/deck-serve.py", "");
    EXPECT_EQ(KitRoot::resolve(), checkout + "/build");
    ASSERT_TRUE(UserDefaults::standard().setString("kitRoot", "/remembered"));
    EXPECT_EQ(KitRoot::resolve(), "/remembered");
    {
        ScopedEnv empty("DUDODOZO_ROOT", "");
        EXPECT_EQ(KitRoot::resolve(), "/remembered");
    }
    ScopedEnv env("DUDODOZO_ROOT", "/from/env");
    EXPECT_EQ(KitRoot::resolve(), "/from/env");
}

TEST_F(KitRootResolution, ALockedInstallRootIgnoresEverythingElse) {
    useBundle(
        "<key>DudodozoInstallRoot</key><string>/opt/kit</string>"
        "<key>DudodozoLocksInstallRoot</key><string>YES</string>");
    writeText(stdfs::path(checkout) / "deck-serve.py", "");
    ASSERT_TRUE(UserDefaults::standard().setString("kitRoot", "/remembered"));
    ScopedEnv env("DUDODOZO_ROOT", "/from/env");
    EXPECT_EQ(KitRoot::resolve(), "/opt/kit");
}

TEST(DeckVolumeAlertTest, AsksAboutTheNearestExistingFolder) {
    TempDir dir("volume");
    std::string asked;
    auto refusal =
        DeckVolumeAlert::newDeckRefusal(dir.str() + "/not/yet/there", [&](const std::string& p) {
            asked = p;
            return false;
        });
    EXPECT_EQ(asked, dir.str());
    EXPECT_EQ(refusal,
              "corvantis can\u2019t save decks on that drive. Choose a folder on your computer.");
    EXPECT_FALSE(
        DeckVolumeAlert::newDeckRefusal("/no-such-root-folder/x", [&](const std::string& p) {
            asked = p;
            return true;
        }));
    EXPECT_EQ(asked, "/");
}

}  // namespace
}  // namespace dudodozo
