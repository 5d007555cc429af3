#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/deck/DeckReceiptStore.h"
#include "store/deck/DeckSourceSnapshot.h"
#include "store/FileStore.h"

namespace dudodozo {
namespace {

TEST(FileStorePathRules, SafeRelativePaths) {
    struct Case {
        std::string path;
        bool safe;
    };
    const Case cases[] = {
        {"deck.html", true},
        {".dudodozo/feedback.json", true},
        {"a/b.c", true},
        {"", false},
        {"/deck.html", false},
        {"a//b", false},
        {"a/", false},
        {"./a", false},
        {"a/../b", false},
        {"a/.", false},
        {std::string("a\0b", 3), false},
        {"..", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileStore::isSafeRelativePath(c.path), c.safe) << c.path;
        // Asked twice: the memo answers the same.
        EXPECT_EQ(FileStore::isSafeRelativePath(c.path), c.safe) << c.path;
    }
}

TEST(FileStorePathRules, PrefixesParentsAndLeaves) {
    EXPECT_TRUE(FileStore::mutationDirectoryPrefixes("deck.html").empty());
    EXPECT_EQ(FileStore::mutationParentDirectory("deck.html"), "");
    EXPECT_EQ(FileStore::mutationLeafName("deck.html"), "deck.html");
    EXPECT_EQ(FileStore::mutationDirectoryPrefixes("a/b/c.txt"),
              (std::vector<std::string>{"a", "a/b"}));
    EXPECT_EQ(FileStore::mutationParentDirectory("a/b/c.txt"), "a/b");
    EXPECT_EQ(FileStore::mutationLeafName("a/b/c.txt"), "c.txt");
    EXPECT_EQ(FileStore::mutationParentDirectory("a//b"), std::nullopt);
    EXPECT_EQ(FileStore::mutationLeafName("../x"), std::nullopt);
}

TEST(FileStorePathRules, DirectoryOrderPutsParentsFirst) {
    EXPECT_TRUE(FileStore::mutationDirectoryPathOrder("z", "a/b"));
    EXPECT_FALSE(FileStore::mutationDirectoryPathOrder("a/b", "z"));
    EXPECT_TRUE(FileStore::mutationDirectoryPathOrder("a/b", "a/c"));
    std::vector<std::string> paths{"b/c/d", "b", "a/z", "b/c", "a"};
    std::sort(paths.begin(), paths.end(), [](const std::string& x, const std::string& y) {
        return FileStore::mutationDirectoryPathOrder(x, y);
    });
    EXPECT_EQ(paths, (std::vector<std::string>{"a", "b", "a/z", "b/c", "b/c/d"}));
}

TEST(FileStorePathRules, LeavesAndMutationTargets) {
    for (const std::string& bad :
         std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0", 2)}) {
        EXPECT_FALSE(FileStore::isSafeLeafName(bad)) << bad;
    }
    EXPECT_TRUE(FileStore::isSafeLeafName("..a"));
    EXPECT_TRUE(FileStore::isSafeLeafName(".hidden"));
    EXPECT_FALSE(FileStore::isSafeMutationTarget(".dudodozo-operations/x"));
    EXPECT_FALSE(FileStore::isSafeMutationTarget(".dudodozo-journal"));
    EXPECT_TRUE(FileStore::isSafeMutationTarget("assets/.dudodozo-x"));
    EXPECT_TRUE(FileStore::isSafeMutationTarget(".dudodozo/feedback.json"));
    EXPECT_FALSE(FileStore::isSafeMutationTarget("a//b"));
}

TEST(FileStorePathRules, TransactionIdentifiers) {
    EXPECT_TRUE(FileStore::validMutationTransactionID("123e4567-e89b-42d3-a456-426614174000"));
    EXPECT_FALSE(FileStore::validMutationTransactionID("123E4567-E89B-42D3-A456-426614174000"));
    EXPECT_FALSE(FileStore::validMutationTransactionID("{123e4567-e89b-42d3-a456-426614174000}"));
    EXPECT_FALSE(FileStore::validMutationTransactionID("123e4567e89b42d3a456426614174000"));
    EXPECT_FALSE(FileStore::validMutationTransactionID("123e4567-e89b-42d3-a456-42661417400g"));
}

TEST(FileStorePathRules, ReceiptIdentifiers) {
    EXPECT_TRUE(DeckReceiptStore::isValidReceiptID("abc-1.2_3"));
    EXPECT_TRUE(DeckReceiptStore::isValidReceiptID(std::string(200, 'a')));
    EXPECT_FALSE(DeckReceiptStore::isValidReceiptID(std::string(201, 'a')));
    for (const char* bad : {"", ".", "..", ".hidden", "a/b", "a b", "é"}) {
        EXPECT_FALSE(DeckReceiptStore::isValidReceiptID(bad)) << bad;
    }
}

TEST(FileStorePathRules, SelectedSourceName) {
    using Names = std::vector<std::string>;
    EXPECT_EQ(DeckSourceSnapshot::selectedName(Names{"deck-v0.1.html", "deck.html"}), "deck.html");
    EXPECT_EQ(DeckSourceSnapshot::selectedName(Names{"deck-b.html", "deck-v0.1.html"}),
              "deck-v0.1.html");
    EXPECT_EQ(DeckSourceSnapshot::selectedName(
                  Names{"deck-presented.html", "deck-z.html", "deck-handout.html", "deck-a.html"}),
              "deck-a.html");
    EXPECT_EQ(DeckSourceSnapshot::selectedName(Names{"deck-presented.html", "notes.md"}),
              std::nullopt);
}

}  // namespace
}  // namespace dudodozo
