// The deck runtime's edit functions in JavaScriptCore, as the application loads the runtime, over
// the table that DeckRuntimeEdits.test.js also runs in Node.js.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Json.h"
#include "store/DeckRuntimeFixture.h"

namespace dudodozo {
namespace {

TEST(DeckRuntimeEdits, EveryCaseOfTheTable) {
    const std::filesystem::path here =
        std::filesystem::path(CORVANTIS_SOURCE_DIR) / "tests/coordinator/fenced";
    auto context = testing::loadDeckRuntime();
    ASSERT_TRUE(context);
    ASSERT_TRUE(context->evaluate(testing::readText(here / "DeckRuntimeEditCases.js")));
    ASSERT_TRUE(context->setGlobal(
        "__CASES__", platform::Json(testing::readText(here / "DeckRuntimeEditCases.json"))));
    auto failures = context->evaluate(
        "JSON.stringify(runDeckRuntimeEditCases(Dudodozo, JSON.parse(__CASES__)))");
    ASSERT_TRUE(failures) << failures.error().message;
    auto list = platform::Json::parse(*failures->toString());
    EXPECT_EQ(list.size(), 0u) << list.dump(1);
    auto count = context->evaluate("JSON.parse(__CASES__).length");
    EXPECT_GT(std::stoi(*count->toString()), 30);
}

}  // namespace
}  // namespace dudodozo
