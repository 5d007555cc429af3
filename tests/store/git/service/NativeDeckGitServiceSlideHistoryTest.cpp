#include <gtest/gtest.h>

#include <filesystem>

#include "store/git/service/ServiceFixture.h"

namespace dudodozo {
namespace {

using Service = NativeDeckGitService;
using Kind = Service::Failure::Kind;
namespace stdfs = std::filesystem;

class NativeDeckGitServiceSlideHistory : public testing::DeckGitServiceTest {};

TEST_F(NativeDeckGitServiceSlideHistory, RunsOfAnUnchangedSlideListOnce) {
    write("deck.html", testing::twoSlideDeck("A", "x"));
    commitAll("1");
    write("deck.html", testing::twoSlideDeck("A", "y"));
    const std::string a1 = commitAll("2");  // s1 unchanged
    write("deck.html", testing::twoSlideDeck("B", "y"));
    const std::string b = commitAll("3");
    write("deck.html", testing::twoSlideDeck("A", "y"));
    const std::string a2 = commitAll("4");

    auto response = service().history("s1");
    ASSERT_EQ(response.status, 200) << response.body.dump();
    const auto& history = response.body["history"];
    ASSERT_EQ(history.size(), 3u) << history.dump();
    EXPECT_EQ(history[0]["commit"], a2);
    EXPECT_EQ(history[1]["commit"], b);
    // Of the run 1, 2 only the newest is listed.
    EXPECT_EQ(history[2]["commit"], a1);
    EXPECT_EQ(response.body["workingMatchesLatest"], true);

    write("deck.html", testing::twoSlideDeck("C", "y"));
    EXPECT_EQ(service().history("s1").body["workingMatchesLatest"], false);
    // A slide missing from the working source.
    write("deck.html", "<html></html>");
    EXPECT_EQ(service().history("s1").body["workingMatchesLatest"], false);
    // Regular-expression characters match literally.
    EXPECT_EQ(service().history("s.").body["history"], platform::Json::array());
}

TEST_F(NativeDeckGitServiceSlideHistory, WithoutCommitsOrRepository) {
    write("deck.html", testing::twoSlideDeck());
    auto response = service().history("s1");
    ASSERT_EQ(response.status, 409) << response.body.dump();  // git log fails on an unborn branch
    EXPECT_EQ(response.body["error"], "native-history");

    write("other.txt", "x");
    git(deck_, {"add", "other.txt"});
    git(deck_, {"commit", "-q", "-m", "unrelated"});
    auto empty = service().history("s1");
    ASSERT_EQ(empty.status, 200) << empty.body.dump();
    EXPECT_EQ(empty.body["history"], platform::Json::array());
    EXPECT_EQ(empty.body["workingMatchesLatest"], false);

    stdfs::remove_all(deck_ / ".git");
    auto noRepository = service().history("s1");
    EXPECT_EQ(noRepository.status, 200);
    EXPECT_EQ(noRepository.body, (platform::Json{{"history", platform::Json::array()}}));
}

TEST_F(NativeDeckGitServiceSlideHistory, HistoricalSelectedSource) {
    write("other.html", "o");
    const std::string withoutSource = commitAll("no source yet");
    write("deck.html", "version one");
    const std::string one = commitAll("one");
    write("deck.html", "version two");
    commitAll("two");

    auto found = service().historicalSelectedSource(one);
    ASSERT_TRUE(found.source) << found.refusal->body.dump();
    EXPECT_EQ(found.source->relativePath, "deck.html");
    EXPECT_EQ(platform::toString(found.source->bytes), "version one");

    struct Case {
        std::string commit;
        int status;
        std::string code;
    } cases[] = {
        {one.substr(0, 12), 400, "slide-revert-commit-invalid"},
        {std::string(40, 'e'), 404, "slide-revert-commit-missing"},
        {withoutSource, 409, "slide-revert-source-missing"},
    };
    for (const auto& c : cases) {
        auto result = service().historicalSelectedSource(c.commit);
        ASSERT_TRUE(result.refusal) << c.code;
        EXPECT_EQ(result.refusal->status, c.status) << c.code;
        EXPECT_EQ(result.refusal->body["error"], c.code);
    }

    stdfs::remove(deck_ / "deck.html");
    stdfs::create_symlink("other.html", deck_ / "deck.html");
    const std::string linked = commitAll("linked");
    stdfs::remove(deck_ / "deck.html");
    write("deck.html", "plain again");
    auto link = service().historicalSelectedSource(linked);
    ASSERT_TRUE(link.refusal);
    EXPECT_EQ(link.refusal->body["error"], "slide-revert-history-unavailable");
    EXPECT_EQ(link.refusal->body["detail"], "Git history contains a non-regular object");
}

TEST_F(NativeDeckGitServiceSlideHistory, ContentOfAVersion) {
    write("deck.html",
          "<section data-id=\"s1\"><img src=\"./assets/a.png?v=2\"><img src=\"assets/b.png\">"
          "<script src=\"deck-runtime.js\"></script><script src=\"notes-en.js\"></script>"
          "<div style=\"background: url('assets/b.png')\"></div>"
          "<img src=\"https://example.com/x.png\"><img src=\"data:image/png;base64,AA\">"
          "<link rel=\"stylesheet\" href=\"https://cdn.example.com/a.css\"></section>");
    write("assets/a.png", "A");
    write("assets/b.png", "B");
    write("presenter-notes-en.md", "notes");
    const std::string commit = commitAll("content");

    auto version = service().contentVersion(commit, "deck.html",
                                            {"presenter-notes-en.md", "presenter-notes-de.md"});
    ASSERT_TRUE(version) << version.error().description();
    EXPECT_EQ(version->head, commit);
    std::vector<std::string> names;
    for (const auto& [path, bytes] : version->files)
        names.push_back(path);
    EXPECT_EQ(names, (std::vector<std::string>{"assets/a.png", "assets/b.png", "deck.html",
                                               "presenter-notes-en.md"}));
    EXPECT_EQ(version->missing,
              (std::vector<std::string>{"hidden-slides.js", "presenter-notes-de.md"}));
    EXPECT_EQ(platform::toString(version->files["assets/a.png"]), "A");
}

TEST_F(NativeDeckGitServiceSlideHistory, ContentVersionRefusals) {
    write("deck.html", "<p>base</p>");
    const std::string base = commitAll("base");
    struct Case {
        std::string source;
        std::string failure;
    } cases[] = {
        {"<img src=\"assets/a%20b.png\">",
         "This version uses a resource outside the supported assets folder: assets/a%20b.png."},
        {"<img src=\"assets/../x.png\">",
         "This version uses a resource outside the supported assets folder: assets/../x.png."},
        {"<img src=\"pictures/x.png\">",
         "This version uses a resource outside the supported assets folder: pictures/x.png."},
        {"<img src=\"assets/none.png\">",
         "The version is missing assets/none.png. Nothing was restored."},
        {"<link rel=\"stylesheet\" href=\"style.css\">",
         "This version depends on a separate stylesheet or linked file. corvantis cannot yet "
         "restore those together; nothing was changed."},
        {"<img srcset=\"a.png 2x\">",
         "This version uses responsive images or external media that corvantis cannot yet "
         "restore together. Nothing was changed."},
    };
    for (const auto& c : cases) {
        write("deck.html", c.source);
        const std::string commit = commitAll(c.source);
        auto version = service().contentVersion(commit, "deck.html", {});
        ASSERT_FALSE(version) << c.source;
        EXPECT_EQ(version.error().kind, Kind::unsafeTree) << c.source;
        EXPECT_EQ(version.error().description(), c.failure);
    }

    git(deck_, {"checkout", "-q", "-b", "side"});
    write("deck.html", "<p>side</p>");
    const std::string side = commitAll("side");
    git(deck_, {"checkout", "-q", "main"});
    auto elsewhere = service().contentVersion(side, "deck.html", {});
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().description(),
              "Choose a version from this deck's current history.");
    EXPECT_EQ(service().contentVersion(base, "sub/deck.html", {}).error().description(),
              "This deck version is unavailable.");
}

TEST_F(NativeDeckGitServiceSlideHistory, WorkingTreeChangesSinceACheckpoint) {
    write("deck.html", "a");
    write(".gitignore", "ignored.png\n");
    const std::string checkpoint = commitAll("checkpoint");
    write("deck.html", "b");
    write("assets/new.png", "p");
    write("ignored.png", "i");
    write(".dudodozo/feedback.json", "{}");
    write(".dudodozo-publication.lock", "");
    auto changes = service().workingTreeChanges(checkpoint);
    ASSERT_TRUE(changes) << changes.error().description();
    EXPECT_EQ(*changes, (std::vector<std::string>{"assets/new.png", "deck.html"}));

    EXPECT_EQ(service().workingTreeChanges("HEAD").error().description(),
              "The checkpoint is not an exact commit identity");
    EXPECT_EQ(service().workingTreeChanges(std::string(40, '3')).error().description(),
              "The checkpoint is no longer in this deck's history");
}

}  // namespace
}  // namespace dudodozo
