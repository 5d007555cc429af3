#include <gtest/gtest.h>

#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "deckservice/lifecycle/LifecycleTestSupport.h"
#include "deckservice/lifecycle/NativeDeckLifecycleInternal.h"
#include "platform/Fs.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using namespace NativeDeckLifecycle;
using Failure = NativeDeckLifecycleFailure;
using testing::TempDir;
namespace fs = platform::fs;

class StageTree : public ::testing::Test {
  protected:
    void SetUp() override {
        stage_ = tmp_ / leaf_;
        testing::makeFolder(stage_, 0700);
        testing::writeFile(stage_ / "deck.html", "<html>", 0644);
        testing::writeFile(stage_ / "assets/a.png", "png", 0644);
        testing::writeFile(stage_ / "notes-en.js", "notes", 0755);
        testing::setMode(stage_ / "assets", 0755);
        parent_ = testing::openTestParent(tmp_.path());
        auto id = testing::identityOf(stage_);
        device_ = id.device;
        inode_ = id.inode;
    }

    std::expected<std::vector<DurableStageEntry>, StageWalkError> walk(bool classify) {
        auto root = openDurableStageRoot(parent_.fd(), leaf_, device_, inode_);
        EXPECT_TRUE(root);
        return captureDurableStageTree(root->get(), device_, false, classify);
    }

    void expectProblem(const std::string& text) {
        auto plain = walk(false);
        ASSERT_FALSE(plain);
        EXPECT_EQ(std::get<Failure>(plain.error()), Failure::stage(text));
        auto classified = walk(true);
        ASSERT_FALSE(classified);
        EXPECT_TRUE(std::holds_alternative<PublicationContentMismatch>(classified.error())) << text;
    }

    TempDir tmp_;
    std::string leaf_ = ".dudodozo-native-stage-native-deck-0f8fad5b-d9cb-469f-a165-70867728950e";
    std::filesystem::path stage_;
    OpenParent parent_;
    std::uint64_t device_ = 0, inode_ = 0;
};

TEST_F(StageTree, WalksTheStageIntoASortedManifest) {
    testing::makeFolder(stage_ / ".git/objects", 0755);
    testing::writeFile(stage_ / ".git/HEAD", "ref", 0644);
    testing::writeFile(stage_ / "assets/.git/config", "x", 0644);
    auto tree = walk(false);
    ASSERT_TRUE(tree);
    std::vector<std::string> paths;
    for (const auto& entry : *tree)
        paths.push_back(entry.path + ":" + entry.kind);
    EXPECT_EQ(paths, (std::vector<std::string>{".git:git-directory", "assets:directory",
                                               "assets/.git:directory", "assets/.git/config:file",
                                               "assets/a.png:file", "deck.html:file",
                                               "notes-en.js:file"}));
    const DurableStageEntry& deck = (*tree)[5];
    EXPECT_EQ(deck.size, 6u);
    EXPECT_EQ(deck.mode, 0644u);
    EXPECT_EQ(deck.sha256->size(), 64u);
    EXPECT_EQ((*tree)[6].mode, 0755u);
}

TEST_F(StageTree, RefusesUnsafeMembers) {
    testing::writeFile(stage_ / "a\\b", "x");
    auto unsafe = walk(true);
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(std::get<Failure>(unsafe.error()),
              Failure::stage("the private stage contains an unsafe directory member"));
}

TEST_F(StageTree, MetadataProblemsAreMismatchesWhenClassified) {
    ::link((stage_ / "deck.html").c_str(), (stage_ / "assets/linked.html").c_str());
    expectProblem("private stage file assets/linked.html has unsafe link topology");
    std::filesystem::remove(stage_ / "assets/linked.html");

    std::filesystem::create_symlink("deck.html", stage_ / "alias");
    expectProblem("private stage member alias is not a regular file or directory");
    std::filesystem::remove(stage_ / "alias");

    testing::setMode(stage_ / "deck.html", 0664);
    expectProblem("private stage member deck.html has unsafe ownership or mode");
    testing::setMode(stage_ / "deck.html", 0644);

    ASSERT_EQ(::chown((stage_ / "deck.html").c_str(), 1, 1), 0);
    expectProblem("private stage member deck.html has unsafe ownership or mode");
    ASSERT_EQ(::chown((stage_ / "deck.html").c_str(), 0, 0), 0);

    testing::writeFile(stage_ / ".git", "gitdir: elsewhere");
    expectProblem("private stage file .git has unsafe link topology");
}

