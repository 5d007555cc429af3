// Deck service calls: validation limits, the keyed JSON form, the runtime body JSON both ways.
#include <gtest/gtest.h>

#include "model/deckservice/DeckServiceCall.h"

namespace dudodozo {
namespace {

using platform::Json;
using F = DeckServiceFailure;

std::optional<F> failureOf(const DeckServiceCall& call) {
    auto valid = call.validate();
    return valid ? std::nullopt : std::optional<F>(valid.error());
}

DeckServiceCall imageWith(std::string dataURL, std::string name = "a.png") {
    return DeckServiceCall::image(std::move(name), std::move(dataURL), "s1", "tok", "<section/>",
                                  "i-1");
}

TEST(DeckServiceCall, ValidationLimits) {
    const std::string three(3, '\xe2');  // not valid text, but only bytes are counted
    struct Case {
        const char* what;
        DeckServiceCall call;
        std::optional<F> failure;
    };
    std::string url64 = "data:" + std::string(67'108'864 - 5, 'A');
    const Case cases[] = {
        {"language with editEntry false", DeckServiceCall::conflictRefresh("s", "en", false), F::invalidPayload},
        {"editEntry without language", DeckServiceCall::conflictRefresh("s", std::nullopt, true), F::invalidPayload},
        {"two-letter language", DeckServiceCall::conflictRefresh("s", "fr", true), std::nullopt},
        {"language of 128", DeckServiceCall::conflictRefresh("s", std::string(128, 'a'), true), std::nullopt},
        {"language of 129", DeckServiceCall::conflictRefresh("s", std::string(129, 'a'), true), F::invalidPayload},
        {"slide id of 1024", DeckServiceCall::history(std::string(1024, 's')), std::nullopt},
        {"slide id of 1025", DeckServiceCall::history(std::string(1025, 's')), F::invalidPayload},
        {"empty slide id", DeckServiceCall::history(""), F::invalidPayload},
        {"1200-byte slide id", DeckServiceCall::history(std::string(1200, 'x')), F::invalidPayload},
        {"slide id with NUL", DeckServiceCall::history(std::string("a\0b", 3)), F::invalidPayload},
        {"data URL of 64 MiB", imageWith(url64), std::nullopt},
        {"data URL one byte over", imageWith(url64 + "A"), F::imagePayloadTooLarge},
        {"oversized with a bad name", imageWith(url64 + "A", ""), F::invalidPayload},
        {"upper-case prefix", imageWith("DATA:x"), F::invalidPayload},
        {"review of 16 MiB", DeckServiceCall::review(std::string(16'777'216, 'r')), std::nullopt},
        {"review one byte over", DeckServiceCall::review(std::string(16'777'217, 'r')), F::reviewPayloadTooLarge},
        {"review with NUL", DeckServiceCall::review(std::string("a\0", 2)), F::invalidPayload},
        {"empty review", DeckServiceCall::review(""), std::nullopt},
        {"message of 16384", DeckServiceCall::gitCommit(std::string(16'384, 'm')), std::nullopt},
        {"message of 16385", DeckServiceCall::gitCommit(std::string(16'385, 'm')), F::invalidPayload},
        {"empty message", DeckServiceCall::gitCommit(""), F::invalidPayload},
        {"revert with bad interaction", DeckServiceCall::slideRevert("s", "c", "t", "a b"), F::invalidPayload},
        {"git use", DeckServiceCall::gitUse(true), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(failureOf(c.call), c.failure) << c.what;
}

TEST(DeckServiceCall, IdentifiersAndBlankReviews) {
    EXPECT_TRUE(DeckServiceValidation::validIdentifier("a-b.c:d_e9"));
    EXPECT_TRUE(DeckServiceValidation::validIdentifier(std::string(256, 'a')));
    for (std::string bad : {std::string(257, 'a'), std::string("a b"), std::string("a/b"),
                            std::string("a+b"), std::string("\xc3\xa9"), std::string()}) {
        EXPECT_FALSE(DeckServiceValidation::validIdentifier(bad)) << bad;
    }
    for (const char* blank : {"", "  \t\n", "\xc2\xa0", "\xe3\x80\x80", "\x1f"}) {
        EXPECT_TRUE(DeckServiceLimits::isReviewBlank(blank)) << blank;
    }
    for (const char* notBlank : {"\xe2\x80\x8b", "a", " \xcc\x81"}) {
        EXPECT_FALSE(DeckServiceLimits::isReviewBlank(notBlank)) << notBlank;
    }
}

TEST(DeckServiceCall, KeyedForm) {
    auto both = DeckServiceCall::fromJSON(Json{{"sections", Json::object()}, {"review", {{"md", ""}}}});
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message, "Invalid number of keys found, expected one.");
    auto extra = DeckServiceCall::fromJSON(Json{{"sections", Json::object()}, {"other", 1}});
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->operation, DeckServiceOperation::sections);
    for (Json fields : {Json{{"slideID", "s"}, {"editEntry", false}},
                        Json{{"slideID", "s"}, {"editEntry", false}, {"language", nullptr}}}) {
        auto call = DeckServiceCall::fromJSON(Json{{"conflictRefresh", fields}});
        ASSERT_TRUE(call);
        EXPECT_EQ(call->language, std::nullopt);
    }
    EXPECT_FALSE(DeckServiceCall::fromJSON(Json{{"gitUse", {{"enabled", 1}}}}));
    const DeckServiceCall calls[] = {
        DeckServiceCall::conflictRefresh("s", "en", true), imageWith("data:x"),
        DeckServiceCall::slideRevert("s", "c", "t", "i"), DeckServiceCall::gitConfig(true),
        DeckServiceCall::of(DeckServiceOperation::queueDrain)};
    for (const auto& call : calls) EXPECT_EQ(DeckServiceCall::fromJSON(call.toJSON()), call);
}

TEST(DeckServiceCall, RuntimeBodies) {
    EXPECT_EQ(DeckServiceCall::of(DeckServiceOperation::sections).runtimeBodyJSON(), "null");
    EXPECT_EQ(DeckServiceCall::conflictRefresh("s", "en", false).runtimeBodyJSON(), R"({"id":"s"})");
    EXPECT_EQ(DeckServiceCall::slideRevert("s/1", "c", "t", "i").runtimeBodyJSON(),
              R"({"commit":"c","gesture":"restore","id":"s\/1","interactionID":"i","token":"t"})");
    for (auto op : {DeckServiceOperation::gitState, DeckServiceOperation::queueDrain}) {
        EXPECT_EQ(DeckServiceCall::of(op).runtimeBodyJSON(), std::unexpected(F::invalidPayload));
    }
    // Every call with a runtime form reads back from its body.
    const DeckServiceCall calls[] = {
        DeckServiceCall::of(DeckServiceOperation::receiptSnapshot),
        DeckServiceCall::conflictRefresh("s", "en", true),
        DeckServiceCall::conflictRefresh("s", std::nullopt, false), imageWith("data:x"),
        DeckServiceCall::review("# r"), DeckServiceCall::history("s"),
        DeckServiceCall::slideRevert("s", "c", "t", "i")};
    for (const auto& call : calls) {
        auto runtime = runtimeOperation(call.operation);
        ASSERT_TRUE(runtime);
        EXPECT_EQ(DeckServiceCall::from(*runtime, *call.runtimeBodyJSON()), call) << toString(*runtime);
    }
}

TEST(DeckServiceCall, RuntimeBodiesAreReadExactly) {
    using R = DeckServiceRuntimeOperation;
    const std::string image =
        R"({"gesture":"image","interactionID":"i","id":"s","token":"t","html":"h","name":"n","dataURL":"data:x")";
    struct Case {
        R runtime;
        std::string body;
        bool ok;
    };
    const Case cases[] = {
        {R::sections, "null", true},
        {R::sections, "  null ", true},
        {R::sections, "{}", false},
        {R::sections, "", false},
        {R::conflictRefresh, R"({"id":"s","language":"en"})", false},
        {R::conflictRefresh, R"({"id":"s","language":"en","intent":"view"})", false},
        {R::image, image + "}", true},
        {R::image, image + R"(,"extra":1})", false},
        {R::image, R"({"gesture":"image","interactionID":"i","id":"s","token":"t","html":"h","name":"n"})", false},
        {R::image, R"({"gesture":"image","interactionID":"i","id":"s","token":"t","html":"h","name":1,"dataURL":"data:x"})", false},
        {R::image, R"({"gesture":"paste","interactionID":"i","id":"s","token":"t","html":"h","name":"n","dataURL":"data:x"})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeckServiceCall::from(c.runtime, c.body).has_value(), c.ok) << c.body;
    }
    for (const char* raw : {"/review", "/sections", "image"}) {
        EXPECT_EQ(DeckServiceCall::nativeCompoundWriterCall(raw, "null"),
                  std::unexpected(F::invalidPayload)) << raw;
    }
    auto revert = DeckServiceCall::nativeCompoundWriterCall(
        "/revert", R"({"gesture":"restore","interactionID":"i","id":"s","token":"t","commit":"c"})");
    ASSERT_TRUE(revert);
    EXPECT_EQ(*revert, DeckServiceCall::slideRevert("s", "c", "t", "i"));
}

}  // namespace
}  // namespace dudodozo
