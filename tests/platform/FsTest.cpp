#include "platform/Fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/CrashHarness.h"
#include "support/TempDir.h"

namespace dudodozo::platform::fs {
namespace {

using testing::ChildEnding;
using testing::readText;
using testing::runInChild;
using testing::TempDir;
using testing::writeText;

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

UniqueFd openFolder(const std::filesystem::path& path) {
    auto fd = open(path.string(), O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(fd) << fd.error().message;
    return fd ? std::move(*fd) : UniqueFd();
}

// Permission refusals need an unprivileged process; tests run as root.
bool becomeNobody() {
    const passwd* nobody = ::getpwnam("nobody");
    return nobody != nullptr && ::setgroups(0, nullptr) == 0 &&
           ::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) == 0 &&
           ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) == 0;
}

TEST(UniqueFd, OwnsExactlyOneDescriptor) {
    UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int first = a.get();
    ASSERT_TRUE(a);
    a.reset(first);  // taking the descriptor it already holds must not close it
    EXPECT_TRUE(isOpen(first));

    UniqueFd b(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int second = b.get();
    a = std::move(b);  // the descriptor a held is closed, b's moves over
    EXPECT_FALSE(isOpen(first));
    EXPECT_EQ(a.get(), second);
    EXPECT_FALSE(b.valid());

    int released = a.release();
    EXPECT_FALSE(a);
    EXPECT_TRUE(isOpen(released));
    { UniqueFd scoped(released); }
    EXPECT_FALSE(isOpen(released));
}

TEST(FsStatus, DescribesTheNodeItselfAndAgreesWithFstat) {
    TempDir dir;
    writeText(dir / "file", "12345");
    ::chmod((dir / "file").c_str(), 0640);
    UniqueFd folder = openFolder(dir.path());
    auto named = statAt(folder.get(), "file");
    ASSERT_TRUE(named) << named.error().message;
    auto fd = openAt(folder.get(), "file", O_RDONLY);
    ASSERT_TRUE(fd);
    auto opened = fstat(fd->get());
    ASSERT_TRUE(opened);
    EXPECT_EQ(*named, *opened);

    struct stat st;
    ASSERT_EQ(::stat((dir / "file").c_str(), &st), 0);
    EXPECT_EQ(named->device, st.st_dev);
    EXPECT_EQ(named->inode, st.st_ino);
    EXPECT_EQ(named->linkCount, 1u);
    EXPECT_EQ(named->size, 5);
    EXPECT_EQ(named->permissions(), 0640u);
    EXPECT_EQ(named->modified, (Timestamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec}));
    EXPECT_EQ(named->changed, (Timestamp{st.st_ctim.tv_sec, st.st_ctim.tv_nsec}));
    EXPECT_TRUE(named->isRegular());
    EXPECT_FALSE(named->isDirectory());

    auto missing = statAt(folder.get(), "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
}

// A folder holding target ("secret"), link -> target, sub/file, sublink -> sub.
class FsLinks : public ::testing::Test {
  protected:
    void SetUp() override {
        writeText(dir / "target", "secret");
        writeText(dir / "sub" / "file", "inside");
        std::filesystem::create_symlink("target", dir / "link");
        std::filesystem::create_symlink("sub", dir / "sublink");
        folder = openFolder(dir.path());
    }
    TempDir dir;
    UniqueFd folder;
};

TEST_F(FsLinks, LinkInTheLastComponentIsRefused) {
    std::string link = (dir / "link").string();
    struct Case {
        const char* name;
        std::function<Result<UniqueFd>()> open;
        int code = ELOOP;
    };
    const Case cases[] = {
        {"openAt read", [&] { return openAt(folder.get(), "link", O_RDONLY); }},
        {"openAt truncate", [&] { return openAt(folder.get(), "link", O_WRONLY | O_TRUNC); }},
        {"openAt create", [&] { return openAt(folder.get(), "link", O_WRONLY | O_CREAT, 0644); }},
        // The kernel checks O_DIRECTORY against the link before O_NOFOLLOW.
        {"openAt folder", [&] { return openAt(folder.get(), "sublink", O_RDONLY | O_DIRECTORY); },
         ENOTDIR},
        {"open", [&] { return open(link, O_RDONLY); }},
        {"open truncate", [&] { return open(link, O_WRONLY | O_TRUNC); }},
        {"openBeneath", [&] { return openBeneath(folder.get(), "link", O_RDONLY); }},
    };
    for (const Case& c : cases) {
        auto fd = c.open();
        ASSERT_FALSE(fd) << c.name;
        EXPECT_EQ(fd.error().code, c.code) << c.name;
    }
    auto read = readFile(link);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, ELOOP);
    EXPECT_EQ(readText(dir / "target"), "secret");

    auto status = statAt(folder.get(), "link");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->isSymlink());
}

