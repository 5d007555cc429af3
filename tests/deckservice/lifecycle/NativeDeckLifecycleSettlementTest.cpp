#include <gtest/gtest.h>

#include "deckservice/lifecycle/LifecycleTestSupport.h"
#include "deckservice/lifecycle/NativeDeckLifecycleInternal.h"
#include "platform/Crypto.h"
#include "platform/Json.h"

namespace dudodozo {
namespace {

using namespace NativeDeckLifecycle;
using platform::Json;

Journal webChatJournal() {
    Journal journal;
    journal.transaction = "native-deck-0f8fad5b-d9cb-469f-a165-70867728950e";
    journal.deckDevice = 3;
    journal.deckInode = 9;
    journal.history = NativeDeckInitialHistory::git;
    journal.phase = "renamed";
    journal.exactPaths = {"assets/a/b.png", "deck.html"};
    journal.durableTree = {{"assets", "directory", 0755, {}, {}},
                           {"assets/a", "directory", 0755, {}, {}},
                           {"assets/a/b.png", "file", 0644, 1, std::string(64, '1')},
                           {"deck.html", "file", 0644, 2, std::string(64, '2')},
                           {"scratch.txt", "file", 0644, 3, std::string(64, '3')}};
    std::string binding = R"({"chat":"https://chat/x","turn":2})";
    journal.webLLMBinding = platform::Bytes(binding.begin(), binding.end());
    journal.webLLMCommit = "abc123";
    journal.webLLMMessage = "Create deck";
    return journal;
}

std::string sha(std::string_view text) {
    return platform::hexEncode(platform::Sha256::digest(text));
}

TEST(WebLLMSettlement, TiesTheBindingToTheDeckAndItsDeclaredFiles) {
    auto bytes = webLLMSettlement(webChatJournal());
    ASSERT_TRUE(bytes) << bytes.error();
    std::string text(bytes->begin(), bytes->end());
    // Sorted keys, slashes unescaped.
    EXPECT_TRUE(text.starts_with(
        R"({"binding":{"chat":"https://chat/x","turn":2},"commit":"abc123","kind":"draft",)"))
        << text;
    Json record = *platform::parseJson(text);
    EXPECT_EQ(record["root"], (Json{{"device", 3}, {"inode", 9}}));
    EXPECT_EQ(record["settlementID"], record["transactionID"]);
    EXPECT_EQ(record["targetSHA256"], (Json{{"assets/a/b.png", std::string(64, '1')},
                                            {"deck.html", std::string(64, '2')}}));
    EXPECT_EQ(record["sourceManifestID"], sha("{}"));
    EXPECT_EQ(record["targetManifestID"],
              sha(*platform::writeJson(record["targetSHA256"], {.escapeSlashes = false})));
    Json unsealed = record;
    unsealed.erase("settlementSHA256");
    EXPECT_EQ(record["settlementSHA256"],
              sha(*platform::writeJson(unsealed, {.escapeSlashes = false})));
}

TEST(WebLLMSettlement, RefusesIncompleteCreations) {
    const auto incomplete =
        NativeDeckLifecycleFailure::recovery("The native creation binding is incomplete");
    const auto manifest =
        NativeDeckLifecycleFailure::recovery("The exact initial target manifest is incomplete");
    struct Case {
        const char* name;
        std::function<void(Journal&)> change;
        NativeDeckLifecycleFailure failure;
    };
    const std::vector<Case> cases = {
        {"no binding", [](Journal& j) { j.webLLMBinding.reset(); }, incomplete},
        {"binding too large",
         [](Journal& j) {
             std::string big = "{\"x\":\"" + std::string(16'380, 'x') + "\"}";
             j.webLLMBinding = platform::Bytes(big.begin(), big.end());
         },
         incomplete},
        {"array binding",
         [](Journal& j) {
             j.webLLMBinding = platform::Bytes{'[', ']'};
         },
         incomplete},
        {"unrecorded", [](Journal& j) { j.history = NativeDeckInitialHistory::unrecorded; },
         incomplete},
        {"no commit", [](Journal& j) { j.webLLMCommit.reset(); }, incomplete},
        {"missing file", [](Journal& j) { j.exactPaths.push_back("gone.js"); }, manifest},
        {"too many files",
         [](Journal& j) {
             j.exactPaths.clear();
             j.durableTree.clear();
             for (int i = 0; i < 1025; ++i) {
                 std::string path = "f" + std::to_string(10000 + i);
                 j.exactPaths.push_back(path);
                 j.durableTree.push_back({path, "file", 0644, 1, std::string(64, 'a')});
             }
         },
         manifest},
    };
    for (const Case& c : cases) {
        Journal journal = webChatJournal();
        c.change(journal);
        auto bytes = webLLMSettlement(journal);
        ASSERT_FALSE(bytes) << c.name;
        EXPECT_EQ(bytes.error(), c.failure) << c.name;
    }
}

}  // namespace
}  // namespace dudodozo
