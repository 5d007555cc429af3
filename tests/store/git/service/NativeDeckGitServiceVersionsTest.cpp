#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/Log.h"
#include "store/git/service/ServiceFixture.h"

namespace dudodozo {
namespace {

using Service = NativeDeckGitService;

std::string slides(const std::vector<std::pair<std::string, std::string>>& list) {
    std::string text = "<html><body>\n";
    for (const auto& [id, body] : list) {
        text += "<section class=\"slide\" data-id=\"" + id + "\">" + body + "</section>\n";
    }
    return text + "</body></html>\n";
}

std::vector<std::pair<std::string, std::string>> numbered(int count, const std::string& prefix) {
    std::vector<std::pair<std::string, std::string>> list;
    for (int i = 1; i <= count; ++i)
        list.push_back({"s" + std::to_string(i), prefix + std::to_string(i)});
    return list;
}

TEST(NativeDeckGitServiceVersionSummary, Summaries) {
    const auto four = numbered(4, "slide ");
    auto fourEdited = four;
    fourEdited[3].second = "slide 4!!";
    auto swapped = four;
    std::swap(swapped[0], swapped[1]);
    auto grown = four;
    grown.push_back({"s5", "new"});
    const auto twelve = numbered(12, "a");
    const auto twelveEdited = numbered(12, "b");

    struct Case {
        std::string name;
        std::string before, after;
        std::vector<std::string> paths;
        std::string subject;
        Service::VersionSummary expected;
    } cases[] = {
        {"first commit",
         "",
         slides(four),
         {"deck.html"},
         "auto: start",
         {"New slides #1, #2, #3, #4", false}},
        {"small automatic",
         slides(four),
         slides(fourEdited),
         {"deck.html"},
         "auto: typing",
         {"Edited slides #4", true}},
        {"ordinary subject",
         slides(four),
         slides(fourEdited),
         {"deck.html"},
         "Fix title",
         {"Fix title \u2014 Edited slides #4", false}},
        {"twelve edited",
         slides(twelve),
         slides(twelveEdited),
         {"deck.html"},
         "dudodozo: edit",
         {"Edited slides #1, #2, #3, #4, #5, #6, #7, #8\u2026", false}},
        {"reordered",
         slides(four),
         slides(swapped),
         {"deck.html"},
         "auto: move",
         {"Reordered slides", false}},
        {"hidden only",
         slides(four),
         slides(four),
         {"hidden-slides.js"},
         "auto: hide",
         {"Hidden slides", false}},
        {"several parts",
         slides(four),
         slides(grown),
         {"deck.html", "presenter-notes-en.md", "assets/a.png"},
         "auto: more",
         {"New slides #5 \u00b7 Speaker notes \u00b7 Images", false}},
        {"nothing",
         slides(four),
         slides(four),
         {"other.txt"},
         "note",
         {"note \u2014 Deck checkpoint", false}},
        {"removed",
         slides(four),
         slides({four[0], four[2], four[3]}),
         {"deck.html"},
         "auto: cut",
         {"Removed slides #2", false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Service::versionSummary(c.before, c.after, c.paths, c.subject), c.expected)
            << c.name;
    }
    // The subject is kept to 160 characters.
    auto long_ = Service::versionSummary("", "", {}, std::string(200, 'x'));
    EXPECT_EQ(long_.text, std::string(160, 'x') + " \u2014 Deck checkpoint");
}

class NativeDeckGitServiceVersions : public testing::DeckGitServiceTest {};

TEST_F(NativeDeckGitServiceVersions, PagesOfSixty) {
    write("deck.html", slides(numbered(2, "v")));
    commitAll("start");
    // A commit outside the page's paths is never listed.
    write("other.txt", "x");
    commitAll("unrelated");
    const std::string script = writeScript(
        "commits",
        "cd '" + deck_.string() +
            "' && for i in $(seq 1 60); do echo \"<section data-id=\\\"s1\\\">$i</section>\" "
            "> deck.html; git -c user.name=T -c user.email=t@e commit -qam \"auto: $i\"; done");
    ASSERT_EQ(std::system(script.c_str()), 0);
    const std::string head = this->head();

    auto first = service().versions(0, std::nullopt);
    ASSERT_EQ(first.status, 200) << first.body.dump();
    ASSERT_EQ(first.body["versions"].size(), 60u);
    EXPECT_EQ(first.body["head"], head);
    EXPECT_EQ(first.body["nextOffset"], 60);
    EXPECT_EQ(first.body["versions"][0]["subject"], "auto: 60");
    EXPECT_EQ(first.body["versions"][0]["commit"], head);
    EXPECT_EQ(first.body["versions"][0]["summary"], "Edited slides #1");
    EXPECT_EQ(first.body["versions"][0]["small"], true);

    auto second = service().versions(60, head);
    ASSERT_EQ(second.status, 200) << second.body.dump();
    ASSERT_EQ(second.body["versions"].size(), 1u);
    EXPECT_EQ(second.body["versions"][0]["subject"], "start");
    EXPECT_EQ(second.body["versions"][0]["summary"], "start \u2014 New slides #1, #2");
    EXPECT_FALSE(second.body.contains("nextOffset"));

    auto past = service().versions(1'000'000, std::nullopt);
    ASSERT_EQ(past.status, 200);
    EXPECT_EQ(past.body["versions"], platform::Json::array());
}

TEST_F(NativeDeckGitServiceVersions, RefusalsNameTheirIssue) {
    write("deck.html", slides(numbered(1, "v")));
    const std::string head = commitAll("start");
    platform::log::setCapture(true);
    struct Case {
        std::int64_t offset;
        std::optional<std::string> expectedHead;
        std::string issue;
    } cases[] = {
        {1'000'001, std::nullopt, "versionUnavailable"},
        {-1, std::nullopt, "versionUnavailable"},
        {0, std::string(40, 'a'), "historyChanged"},
    };
    for (const auto& c : cases) {
        auto response = service().versions(c.offset, c.expectedHead);
        EXPECT_EQ(response.status, 409);
        EXPECT_EQ(response.body["error"], "git-versions-unavailable");
        EXPECT_EQ(response.body["historyIssue"], c.issue);
        EXPECT_EQ(response.body["detail"],
                  NativeDeckHistoryReadIssues::userMessage(
                      *NativeDeckHistoryReadIssues::fromRawValue(c.issue)));
    }
    auto lines = platform::log::captured();
    platform::log::setCapture(false);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "corvantis Past Versions read refused: historyChanged");

    DudodozoHistoryMode::overrideCurrentForTesting(
        DudodozoHistoryMode(DudodozoHistoryMode::Kind::localUndoOnly));
    auto undoOnly = service().versions(0, std::nullopt);
    EXPECT_EQ(undoOnly.body["error"], DudodozoHistoryMode::refusalCode);
    EXPECT_FALSE(undoOnly.body.contains("historyIssue"));
}

TEST_F(NativeDeckGitServiceVersions, ASourceUnderAnotherNameIsSummarisedAgainstNothing) {
    write("deck-v0.1.html", slides(numbered(1, "old")));
    commitAll("old name");
    git(deck_, {"mv", "deck-v0.1.html", "deck.html"});
    commitAll("renamed");
    auto page = service().versions(0, std::nullopt);
    ASSERT_EQ(page.status, 200) << page.body.dump();
    ASSERT_EQ(page.body["versions"].size(), 1u);
    EXPECT_EQ(page.body["versions"][0]["summary"], "renamed \u2014 New slides #1");
}

}  // namespace
}  // namespace dudodozo