TEST_F(FsLinks, OnlyAnExplicitRequestFollowsALink) {
    auto followed = open((dir / "link").string(), O_RDONLY, 0, FinalLink::follow);
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(toString(*readAll(followed->get())), "secret");

    // Earlier components are followed by openAt; openBeneath refuses a link anywhere.
    EXPECT_TRUE(openAt(folder.get(), "sublink/file", O_RDONLY));
    auto beneath = openBeneath(folder.get(), "sublink/file", O_RDONLY);
    ASSERT_FALSE(beneath);
    EXPECT_EQ(beneath.error().code, ELOOP);

    ASSERT_TRUE(unlinkAt(folder.get(), "link"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "link")));
    EXPECT_EQ(readText(dir / "target"), "secret");
}

TEST_F(FsLinks, OpenBeneathStaysInsideTheFolder) {
    struct Case {
        const char* path;
        int code;
    };
    const Case cases[] = {
        {"sub/file", 0},        {"sub/../target", 0},     {"../x", EXDEV},
        {"sub/../../x", EXDEV}, {"/etc/hostname", EXDEV},
    };
    for (const Case& c : cases) {
        auto fd = openBeneath(folder.get(), c.path, O_RDONLY);
        if (c.code == 0) {
            EXPECT_TRUE(fd) << c.path << ": " << fd.error().message;
        } else {
            ASSERT_FALSE(fd) << c.path;
            EXPECT_EQ(fd.error().code, c.code) << c.path;
        }
    }
    auto created = openBeneath(folder.get(), "sub/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_NE(::fcntl(created->get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "sub" / "new"));
}

TEST(FsRename, ExclusiveRefusesAnExistingTarget) {
    TempDir dir;
    writeText(dir / "a", "A");
    writeText(dir / "b", "B");
    UniqueFd folder = openFolder(dir.path());

    auto refused = renameExclusive(folder.get(), "a", folder.get(), "b");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EEXIST);
    EXPECT_FALSE(isUnsupported(refused.error()));
    EXPECT_EQ(readText(dir / "a"), "A");
    EXPECT_EQ(readText(dir / "b"), "B");

    ASSERT_TRUE(renameExclusive(folder.get(), "a", folder.get(), "c"));
    EXPECT_EQ(testing::entryNames(dir.path()), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(readText(dir / "c"), "A");

    auto missing = renameExclusive(folder.get(), "a", folder.get(), "d");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_FALSE(isUnsupported(missing.error()));
}

TEST(FsRename, SwapExchangesFilesAndFolders) {
    for (bool folders : {false, true}) {
        SCOPED_TRACE(folders ? "folders" : "files");
        TempDir dir;
        auto content = [&](const char* name) {
            return folders ? dir / name / "inner" : dir / name;
        };
        writeText(content("left"), "L");
        writeText(content("right"), "R");
        UniqueFd folder = openFolder(dir.path());

        ASSERT_TRUE(renameSwap(folder.get(), "left", folder.get(), "right"));
        EXPECT_EQ(readText(content("left")), "R");
        EXPECT_EQ(readText(content("right")), "L");

        auto missing = renameSwap(folder.get(), "left", folder.get(), "absent");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().code, ENOENT);
        EXPECT_FALSE(isUnsupported(missing.error()));
    }
}

