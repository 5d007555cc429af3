#include "store/source/CoordinatorHiddenSlides.h"

#include <gtest/gtest.h>

namespace dudodozo {
namespace {

using Ids = std::vector<std::string>;

TEST(HiddenSlides, ReadsOnlyAPlainListOfIdsAndNumbers) {
    const Ids order = {"a", "b", "c"};
    struct Case {
        std::optional<std::string> text;
        std::optional<Ids> hidden;
    } cases[] = {
        {std::nullopt, Ids{}},
        {"", Ids{}},
        {"  // nothing hidden\n/* really */\n", Ids{}},
        {"DECK_HIDDEN = [2, 'b'];", Ids{"b"}},
        {"window . DECK_HIDDEN=['c',1,]", Ids{"a", "c"}},
        {"window.DECK_HIDDEN = [\"c\", 0, 4, 99];", Ids{"c"}},
        {"window.DECK_HIDDEN = [\n  'a', // the intro\n  3\n];\n", Ids{"a", "c"}},
        {"DECK_HIDDEN = ['x'];", std::nullopt},
        {"DECK_HIDDEN = [07];", std::nullopt},
        {"DECK_HIDDEN = [f()];", std::nullopt},
        {"DECK_HIDDEN = [ids];", std::nullopt},
        {"DECK_HIDDEN = ['a']; DECK_HIDDEN = ['b'];", std::nullopt},
        {"DECK_HIDDEN = ['a', /* b */ 'c'];", std::nullopt},
        {"DECK_HIDDEN = [99999999999999999999];", std::nullopt},
        {"var DECK_HIDDEN = ['a'];", std::nullopt},
        {"DECK_HIDDEN = ['a' 'b'];", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CoordinatorCore::unifiedProjectionHiddenIDs(c.text, order), c.hidden)
            << c.text.value_or("<none>");
    }
    EXPECT_EQ(CoordinatorCore::unifiedProjectionHiddenIDs("DECK_HIDDEN = ['it\\'s', \"q\\\"\"];",
                                                          {"it's", "q\"", "z"}),
              (Ids{"it's", "q\""}));
}

TEST(HiddenSlides, KeepsTheHiddenChoicesForARestoredOrder) {
    const Ids current = {"a", "b", "c"};
    // 'b' is hidden by number; in the restored order it moves and 'c' disappears.
    const std::string text = "// hidden in the talk\nwindow.DECK_HIDDEN = [2, 'c'];\n";
    auto kept = CoordinatorCore::keptHiddenSidecar(text, current, {"b", "a"});
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, "// hidden in the talk\nwindow.DECK_HIDDEN = [\"b\"];\n");

    // Already reads the same under the restored order: no new file.
    EXPECT_EQ(CoordinatorCore::keptHiddenSidecar("DECK_HIDDEN = ['a'];", current, {"c", "a"}),
              std::nullopt);
    // Unreadable: no new file either.
    EXPECT_EQ(CoordinatorCore::keptHiddenSidecar("DECK_HIDDEN = [x];", current, {"a"}),
              std::nullopt);
    // Two statements cannot be rewritten in place: the whole file is replaced.
    EXPECT_EQ(CoordinatorCore::keptHiddenSidecar("DECK_HIDDEN = [1];\nDECK_HIDDEN = [1];\n", {"a"},
                                                 {"b", "a"}),
              std::nullopt);
    EXPECT_EQ(CoordinatorCore::keptHiddenSidecar("DECK_HIDDEN = [1];", {"a", "b"}, {"b", "a"}),
              "window.DECK_HIDDEN = [\"a\"];");
    EXPECT_EQ(
        CoordinatorCore::keptHiddenSidecar("DECK_HIDDEN = [1] // x", {"a/b", "c"}, {"c", "a/b"}),
        "window.DECK_HIDDEN = [\"a/b\"];// x");
}

}  // namespace
}  // namespace dudodozo
