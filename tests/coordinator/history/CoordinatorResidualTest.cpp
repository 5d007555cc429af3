// Residual private writes: the review file and pictures, each one path landed behind its own
// operation record with a certificate and a receipt; their refusals; and their recovery after a
// real crash at every mutating step.
#include <gtest/gtest.h>

#include <filesystem>

#include "coordinator/CoordinatorDeckFixture.h"
#include "coordinator/fenced/CoordinatorConstants.h"
#include "coordinator/history/CoordinatorResidual.h"
#include "platform/Base64.h"
#include "platform/HexText.h"
#include "store/deck/DeckReceiptStore.h"
#include "support/CrashHarness.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using platform::Json;
using testing::ChildEnding;
using testing::CoordinatorDeckTest;
using testing::readText;
using testing::writeText;

// A 1x1 PNG.
const char* kPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg"
    "==";

bool noOperationRecords(const stdfs::path& deck) {
    const auto log = FileStore::operationWALSnapshot(deck.string());
    return log.kind == FileStore::OperationWALSnapshot::Kind::records && log.records.empty();
}

class Residual : public CoordinatorDeckTest {
  protected:
    std::optional<Json> receiptOf(const stdfs::path& deck, const std::string& receiptID) {
        auto store = DeckReceiptStore::make(stdfs::canonical(deck).string());
        if (!store) return std::nullopt;
        auto read = store->read(receiptID);
        return read && *read ? std::optional(**read) : std::nullopt;
    }
    CoordinatorResponse review(const stdfs::path& deck, const std::string& md) {
        return CoordinatorCore::review(engine(), stdfs::canonical(deck).string(), md);
    }
    CoordinatorResponse image(const stdfs::path& deck, const std::string& name,
                              const std::string& dataURL) {
        return CoordinatorCore::image(engine(), stdfs::canonical(deck).string(), name, dataURL);
    }
};

TEST_F(Residual, AReviewLandsOnePathWithItsRecordCertificateAndReceipt) {
    auto deck = makeDeck(true);
    auto written = review(deck, "# Review\n\nLooks good.\n");
    ASSERT_EQ(written.status, 200) << written.json();
    EXPECT_EQ(written.body["ok"], true);
    EXPECT_EQ(written.body["source"], "saved");
    EXPECT_EQ(written.body["history"], "recorded");
    EXPECT_EQ(written.wrote, std::vector<std::string>{"review.md"});
    EXPECT_EQ(readText(deck / "review.md"), "# Review\n\nLooks good.\n");
    const std::string receiptID = written.body["receiptID"];
    EXPECT_TRUE(platform::isUUIDText(receiptID));
    auto stored = receiptOf(deck, receiptID);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["source"], "saved");
    EXPECT_FALSE(stored->contains("_operationWALAuthority"));
    EXPECT_TRUE(noOperationRecords(deck));
    EXPECT_EQ(git(deck, {"log", "-1", "--format=%s"}), "dudodozo: review\n");
    EXPECT_EQ(git(deck, {"show", "--name-only", "--format=", "HEAD"}), "review.md\n");
}

