// The fenced write from the page's request to the deck folder: admission, evaluation in the deck
// runtime, the landing, receipts and the git check-in of exactly the written paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "coordinator/CoordinatorDeckFixture.h"
#include "coordinator/fenced/CoordinatorConstants.h"
#include "platform/HexText.h"
#include "store/deck/DeckReceiptStore.h"
#include "store/deck/DeckVolumeSupport.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using platform::Json;
using testing::CoordinatorDeckTest;
using testing::readText;
using testing::slideSection;
using testing::writeText;

// The lines of a text.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// Every entry under the folder (relative path to the digest of its contents, folders as
// "<dir>"); .git and the store's publication lock file are left out.
std::map<std::string, std::string> tree(const stdfs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(root);
         it != stdfs::recursive_directory_iterator(); ++it) {
        const std::string rel = stdfs::relative(it->path(), root).string();
        if (rel == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (rel == ".dudodozo-publication.lock") continue;
        out[rel] = it->is_directory() ? "<dir>" : CoordinatorCore::sha256(readText(it->path()));
    }
    return out;
}

// No operation record is left: the operations folder is absent or empty.
bool noOperationRecords(const stdfs::path& deck) {
    return !stdfs::exists(deck / ".dudodozo-operations") ||
           testing::entryNames(deck / ".dudodozo-operations").empty();
}

std::vector<std::string> wroteOf(const CoordinatorResponse& response) {
    return response.wrote;
}

class FencedWrite : public CoordinatorDeckTest {
  protected:
    Json editBody(const stdfs::path& deck, const std::string& heading) {
        return Json{
            {"id", "s1"}, {"html", slideSection("s1", heading, 1)}, {"token", tokenOf(deck, "s1")}};
    }

    // The receipts of the deck, as stored.
    std::vector<Json> receipts(const stdfs::path& deck) {
        auto store = DeckReceiptStore::make(stdfs::canonical(deck).string());
        EXPECT_TRUE(store);
        auto snapshot = store->snapshot();
        EXPECT_TRUE(snapshot);
        return snapshot ? snapshot->rows : std::vector<Json>{};
    }
};

TEST_F(FencedWrite, AnEditLandsSourceAndDerivedFilesAndChecksInExactlyThem) {
    auto deck = makeDeck(true);
    writeText(deck / "untracked-draft.txt", "not part of the write");
    auto response = write(deck, "edit", editBody(deck, "Changed"));
    ASSERT_EQ(response.status, 200) << response.json();
    const Json& body = response.body;
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["source"], "saved");
    EXPECT_EQ(body["derived"], "current");
    EXPECT_EQ(body["history"], "recorded");
    EXPECT_EQ(body["writer"], "native");
    const std::string receiptID = body["receiptID"];
    EXPECT_TRUE(platform::isUUIDText(receiptID)) << receiptID;

    // The coordinates are those of the final, renumbered deck as it now is on disk.
    auto context = testing::loadDeckRuntime();
    const std::string saved = readText(deck / "deck.html");
    EXPECT_NE(saved.find("<h1>Changed</h1>"), std::string::npos);
    EXPECT_EQ(body["rev"], *context->callJSON("Dudodozo.tokenOf", {saved}));
    EXPECT_EQ(body["token"], tokenOf(deck, "s1"));

    const std::vector<std::string> written = {"deck-presented.html", "deck.html", "notes-en.js",
                                              "presenter-notes-EN.md"};
    EXPECT_EQ(wroteOf(response), written);
    EXPECT_EQ(readText(deck / ".dudodozo-native"), "page-1");
    EXPECT_TRUE(noOperationRecords(deck));
    EXPECT_FALSE(stdfs::exists(deck / ".dudodozo-journal"));

    // One commit of exactly the written paths.
    EXPECT_EQ(git(deck, {"log", "-1", "--format=%s"}), "dudodozo: edit\n");
    EXPECT_EQ(git(deck, {"rev-list", "--count", "HEAD"}), "2\n");
    auto changed = lines(git(deck, {"diff", "--name-only", "HEAD~1", "HEAD"}));
    std::vector<std::string> committed = written;
    std::erase(committed, "presenter-notes-EN.md");  // reordering left it as it was
    EXPECT_EQ(changed, committed);
    EXPECT_EQ(git(deck, {"status", "--porcelain", "--", "deck.html", "deck-presented.html",
                         "notes-en.js"}),
              "");

    // The receipt, finalized: only its allowed keys, no private operation keys.
    auto rows = receipts(deck);
    ASSERT_EQ(rows.size(), 1u);
    const Json& receipt = rows[0];
    EXPECT_EQ(receipt["receiptID"], receiptID);
    const std::set<std::string> allowed = {"receiptID",      "writer",         "ok",
                                           "error",          "source",         "sourceRecovery",
                                           "derived",        "derivedRebuilt", "derivedAt",
                                           "history",        "historyReason",  "derivedFailure",
                                           "historyFailure", "recentHistory",  "turnSettlement",
                                           "updatedAt"};
    for (const auto& [key, value] : receipt.items())
        EXPECT_TRUE(allowed.contains(key)) << key;
    EXPECT_EQ(receipt["derived"], "current");
    EXPECT_EQ(receipt["history"], "recorded");
}

