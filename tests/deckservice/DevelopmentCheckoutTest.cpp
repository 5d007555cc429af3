#include "deckservice/DevelopmentCheckout.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/TempDir.h"

namespace dudodozo {
namespace {

TEST(DevelopmentCheckout, FindsTheNearerCheckoutHoldingBothMarks) {
    testing::TempDir dir;
    const auto outer = dir.path();
    const auto inner = outer / "build";
    std::filesystem::create_directories(inner / "Corvantis.app");
    const std::string bundle = (inner / "Corvantis.app").string();
    auto mark = [](const std::filesystem::path& folder, bool git, bool server) {
        if (git) std::filesystem::create_directories(folder / ".git");
        if (server) testing::writeText(folder / "deck-serve.py", "");
    };
    EXPECT_EQ(DevelopmentCheckout::root(bundle, "/ignored"), std::nullopt);
    mark(outer, true, false);
    mark(inner, false, true);
    EXPECT_EQ(DevelopmentCheckout::root(bundle, "/ignored"), std::nullopt);
    mark(outer, true, true);
    EXPECT_EQ(DevelopmentCheckout::root(bundle, "/ignored"), outer.string());
    mark(inner, true, true);
    EXPECT_EQ(DevelopmentCheckout::root(bundle, "/ignored"), inner.string());
}

}  // namespace
}  // namespace dudodozo