// Local file systems offer both rename flags, so the EINVAL to test comes from the one other
// case the kernel answers it: moving a folder into itself.
TEST(FsRename, EinvalFromTheFlaggedRenamesIsUnsupported) {
    TempDir dir;
    std::filesystem::create_directories(dir / "a" / "b");
    UniqueFd folder = openFolder(dir.path());

    auto exclusive = renameExclusive(folder.get(), "a", folder.get(), "a/b/c");
    ASSERT_FALSE(exclusive);
    EXPECT_TRUE(isUnsupported(exclusive.error())) << exclusive.error().message;
    EXPECT_EQ(exclusive.error().code, ENOTSUP);

    auto swap = renameSwap(folder.get(), "a", folder.get(), "a/b");
    ASSERT_FALSE(swap);
    EXPECT_TRUE(isUnsupported(swap.error())) << swap.error().message;

    // The plain rename has no flag to lack: its EINVAL stays what it is.
    auto plain = renameAt(folder.get(), "a", folder.get(), "a/b/c");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().code, EINVAL);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b"));
}

TEST(FsFolders, MakeAndRemove) {
    TempDir dir;
    UniqueFd folder = openFolder(dir.path());
    ASSERT_TRUE(mkdirAt(folder.get(), "d", 0755));
    auto again = mkdirAt(folder.get(), "d", 0755);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, EEXIST);

    writeText(dir / "d" / "f", "x");
    auto notEmpty = removeDirAt(folder.get(), "d");
    ASSERT_FALSE(notEmpty);
    EXPECT_EQ(notEmpty.error().code, ENOTEMPTY);
    auto folderAsFile = unlinkAt(folder.get(), "d");
    ASSERT_FALSE(folderAsFile);
    EXPECT_EQ(folderAsFile.error().code, EISDIR);

    ASSERT_TRUE(unlinkAt(folder.get(), "d/f"));
    ASSERT_TRUE(removeDirAt(folder.get(), "d"));
    EXPECT_TRUE(testing::entryNames(dir.path()).empty());
}

TEST(FsReadAll, LimitAnswersAnErrorNeverTruncatedData) {
    struct Case {
        std::size_t size;
        std::optional<std::size_t> limit;
        bool fits;
    };
    const Case cases[] = {
        {0, 0, true},           {1, 0, false},
        {10, 10, true},         {11, 10, false},
        {200000, 200000, true}, {200001, 200000, false},
        {200000, 65536, false}, {200000, std::nullopt, true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " +
                     (c.limit ? std::to_string(*c.limit) : "none"));
        std::string data(c.size, '\0');
        for (std::size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<char>(i * 7);
        writeText(dir / "f", data);

        auto fd = open((dir / "f").string(), O_RDONLY);
        ASSERT_TRUE(fd);
        auto bytes = readAll(fd->get(), c.limit);
        if (c.fits) {
            ASSERT_TRUE(bytes) << bytes.error().message;
            EXPECT_EQ(toString(*bytes), data);
        } else {
            ASSERT_FALSE(bytes);
            EXPECT_EQ(bytes.error().code, EFBIG);
        }
        auto whole = readFile((dir / "f").string(), c.limit);
        EXPECT_EQ(whole.has_value(), c.fits);
    }
}

TEST(FsReadAll, ReadsPastTheSizeAFileReports) {
    // Kernel files report a size of 0 yet hold text; a read sized from the status alone would
    // stop after one byte.
    auto fd = open("/proc/self/status", O_RDONLY);
    ASSERT_TRUE(fd);
    auto bytes = readAll(fd->get());
    ASSERT_TRUE(bytes) << bytes.error().message;
    const std::string text = toString(*bytes);
    EXPECT_TRUE(text.starts_with("Name:")) << text.substr(0, 40);
    EXPECT_NE(text.find("\nPid:"), std::string::npos);
}

TEST(FsWriteAll, DeliversEveryByteThroughAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    // Far larger than the pipe's buffer, so the writer waits on the reader many times.
    Bytes data(3 * 1024 * 1024 + 3);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i % 251);

    Result<Bytes> received;
    std::thread reader([&] { received = readAll(readEnd.get()); });
    auto written = writeAll(writeEnd.get(), data);
    writeEnd.reset();
    reader.join();
    ASSERT_TRUE(written) << written.error().message;
    ASSERT_TRUE(received);
    EXPECT_TRUE(*received == data);
}