TEST_F(StageTree, TheRootMustStayPrivate) {
    auto root = openDurableStageRoot(parent_.fd(), leaf_, device_, inode_);
    ASSERT_TRUE(root);
    testing::setMode(stage_, 0750);
    EXPECT_EQ(validateDurableStageRoot(root->get(), device_, inode_).error(),
              Failure::recovery("the journaled deck root lost its private identity"));
    EXPECT_FALSE(openDurableStageRoot(parent_.fd(), leaf_, device_, inode_));
    testing::setMode(stage_, 0700);
    EXPECT_EQ(openDurableStageRoot(parent_.fd(), leaf_, device_, inode_ + 1).error(),
              Failure::recovery("the journaled deck root lost its private identity"));
    EXPECT_EQ(openDurableStageRoot(parent_.fd(), "missing", device_, inode_).error(),
              Failure::recovery("cannot open the journaled deck root for durability validation"));
}

TEST_F(StageTree, TheBarrierAnswersTheManifestThatRecoveryChecks) {
    const std::vector<std::string> exact{"assets/a.png", "deck.html", "notes-en.js"};
    auto manifest = synchronizeExactStage(parent_.fd(), leaf_, device_, inode_, exact);
    ASSERT_TRUE(manifest) << manifest.error().description();
    EXPECT_EQ(manifest->size(), 4u);
    EXPECT_TRUE(requireDurableStageTree(parent_.fd(), leaf_, device_, inode_, exact, *manifest));

    EXPECT_EQ(synchronizeExactStage(parent_.fd(), leaf_, device_, inode_, {"missing.html"}).error(),
              Failure::stage("the durable private tree lost a declared exact file"));

    const auto noLonger =
        Failure::recovery("the journaled durable private tree no longer matches its manifest");
    testing::writeFile(stage_ / "extra.txt", "x");
    EXPECT_EQ(
        requireDurableStageTree(parent_.fd(), leaf_, device_, inode_, exact, *manifest).error(),
        noLonger);
    std::filesystem::remove(stage_ / "extra.txt");
    testing::writeFile(stage_ / "deck.html", "<html!", 0644);
    EXPECT_EQ(
        requireDurableStageTree(parent_.fd(), leaf_, device_, inode_, exact, *manifest).error(),
        noLonger);
    EXPECT_EQ(requireDurableStageTree(parent_.fd(), leaf_, device_, inode_, exact, {}).error(),
              Failure::recovery("the ready publication journal has no durable tree manifest"));
}

TEST_F(StageTree, DeclaredFileLists) {
    const std::string root = stage_.string();
    auto stage = [](std::string text) { return Failure::stage(std::move(text)); };
    EXPECT_EQ(requireExistingRegularPaths({"deck.html", "assets/a.png", "deck.html"}, root,
                                          "source initializer", &Failure::stage),
              (std::vector<std::string>{"assets/a.png", "deck.html"}));
    EXPECT_EQ(
        requireExistingRegularPaths({".git/config"}, root, "source initializer", &Failure::stage)
            .error(),
        stage("source initializer returned unsafe path .git/config"));
    EXPECT_EQ(
        requireExistingRegularPaths({"/etc/passwd"}, root, "source initializer", &Failure::stage)
            .error(),
        stage("source initializer returned unsafe path /etc/passwd"));
    std::filesystem::create_symlink("deck.html", stage_ / "notes-fr.js");
    EXPECT_EQ(requireExistingRegularPaths({"notes-fr.js"}, root, "native derived initializer",
                                          &Failure::derived)
                  .error(),
              Failure::derived("native derived initializer did not publish declared regular file "
                               "notes-fr.js"));
    EXPECT_EQ(existingRegularPaths({"deck.html", "missing.js"}, root, "runtime publisher",
                                   &Failure::runtime),
              std::vector<std::string>{"deck.html"});
    EXPECT_EQ(
        existingRegularPaths({"assets"}, root, "runtime publisher", &Failure::runtime).error(),
        Failure::runtime("runtime publisher path assets is not a regular file"));
}

TEST_F(StageTree, JournaledNamesInTheParent) {
    auto found = optionalDirectDirectory(parent_, leaf_);
    ASSERT_TRUE(found);
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->inode, inode_);
    EXPECT_EQ((*found)->path, (tmp_ / leaf_).string());
    auto missing = optionalDirectDirectory(parent_, "missing");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    std::filesystem::create_directory_symlink(stage_, tmp_ / "link");
    EXPECT_EQ(optionalDirectDirectory(parent_, "link").error(),
              Failure::recovery("a journaled deck path is occupied by a non-directory"));
    EXPECT_EQ(optionalDirectDirectory(parent_, "a/b").error(),
              Failure::recovery("a journal path leaf is invalid"));
    EXPECT_TRUE((*publicationEntry(parent_.fd(), "link"))->isSymlink());
    EXPECT_EQ(publicationEntry(parent_.fd(), "..").error(),
              Failure::recovery("the publication destination leaf is invalid"));
}

}  // namespace
}  // namespace dudodozo
