#include "deckservice/server/DeckHealthDiagnosis.h"

#include <gtest/gtest.h>

namespace dudodozo {
namespace {

using Kind = DeckHealthDisposition::Kind;

TEST(DeckHealthDiagnosis, NamesEveryPartThatFailedToLoad) {
    const std::string noSlides = "no <section class=\"slide\"> elements were found";
    struct Case {
        std::string probe;
        DeckHealthDisposition disposition;
    };
    const Case cases[] = {
        {R"({"slides":12,"runtime":true,"presenter":true,"grid":true})", {Kind::silent, {}}},
        {R"({"slides":0,"runtime":true,"presenter":true,"grid":true})",
         {Kind::warning, {noSlides}}},
        {R"({"slides":12,"runtime":true,"presenter":true})",
         {Kind::warning, {"sorter.js did not load, so G does nothing"}}},
        {R"({"slides":"12","runtime":1})",
         {Kind::warning,
          {noSlides, "deck-runtime.js did not load, so arrows and E do nothing",
           "presenter.js did not load, so P does nothing",
           "sorter.js did not load, so G does nothing"}}},
        {"not json", {Kind::indeterminate, {}}},
        {"[1,2]", {Kind::indeterminate, {}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeckHealthDiagnosis::disposition(c.probe), c.disposition) << c.probe;
}

}  // namespace
}  // namespace dudodozo
