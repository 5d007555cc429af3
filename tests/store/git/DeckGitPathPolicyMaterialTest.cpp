#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/git/DeckGitPathPolicy.h"

namespace dudodozo {
namespace {

const std::string kUUID = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
const std::string kHex32(32, 'a');
const std::string kHex64(64, 'b');

TEST(DeckGitMaterial, DeckMaterial) {
    for (const char* material : {"deck.html", "notes/intro.MD", "assets/photo.raw", ".gitignore",
                                 ".dudodozo/feedback-editable-copy.json", "x.Py"}) {
        EXPECT_TRUE(DeckGitPathPolicy::isDeckMaterial(material)) << material;
    }
    for (const char* other : {".env", "README", "data.csv", "feedback/open.md", "dir.old/README",
                              ".dudodozo/feedback.json"}) {
        EXPECT_FALSE(DeckGitPathPolicy::isDeckMaterial(other)) << other;
    }
}

TEST(DeckGitMaterial, OperationalFilesOfTheStore) {
    EXPECT_EQ(DeckGitPathPolicy::operationalDeckMaterialPatterns().size(), 21u);
    std::string upper = kUUID;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& path : std::vector<std::string>{
             std::string(".dudodozo-publication.lock"),
             ".dudodozo/private-marks.json",
             ".dudodozo/feedback-archive/r-" + kUUID + ".2.json",
             ".dudodozo/sent/r-" + kUUID + "/retained/a.png",
             std::string("feedback/done.md"),
             ".dudodozo-receipt-stage-" + kUUID,
             "assets/.dudodozo-mutation-stage-" + kUUID + "-" + kUUID + "-000001-" + kHex64 +
                 ".candidate",
             ".dudodozo-mutation-wal-stage-" + kUUID + "-" + kUUID + "-" + kUUID + ".json",
             ".dudodozo-operations/" + kUUID + ".handoff-source",
             ".dudodozo-tombstones/" + kUUID + "/000002-" + kHex64 + ".deleted",
             ".dudodozo-history-pending/" + kUUID + ".json",
             std::string(".dudodozo-history-transaction.json.tmp-write"),
             ".dudodozo-history-exchange/" + kHex32 + "/wal-000003.json",
             ".dudodozo-history-exchange/.retired-" + kHex32 + "/.dudodozo-history-retired-" +
                 kHex32,
             "a/.dudodozo-history-retired-" + kHex32,
             ".dudodozo-export-" + kUUID + "-artifact.prepared.pptx",
             "out/.dudodozo-export-prior-" + kHex32,
             "x/.dudodozo-previous-" + kUUID,
             "exports/.deck.pdf.dudodozo-export-candidate-" + kHex32,
         }) {
        EXPECT_TRUE(DeckGitPathPolicy::isOperationalDeckMaterial(path)) << path;
    }
    for (const std::string& path : std::vector<std::string>{
             ".dudodozo-operations/" + upper + ".handoff-source",
             ".dudodozo-operations/" + kUUID + ".handoff-other",
             std::string("feedback/open.md.bak"),
             std::string("x/.dudodozo-publication.lock"),
             std::string(".dudodozo/feedback-editable.json.x"),
         }) {
        EXPECT_FALSE(DeckGitPathPolicy::isOperationalDeckMaterial(path)) << path;
    }
}

}  // namespace
}  // namespace dudodozo
