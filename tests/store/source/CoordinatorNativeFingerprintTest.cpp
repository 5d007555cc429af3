#include "store/source/CoordinatorNativeFingerprint.h"

#include <gtest/gtest.h>

#include "platform/Json.h"
#include "platform/Text.h"
#include "store/DeckRuntimeFixture.h"
#include "store/source/CoordinatorRuntime.h"

namespace dudodozo {
namespace {

using platform::Json;
using Fp = CoordinatorNativeFingerprint;

TEST(NativeFingerprint, TokenIsTheFirstEightBytesOfSHA1) {
    EXPECT_EQ(Fp::token("abc"), "a9993e364706816a");
    EXPECT_EQ(Fp::token(""), "da39a3ee5e6b4b0d");
    EXPECT_EQ(Fp::agreementSample.size(), 77u);
}

TEST(NativeFingerprint, RowsThatCannotCutTheTextGiveNothing) {
    // "a😀b": units a, high, low, b.
    const std::string text = "a\U0001F600b";
    struct Case {
        const char* rows;
        bool usable;
    } cases[] = {
        {R"([["x",0,4]])", true},    {R"([["x",1,3],["y",3,4]])", true},
        {R"([["x",2,4]])", false},    // starts on the low half
        {R"([["x",0,2]])", false},    // ends after the high half
        {R"([["x",3,2]])", false},    // start after end
        {R"([["x",0,5]])", false},    // past the text
        {R"([["x",0,1,2]])", false},  // four elements
        {R"([[1,0,1]])", false},      // id not a string
        {R"([["x",-1,1]])", false},  {R"([["x",0.5,1]])", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Fp::tokens(text, *platform::parseJson(c.rows)).has_value(), c.usable) << c.rows;
    }
    auto later = Fp::tokens(text, *platform::parseJson(R"([["x",0,1],["x",3,4]])"));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->sections.at("x"), Fp::token("b"));
    EXPECT_EQ(later->revision, Fp::token(text));
    auto pair = Fp::tokens(text, *platform::parseJson(R"([["x",1,3]])"));
    EXPECT_EQ(pair->sections.at("x"), Fp::token("\U0001F600"));
}

TEST(NativeFingerprint, TheToolkitRuntimeAgreesAndItsTokensAreUsedNatively) {
    auto context = testing::loadDeckRuntime();
    ASSERT_TRUE(context);
    EXPECT_TRUE(Fp::agrees(*context));
    EXPECT_EQ(*context->evaluate("__COORDINATOR_NATIVE_TOKEN__")->toString(), "agreed");

    const std::string deck = testing::deckWithSlides({"intro", "caf\u00e9-2", "end"});
    auto fp = CoordinatorCore::fingerprint(deck, *context);
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->revision, Fp::token(deck));
    ASSERT_EQ(fp->sectionTokens.size(), 3u);
    auto runtime = platform::parseJson(
        *context->evaluate("JSON.stringify(Dudodozo.tokensOf(__COORDINATOR_TEXT__))")->toString());
    for (const auto& [id, token] : fp->sectionTokens)
        EXPECT_EQ(runtime->at(id), token) << id;
}

TEST(NativeFingerprint, ARuntimeThatHashesDifferentlyIsUsedThroughItsOwnFunctions) {
    const std::string runtime = [] {
        std::string text = testing::deckRuntimeText();
        const std::string from =
            "function tokenOf(text) { return sha1Hex(String(text)).slice(0, 16); }";
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos);
        text.replace(
            at, from.size(),
            "function tokenOf(text) { return sha1Hex(String(text).normalize('NFD')).slice(0, "
            "16); }");
        return text;
    }();
    auto context = CoordinatorCore::loadContext(platform::asBytes(runtime), "rt");
    ASSERT_TRUE(context) << context.error();
    const std::string deck = testing::deckWithSlides({"caf\u00e9"});
    auto fp = CoordinatorCore::fingerprint(deck, **context);
    ASSERT_TRUE(fp);
    EXPECT_EQ(*(*context)->evaluate("__COORDINATOR_NATIVE_TOKEN__")->toString(), "differs");
    EXPECT_NE(fp->revision, Fp::token(deck));
    EXPECT_EQ(fp->revision, Fp::token(platform::Text::nfd(deck)));
    // The verdict is kept: a later fingerprint does not run the self-test again.
    ASSERT_TRUE(
        (*context)->evaluate("Dudodozo.tokenOf = function () { throw new Error('x'); }; 1"));
    EXPECT_FALSE(Fp::agrees(**context));
}

TEST(NativeFingerprint, ADeckWithoutSlidesFallsBackToTheRuntimesTokens) {
    auto context = testing::loadDeckRuntime();
    ASSERT_TRUE(context);
    auto fp = CoordinatorCore::fingerprint("<p>no slides</p>", *context);
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->revision, Fp::token("<p>no slides</p>"));
    EXPECT_TRUE(fp->sectionTokens.empty());
    ASSERT_TRUE(context->evaluate("Dudodozo.tokensOf = function () { return 3; }; 1"));
    EXPECT_FALSE(CoordinatorCore::fingerprint("<p>no slides</p>", *context));
}

}  // namespace
}  // namespace dudodozo
