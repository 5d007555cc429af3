#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "platform/Dispatch.h"
#include "platform/FsTree.h"
#include "platform/Log.h"
#include "platform/Ui.h"
#include "support/TempDir.h"

namespace dudodozo::platform {
namespace {

namespace stdfs = std::filesystem;
using testing::readText;
using testing::TempDir;
using testing::writeText;

TEST(FsTree, WalkListsEveryEntryDepthFirstWithoutFollowingLinks) {
    TempDir dir("tree");
    writeText(dir / "b/z.txt", "z");
    writeText(dir / "a.txt", "a");
    stdfs::create_directories(dir / "b/empty");
    stdfs::create_directory_symlink(dir / "b", dir / "link");
    auto entries = fs::walkTree(dir.str());
    ASSERT_TRUE(entries);
    std::vector<std::string> names;
    for (const auto& e : *entries)
        names.push_back(e.relativePath);
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b", "b/empty", "b/z.txt", "link"}));
    EXPECT_TRUE(entries->back().status.isSymlink());
    EXPECT_FALSE(fs::walkTree(dir.str() + "/none"));
}

TEST(FsTree, CreateRemoveCopyAndMove) {
    TempDir dir("tree");
    std::string deep = dir.str() + "/x/y/z";
    ASSERT_TRUE(fs::createDirectories(deep));
    ASSERT_TRUE(fs::createDirectories(deep + "/"));
    writeText(dir / "file", "content");
    auto occupied = fs::createDirectories(dir.str() + "/file/sub");
    EXPECT_FALSE(occupied);

    ::umask(077);
    ASSERT_TRUE(fs::copyFile(dir.str() + "/file", dir.str() + "/copy", 0755));
    ::umask(022);
    EXPECT_EQ(readText(dir / "copy"), "content");
    EXPECT_EQ(stdfs::status(dir / "copy").permissions(), stdfs::perms(0755));
    EXPECT_EQ(fs::copyFile(dir.str() + "/file", dir.str() + "/copy", 0644).error().code, EEXIST);

    EXPECT_EQ(fs::moveItem(dir.str() + "/copy", dir.str() + "/file").error().code, EEXIST);
    ASSERT_TRUE(fs::moveItem(dir.str() + "/copy", deep + "/moved"));
    EXPECT_EQ(readText(deep + "/moved"), "content");

    stdfs::create_symlink(dir.str() + "/file", deep + "/link");
    ASSERT_TRUE(fs::removeTree(dir.str() + "/x"));
    EXPECT_FALSE(stdfs::exists(dir / "x"));
    EXPECT_TRUE(stdfs::exists(dir / "file"));
    EXPECT_EQ(fs::removeTree(dir.str() + "/x").error().code, ENOENT);
}

TEST(FsTree, PathComponents) {
    EXPECT_EQ(fs::lastComponent("/a/b/"), "b");
    EXPECT_EQ(fs::deletingLastComponent("/a/b"), "/a");
    EXPECT_EQ(fs::deletingLastComponent("/a"), "/");
    EXPECT_EQ(fs::deletingLastComponent("a"), "");
}

TEST(Ui, AlertsAreRecordedAndAnsweredAsScriptedOrDismissed) {
    ui::clearRecords();
    ui::Alert question{ui::AlertStyle::critical, "Title", "Text", {"Show", "Cancel"}};
    EXPECT_EQ(ui::runModal(question), 1001);  // unscripted: Cancel
    EXPECT_EQ(ui::runModal({ui::AlertStyle::warning, "Note", "", {}}), 1000);
    ui::setResponder([](const ui::Alert& a) -> std::optional<int> {
        return a.messageText == "Title" ? std::optional<int>(1000) : std::nullopt;
    });
    EXPECT_EQ(ui::runModal(question), 1000);
    std::optional<int> sheet;
    ASSERT_TRUE(ui::beginSheet(question, [&](int r) { sheet = r; }));
    MainQueue::shared().runUntil([&] { return sheet.has_value(); }, std::chrono::seconds(5));
    EXPECT_EQ(sheet, 1000);
    ui::setSheetsAvailable(false);
    EXPECT_FALSE(ui::beginSheet(question, [](int) {}));
    ui::setSheetsAvailable(true);
    ui::setResponder(nullptr);
    auto shown = ui::shownAlerts();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_TRUE(shown[3].asSheet);
    EXPECT_EQ(shown[0].alert, question);
    ui::clearRecords();
}

TEST(Log, CapturedLinesKeepTheirOrder) {
    log::setCapture(true);
    log::write("one");
    log::write("two");
    EXPECT_EQ(log::captured(), (std::vector<std::string>{"one", "two"}));
    log::setCapture(false);
    log::write("three");
    EXPECT_TRUE(log::captured().empty());
}

}  // namespace
}  // namespace dudodozo::platform