TEST_F(FencedWrite, WithoutGitTheHistoryIsDisabled) {
    auto deck = makeDeck(false);
    auto response = write(deck, "edit", editBody(deck, "Changed"));
    ASSERT_EQ(response.status, 200) << response.json();
    EXPECT_EQ(response.body["source"], "saved");
    EXPECT_EQ(response.body["derived"], "current");
    EXPECT_EQ(response.body["history"], "disabled");
    EXPECT_TRUE(noOperationRecords(deck));
}

TEST_F(FencedWrite, RefusalsLeaveTheFolderAsItWas) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> arrange;
        std::string operation;
        std::string body;  // "" for the ordinary edit
        int status;
        std::string error;
        std::function<void(const Json&)> more;
    };
    const std::string runtime = testing::deckRuntimeText();
    auto replacedRuntime = [&](const std::string& from, const std::string& to) {
        std::string text = runtime;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const std::vector<Case> cases = {
        {"an operation outside the write surface", nullptr, "delete", "", 403, "bridge-refused",
         nullptr},
        {"a runtime whose descriptor has a function too many",
         [&](const stdfs::path& deck) {
             writeText(deck / "deck-runtime.js",
                       replacedRuntime("buildPresented: 2}, slide",
                                       "buildPresented: 2, extra: 1}, slide"));
         },
         "edit", "", 503, "pipeline-unavailable",
         [](const Json& body) {
             EXPECT_EQ(body["detail"], "ABI mismatch manifest:function-set");
             EXPECT_EQ(body["recovery"], (Json{{"action", "kit-sync"}}));
         }},
        {"a runtime without single-slide admission",
         [&](const stdfs::path& deck) {
             writeText(deck / "deck-runtime.js",
                       replacedRuntime("}, slideAdmissionVersion: 1};", "}};"));
         },
         "edit", "", 503, "pipeline-unavailable",
         [](const Json& body) {
             EXPECT_EQ(body["detail"], "selected runtime lacks single-slide admission version 1");
             EXPECT_EQ(body["recovery"], (Json{{"action", "kit-sync"}}));
         }},
        {"a runtime copy that is a folder",
         [](const stdfs::path& deck) {
             stdfs::remove(deck / "deck-runtime.js");
             stdfs::create_directory(deck / "deck-runtime.js");
         },
         "edit", "", 503, "pipeline-unavailable",
         [](const Json& body) {
             EXPECT_NE(body["detail"].get<std::string>().find("runtime is not a regular file"),
                       std::string::npos);
         }},
        {"a body that is an array", nullptr, "edit", "[]", 400, "invalid-request", nullptr},
        {"a body with a lone surrogate escape", nullptr, "edit", R"({"html": "\ud800x"})", 400,
         "bad-encoding", nullptr},
        {"an escaped backslash before the u", nullptr, "edit", R"({"html": "\\ud800x")", 400,
         "invalid-request", nullptr},
        {"a body carrying a native attempt", nullptr, "edit", R"({"webLLMNativeAttempt": null})",
         409, "native-turn-admission-unavailable", nullptr},
        {"an unknown gesture", nullptr, "state", R"({"gesture": "no-such-gesture"})", 400,
         "history-gesture-invalid",
         [](const Json& body) { EXPECT_EQ(body["failureCause"], "gesture-invalid"); }},
        {"an unreadable language table",
         [](const stdfs::path& deck) { writeText(deck / "deck-langs.json", "[]"); }, "edit", "",
         422, "invalid-language-config",
         [](const Json& body) {
             EXPECT_EQ(body["detail"], "deck-langs.json is not a JSON object");
         }},
        {"an operations entry that is not a folder",
         [](const stdfs::path& deck) { writeText(deck / ".dudodozo-operations", "x"); }, "edit", "",
         503, "content-recovery-unfinished", nullptr},
        {"a publication of the local deck server still moving",
         [](const stdfs::path& deck) { writeText(deck / ".dudodozo-source-journal", "x"); }, "edit",
         "", 503, "content-recovery-unfinished", nullptr},
        {"a stale section token", nullptr, "edit",
         R"({"id": "s1", "html": "<section class=\"slide\" data-id=\"s1\">x</section>", "token": "0000000000000000"})",
         409, "stale", nullptr},
        {"an edit of an unknown slide", nullptr, "edit", R"({"id": "s9", "html": "", "token": ""})",
         404, "unknown id", nullptr},
        {"notes of a language the deck lacks", nullptr, "note",
         R"({"lang": "fr", "id": "s1", "heading": "H", "lines": []})", 400, "unknown lang",
         nullptr},
        {"an insertion without its anchor", nullptr, "slide",
         R"({"id": "s3", "afterId": "s9", "html": "<section class=\"slide\" data-id=\"s3\">x</section>"})",
         400, "insert found no section boundary", nullptr},
        {"a review that is not text", nullptr, "review", R"({"md": 3})", 500, "bad-review",
         nullptr},
        {"a web chat's base token that no longer holds", nullptr, "state",
         R"({"webChatBaseToken": "abc"})", 409, "web-chat-stale-slide", nullptr},
        {"a picture without a gesture", nullptr, "image", R"({"id": "s1"})", 400,
         "history-gesture-required", nullptr},
        {"a slide restore without a host snapshot", nullptr, "revert",
         R"({"gesture": "restore", "interactionID": "i-1", "id": "s1", "token": "t", "commit": "c"})",
         409, "slide-revert-authority-unavailable", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto deck = makeDeck(false, std::string("deck-") + std::to_string(&c - cases.data()));
        if (c.arrange) c.arrange(deck);
        const auto before = tree(deck);
        const std::string body =
            c.body.empty() ? *platform::writeJson(editBody(deck, "Changed")) : c.body;
        auto response = writeBody(deck, c.operation, body);
        EXPECT_EQ(response.status, c.status) << response.json();
        EXPECT_EQ(response.body["ok"], false);
        EXPECT_EQ(response.body["error"], c.error);
        EXPECT_EQ(response.body["source"], "refused");
        EXPECT_TRUE(response.wrote.empty());
        if (c.more) c.more(response.body);
        EXPECT_EQ(tree(deck), before);
    }
    EXPECT_NE(std::find(logged_.begin(), logged_.end(),
                        "bridge REFUSED op=delete slug=deck: op outside the bridge write surface"),
              logged_.end());
}