TEST_F(Residual, ReviewTextsAgainstWhatTheFileHolds) {
    const struct {
        const char* name;
        std::optional<std::string> onDisk;
        std::string md;
        int status;
        std::string error;
        std::optional<std::string> after;  // none: no file
        bool writes;
    } cases[] = {
        {"the same text with CR LF ends", "a\r\nb\r\n", "a\nb\n", 200, "", "a\r\nb\r\n", false},
        {"blank text without a file", std::nullopt, " \n\t", 200, "", std::nullopt, false},
        {"blank text deletes the file", "old\n", "  \n", 200, "", std::nullopt, true},
        {"a new text replaces the file", "old\n", "new\n", 200, "", "new\n", true},
        {"a file that is not UTF-8", "\xff\xfe", "new\n", 409, "review-target-unsafe", "\xff\xfe",
         false},
        {"text holding NUL", "old\n", std::string("a\0b", 3), 400, "bad-review", "old\n", false},
        {"one byte over the limit", "old\n", std::string(16777217, 'x'), 413, "review-too-large",
         "old\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto deck = makeDeck(false, std::string("deck-") + std::to_string(&c - cases));
        if (c.onDisk) writeText(deck / "review.md", *c.onDisk);
        auto response = review(deck, c.md);
        EXPECT_EQ(response.status, c.status) << response.body.dump().substr(0, 400);
        if (!c.error.empty()) {
            EXPECT_EQ(response.body["error"], c.error);
        }
        if (c.after) {
            ASSERT_TRUE(stdfs::exists(deck / "review.md"));
            EXPECT_EQ(readText(deck / "review.md"), *c.after);
        } else {
            EXPECT_FALSE(stdfs::exists(deck / "review.md"));
        }
        EXPECT_EQ(response.body.contains("receiptID"), c.writes);
        if (c.error == "review-too-large") {
            EXPECT_EQ(response.body["limit_bytes"], 16777216);
        }
        EXPECT_TRUE(noOperationRecords(deck));
    }
}

TEST_F(Residual, PicturesTakeTheFirstFreeNameUnderAssets) {
    auto deck = makeDeck(false);
    stdfs::create_directories(deck / "assets");
    const std::string url = std::string("data:image/png;base64,") + kPNG;
    auto first = image(deck, "My Photo ü.png", url);
    ASSERT_EQ(first.status, 200) << first.json();
    EXPECT_EQ(first.body["path"], "assets/My_Photo__.png");
    auto second = image(deck, "dir\\My Photo ü.PNG", url);
    ASSERT_EQ(second.status, 200) << second.json();
    EXPECT_EQ(second.body["path"], "assets/My_Photo__-2.png");
    auto bytes = platform::base64::decodeStrict(kPNG);
    EXPECT_EQ(readText(deck / "assets/My_Photo__-2.png"), platform::toString(*bytes));
    auto unnamed = image(deck, "", "data:image/jpeg;base64,/9j/");
    ASSERT_EQ(unnamed.status, 200) << unnamed.json();
    EXPECT_EQ(unnamed.body["path"], "assets/image.jpg");
    EXPECT_TRUE(noOperationRecords(deck));

    const struct {
        const char* name;
        std::string file;
        std::string url;
        int status;
        std::string error;
    } refused[] = {
        {"not a data URL", "x.png", "http://example.com/x.png", 400, "bad-image"},
        {"an unsafe subtype", "x", "data:image/svg+xml;base64,PHN2Zz4=", 400, "bad-image"},
        {"an extension that is not a picture", "run.sh", url, 400, "bad-image"},
        {"text that is not Base64", "x.png", "data:image/png;base64,@@@@", 400, "bad-image"},
        {"GIF bytes under another name", "x.png", "data:image/png;base64,R0lGODlhAQABAAAAACw=", 400,
         "bad-image"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto response = image(deck, c.file, c.url);
        EXPECT_EQ(response.status, c.status) << response.json();
        EXPECT_EQ(response.body["error"], c.error);
    }
    auto gif = image(deck, "x.png", "data:image/png;base64,R0lGODlhAQABAAAAACw=");
    EXPECT_EQ(gif.body["userMessage"],
              "The picture x.png was not added: it is a GIF, so its name must end in .gif. Rename "
              "it to end in .gif, then add it again. Nothing was written.");
    EXPECT_EQ(testing::entryNames(deck / "assets").size(), 3u);
}

TEST_F(Residual, RecordsReadBackOnlyWhenEveryRuleHolds) {
    CoordinatorCore::DurableResidualOperation op;
    op.receiptID = "0b7f4a52-1d2e-4c3b-9a8f-7e6d5c4b3a21";
    op.operation = "review";
    op.path = "review.md";
    op.payload = platform::toBytes(std::string("text\n"));
    op.targetSHA256 = CoordinatorCore::sha256(std::string("text\n"));
    op.precondition = FileStore::WritePrecondition::absent();
    op.rootDevice = 1;
    op.rootInode = 2;
    op.message = "dudodozo: review";
    op.commit = true;
    op.response = Json{{"ok", true}};
    auto record = CoordinatorCore::encodeDurableResidualOperation(op);
    ASSERT_TRUE(record);
    auto decoded = CoordinatorCore::decodeDurableResidualOperation(*record, op.receiptID);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, op);

    const struct {
        const char* name;
        std::function<void(Json&)> change;
    } broken[] = {
        {"another name", [](Json&) {}},
        {"an extra key", [](Json& r) { r["more"] = 1; }},
        {"version 2", [](Json& r) { r["version"] = 2; }},
        {"a digest of other bytes", [](Json& r) { r["targetSHA256"] = std::string(64, 'a'); }},
        {"another message", [](Json& r) { r["message"] = "dudodozo: image"; }},
        {"a response that is not ok",
         [](Json& r) {
             r["response"] = Json{{"ok", false}};
         }},
        {"a blank review",
         [](Json& r) {
             r["payloadBase64"] = "ICA=";
             r["targetSHA256"] = CoordinatorCore::sha256(std::string("  "));
         }},
        {"a path leaving the deck", [](Json& r) { r["path"] = "../review.md"; }},
        {"a picture outside assets",
         [](Json& r) {
             r["operation"] = "image";
             r["message"] = "dudodozo: image";
             r["path"] = "x.png";
             r["response"] = Json{{"ok", true}, {"path", "x.png"}};
         }},
    };
    for (const auto& c : broken) {
        SCOPED_TRACE(c.name);
        Json changed = *record;
        c.change(changed);
        const std::string name = std::string(c.name) == "another name"
                                     ? "1b7f4a52-1d2e-4c3b-9a8f-7e6d5c4b3a21"
                                     : op.receiptID;
        EXPECT_FALSE(CoordinatorCore::decodeDurableResidualOperation(changed, name));
    }
}

// A review crashed at every mutating step: recovery settles the record it left (landing it now,
// or settling what was certified), after which the file holds its old or new text, no record is
// left and the deck takes the next write.
TEST_F(Residual, ACrashedReviewIsRecoveredByTheNextWrite) {
    const auto pristine = makeDeck(false, "pristine");
    writeText(pristine / "review.md", "old\n");
    auto fresh = [&](const std::string& name) {
        const auto deck = temp_ / name;
        stdfs::remove_all(deck);
        stdfs::copy(pristine, deck, stdfs::copy_options::recursive);
        return deck;
    };
    auto writeReview = [this](const stdfs::path& deck, const std::string& md) {
        return [this, deck, md] { return review(deck, md).status == 200; };
    };
    ASSERT_TRUE(testing::countMutatingCalls(writeReview(fresh("warm-up"), "new\n")));
    auto steps = testing::countMutatingCalls(writeReview(fresh("reference"), "new\n"));
    ASSERT_TRUE(steps) << steps.error();
    int recovered = 0, retiring = 0;
    for (std::uint64_t n = 1; n <= *steps; ++n) {
        SCOPED_TRACE("crash before step " + std::to_string(n) + " of " + std::to_string(*steps));
        const auto deck = fresh("crashed-" + std::to_string(n));
        auto child = testing::runCrashingBefore(n, writeReview(deck, "new\n"));
        ASSERT_EQ(child.ending, ChildEnding::crashedAtFailPoint) << child;
        if (FileStore::operationWALSnapshot(deck.string()).kind !=
            FileStore::OperationWALSnapshot::Kind::records) {
            // A retirement was interrupted: finishing it belongs to the general recovery entry,
            // which is not built yet; until then every write is refused and nothing moves.
            auto next = testing::runInChild([this, deck] {
                auto response = review(deck, "newer\n");
                return response.status == 503 &&
                       response.body["error"] == "content-recovery-unfinished";
            });
            EXPECT_EQ(next.ending, ChildEnding::exitedNormally) << next;
            const std::string now = readText(deck / "review.md");
            EXPECT_TRUE(now == "old\n" || now == "new\n") << now;
            ++retiring;
            continue;
        }
        if (!noOperationRecords(deck)) ++recovered;
        // Recovery settles every record: the file then holds its old or its new text.
        const auto log = temp_ / ("log-" + std::to_string(n));
        auto recovery = testing::runInChild([this, deck, log] {
            const bool clean = engine().recoverOutstanding(stdfs::canonical(deck).string());
            std::string lines;
            for (const auto& line : logged_)
                lines += line + "\n";
            writeText(log, lines);
            return clean;
        });
        EXPECT_EQ(recovery.ending, ChildEnding::exitedNormally) << recovery << readText(log);
        EXPECT_TRUE(noOperationRecords(deck));
        const std::string settled = readText(deck / "review.md");
        EXPECT_TRUE(settled == "old\n" || settled == "new\n") << settled;
        // And the deck takes the next write.
        auto next =
            testing::runInChild([this, deck] { return review(deck, "newer\n").status == 200; });
        EXPECT_EQ(next.ending, ChildEnding::exitedNormally) << next;
        EXPECT_EQ(readText(deck / "review.md"), "newer\n");
    }
    EXPECT_GT(recovered, 0);
    EXPECT_LT(retiring, 10);
}

}  // namespace
}  // namespace dudodozo
