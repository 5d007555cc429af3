#include "deckservice/server/DudodozoNotesLanguages.h"

#include <gtest/gtest.h>

#include "deckservice/DudodozoAISetup.h"
#include "platform/Defaults.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using Languages = std::vector<std::string>;

TEST(DudodozoNotesLanguages, KeepsOnlyKnownCodesAndFallsBackToEnglish) {
    testing::TempDir dir;
    auto defaults = platform::UserDefaults::inFolder(dir.str(), "notes");
    ASSERT_TRUE(defaults);
    auto& d = **defaults;
    EXPECT_EQ(DudodozoNotesLanguages::shown(d), Languages{"en"});

    ASSERT_TRUE(d.setJson(DudodozoNotesLanguages::shownKey, {"fr", "xx", "en", "fr"}));
    EXPECT_EQ(DudodozoNotesLanguages::shown(d), (Languages{"fr", "en", "fr"}));
    for (const nlohmann::json& unusable : {nlohmann::json::array(), nlohmann::json{"xx"},
                                           nlohmann::json("en"), nlohmann::json{"en", 3}}) {
        ASSERT_TRUE(d.setJson(DudodozoNotesLanguages::shownKey, unusable));
        EXPECT_EQ(DudodozoNotesLanguages::shown(d), Languages{"en"}) << unusable.dump();
    }

    DudodozoNotesLanguages::setShown(d, {"es", "de", "es"});
    EXPECT_EQ(d.getJson(DudodozoNotesLanguages::shownKey), (nlohmann::json{"de", "es"}));
    DudodozoNotesLanguages::setShown(d, {});
    EXPECT_EQ(d.getJson(DudodozoNotesLanguages::shownKey), nlohmann::json{"en"});
}

TEST(DudodozoAISetup, DigestTextIsLowerCaseHex) {
    EXPECT_EQ(DudodozoAISetup::sha256({}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace dudodozo