TEST_F(FencedWrite, NativeAuthoredWritesMustNameTheirGesture) {
    auto deck = makeDeck(false);
    const auto before = tree(deck);
    int begun = 0;
    CoordinatorWriteObservationSink sink{
        .begin = [&](const CoordinatorWriteObservationPlan&) -> std::expected<void, std::string> {
            ++begun;
            return {};
        },
        .checkpoint = nullptr,
        .finish = nullptr};
    auto response = engine().write({.deckPath = deck.string(),
                                    .rawOperation = "edit",
                                    .bodyJSON = *platform::writeJson(editBody(deck, "X")),
                                    .client = "host",
                                    .claimedSlug = "deck",
                                    .pageSlug = std::string("deck"),
                                    .observation = sink});
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body["error"], "history-gesture-required");
    EXPECT_EQ(response.body["failureCause"], "native-r3-gesture-missing");
    EXPECT_EQ(begun, 0);
    EXPECT_EQ(tree(deck), before);
}

TEST_F(FencedWrite, ReadOnlyDecksAreRefusedBeforeTheirVolumeIsAsked) {
    auto deck = makeDeck(false);
    int observed = 0;
    DeckVolumeSupport::setReadOnlyEditObserver([&](const std::string&) { ++observed; });
    DeckVolumeSupport::setReadOnly(deck.string(), true);
    auto response = write(deck, "edit", editBody(deck, "X"));
    DeckVolumeSupport::setReadOnly(deck.string(), false);
    DeckVolumeSupport::setReadOnlyEditObserver(nullptr);
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(response.body["error"], "deck-read-only");
    EXPECT_EQ(response.body["userMessage"],
              "This deck is open read-only: corvantis can\u2019t save changes to a deck on its "
              "drive. Copy it to this computer to edit it.");
    EXPECT_EQ(observed, 1);
}