TEST(FsWriteFileAtomically, ReplacesTheFileWithExactlyTheMode) {
    TempDir dir;
    std::string path = (dir / "config.json").string();
    mode_t previous = ::umask(077);
    auto created = writeFileAtomically(path, asBytes("first"), {.mode = 0644});
    auto replaced = writeFileAtomically(path, asBytes("second"), {.mode = 0640});
    ::umask(previous);
    ASSERT_TRUE(created) << created.error().message;
    ASSERT_TRUE(replaced) << replaced.error().message;

    EXPECT_EQ(readText(path), "second");
    EXPECT_EQ(testing::entryNames(dir.path()), std::vector<std::string>{"config.json"});
    auto status = statAt(AT_FDCWD, path);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->permissions(), 0640u);
}

TEST(FsWriteFileAtomically, ReplacesALinkItselfNeverItsTarget) {
    TempDir dir;
    writeText(dir / "elsewhere", "untouched");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "settings");
    ASSERT_TRUE(writeFileAtomically((dir / "settings").string(), asBytes("new")));
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "settings"));
    EXPECT_EQ(readText(dir / "settings"), "new");
    EXPECT_EQ(readText(dir / "elsewhere"), "untouched");
}

TEST(FsWriteFileAtomically, RefusesWhatIsNotAnAbsoluteFilePath) {
    for (const char* path : {"", "relative", "/tmp/folder/", "/tmp/.."}) {
        auto written = writeFileAtomically(path, asBytes("x"));
        ASSERT_FALSE(written) << path;
        EXPECT_EQ(written.error().code, EINVAL) << path;
    }
    auto opened = open("relative", O_RDONLY);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, EINVAL);
}

TEST(FsWriteFileAtomically, LeavesNoTemporaryWhenTheRenameFails) {
    TempDir dir;
    writeText(dir / "target" / "kept", "k");  // a non-empty folder cannot be renamed over
    auto written = writeFileAtomically((dir / "target").string(), asBytes("new"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, EISDIR);
    EXPECT_EQ(testing::entryNames(dir.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(readText(dir / "target" / "kept"), "k");
}

TEST(FsWriteFileAtomically, LeavesNoTemporaryWhenTheWriteFails) {
    TempDir dir;
    writeText(dir / "target", "old");
    std::string path = (dir / "target").string();
    auto child = runInChild([&] {
        // A file-size limit makes the write itself fail after the temporary exists.
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4, 4};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
        auto written = writeFileAtomically(path, asBytes("far more than four bytes"));
        return !written && written.error().code == EFBIG;
    });
    EXPECT_EQ(child.ending, ChildEnding::exitedNormally) << child;
    EXPECT_EQ(testing::entryNames(dir.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(readText(dir / "target"), "old");
}

TEST(FsPermissions, RefusalsComeBackAsEacces) {
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    writeText(dir / "private", "p");
    std::filesystem::permissions(dir / "private", std::filesystem::perms(0600));
    writeText(dir / "shared", "old");
    std::filesystem::permissions(dir / "shared", std::filesystem::perms(0666));

    auto child = runInChild([&] {
        if (!becomeNobody()) return false;
        auto read = readFile((dir / "private").string());
        // The file itself is writable, but the folder refuses the temporary.
        auto written = writeFileAtomically((dir / "shared").string(), asBytes("new"));
        return !read && read.error().code == EACCES && !written && written.error().code == EACCES;
    });
    EXPECT_EQ(child.ending, ChildEnding::exitedNormally) << child;
    EXPECT_EQ(testing::entryNames(dir.path()), (std::vector<std::string>{"private", "shared"}));
    EXPECT_EQ(readText(dir / "shared"), "old");
}

}  // namespace
}  // namespace dudodozo::platform::fs