TEST_F(FencedWrite, AWriteThatChangesNothingLeavesNoMarkerAndNoRecord) {
    auto deck = makeDeck(true);
    const std::string current =
        "<section class=\"slide\" data-id=\"s1\"><h1>s1</h1><div class=\"foot\">Talk "
        "<span>1</span></div></section>";
    auto response =
        write(deck, "edit", Json{{"id", "s1"}, {"html", current}, {"token", tokenOf(deck, "s1")}});
    ASSERT_EQ(response.status, 200) << response.json();
    EXPECT_EQ(response.body["derived"], "current");
    EXPECT_EQ(response.body["derivedRebuilt"], false);
    EXPECT_TRUE(response.wrote.empty());
    EXPECT_FALSE(stdfs::exists(deck / ".dudodozo-native"));
    EXPECT_FALSE(stdfs::exists(deck / ".dudodozo-operations"));
    EXPECT_EQ(git(deck, {"rev-list", "--count", "HEAD"}), "1\n");
    auto rows = receipts(deck);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["derivedRebuilt"], false);
}

TEST_F(FencedWrite, NotesSlidesAndReviewsLand) {
    auto deck = makeDeck(true);
    // A note: the notes file and its script.
    auto note = write(deck, "note",
                      Json{{"lang", "en"},
                           {"id", "s2"},
                           {"heading", "Second, again"},
                           {"lines", Json::array({"Say it twice."})},
                           {"hash", nullptr}});
    ASSERT_EQ(note.status, 200) << note.json();
    EXPECT_FALSE(note.body.contains("rev"));
    EXPECT_NE(readText(deck / "presenter-notes-EN.md")
                  .find("### Second, again\n<!-- id: s2 -->\nSay it twice.\n"),
              std::string::npos);
    EXPECT_NE(readText(deck / "notes-en.js").find("Say it twice."), std::string::npos);

    // A new slide after s1: the footers are renumbered in the final deck.
    auto slide =
        write(deck, "slide",
              Json{{"id", "s3"}, {"afterId", "s1"}, {"html", slideSection("s3", "Third", 9)}});
    ASSERT_EQ(slide.status, 200) << slide.json();
    const std::string saved = readText(deck / "deck.html");
    EXPECT_NE(saved.find(slideSection("s3", "Third", 2)), std::string::npos);
    EXPECT_EQ(slide.body["token"], tokenOf(deck, "s3"));
    // The same insertion again finds the slide and changes nothing.
    auto again =
        write(deck, "slide",
              Json{{"id", "s3"}, {"afterId", "s1"}, {"html", slideSection("s3", "Third", 9)}});
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.wrote.empty());

    // A review, then a blank review that deletes it, checked in both times.
    auto review = write(deck, "review", Json{{"md", "# Review\n\nLooks good.\n"}});
    ASSERT_EQ(review.status, 200) << review.json();
    EXPECT_TRUE(std::ranges::binary_search(review.wrote, std::string("review.md")));
    EXPECT_EQ(readText(deck / "review.md"), "# Review\n\nLooks good.\n");
    auto removed = write(deck, "review", Json{{"md", " \n\t"}});
    ASSERT_EQ(removed.status, 200) << removed.json();
    EXPECT_EQ(removed.body["history"], "recorded");
    EXPECT_TRUE(std::ranges::binary_search(removed.wrote, std::string("review.md")));
    EXPECT_FALSE(stdfs::exists(deck / "review.md"));
    EXPECT_EQ(git(deck, {"ls-files", "review.md"}), "");
    EXPECT_EQ(git(deck, {"log", "-1", "--format=%s"}), "dudodozo: review\n");
    // With no review left, a blank review changes nothing.
    auto nothing = write(deck, "review", Json{{"md", ""}});
    EXPECT_EQ(nothing.status, 200);
    EXPECT_TRUE(nothing.wrote.empty());
    EXPECT_TRUE(noOperationRecords(deck));
}

TEST_F(FencedWrite, ATokenTheEnginesOwnRenumberingRetiredIsTakenForTheCurrentOne) {
    auto deck = makeDeck(false);
    auto context = testing::loadDeckRuntime();
    // The page writes s1 with a stale footer number; the derived deck renumbers it to 1.
    const std::string pageHTML = slideSection("s1", "One", 5);
    const std::string pageToken = *context->callJSON("Dudodozo.tokenOf", {pageHTML});
    auto first =
        write(deck, "edit", Json{{"id", "s1"}, {"html", pageHTML}, {"token", tokenOf(deck, "s1")}});
    ASSERT_EQ(first.status, 200) << first.json();
    EXPECT_NE(readText(deck / "deck.html").find(slideSection("s1", "One", 1)), std::string::npos);
    EXPECT_NE(first.body["token"], pageToken);
    ASSERT_EQ(engine().lineage().at(deck.string()).retiredSectionTokens.at("s1"),
              std::set<std::string>{pageToken});

    // A page that has not applied the projection yet still sends the token of what it wrote.
    auto second =
        write(deck, "edit",
              Json{{"id", "s1"}, {"html", slideSection("s1", "Two", 1)}, {"token", pageToken}});
    EXPECT_EQ(second.status, 200) << second.json();

    // Another program changes the deck: the lineage goes, and the same kind of token is stale.
    writeText(deck / "deck.html", testing::deckWithSlides({"s1", "s2"}));
    auto third =
        write(deck, "edit",
              Json{{"id", "s1"}, {"html", slideSection("s1", "Three", 1)}, {"token", pageToken}});
    EXPECT_EQ(third.status, 409) << third.json();
    EXPECT_EQ(third.body["error"], "stale");
    EXPECT_NE(std::find(logged_.begin(), logged_.end(),
                        "foreign write on deck: coordinator lineage reset"),
              logged_.end());
}

}  // namespace
}  // namespace dudodozo
