#include "support/HostileFiles.h"

#include <gtest/gtest.h>

#include <system_error>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/TempDir.h"

namespace dudodozo::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr unsigned kReaderSeconds = 20;
constexpr long kMaxGrowthKiB = 64 * 1024;

bool becomeNobody() {
    const passwd* nobody = ::getpwnam("nobody");
    return nobody != nullptr && ::setgroups(0, nullptr) == 0 &&
           ::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) == 0 &&
           ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) == 0;
}

long residentPeakKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void openFoldersToOthers(const stdfs::path& path) {
    const stdfs::path root = stdfs::temp_directory_path();
    for (stdfs::path folder = path.parent_path();
         !folder.empty() && folder != root && folder != folder.root_path();
         folder = folder.parent_path()) {
        stdfs::permissions(folder, stdfs::perms::others_exec | stdfs::perms::group_exec,
                           stdfs::perm_options::add);
    }
}

}  // namespace

std::string toString(HostileNode node) {
    switch (node) {
        case HostileNode::link:
            return "link";
        case HostileNode::danglingLink:
            return "dangling link";
        case HostileNode::fifo:
            return "FIFO";
        case HostileNode::sparse2GiB:
            return "2 GiB sparse file";
        case HostileNode::folder:
            return "folder";
        case HostileNode::mode000:
            return "mode 000";
    }
    return "?";
}

void plantHostileNode(HostileNode node, const stdfs::path& path, const std::string& contents) {
    stdfs::remove_all(path);
    stdfs::create_directories(path.parent_path());
    const stdfs::path target = path.string() + ".target";
    switch (node) {
        case HostileNode::link:
            writeText(target, contents);
            stdfs::create_symlink(target, path);
            break;
        case HostileNode::danglingLink:
            stdfs::remove_all(target);
            stdfs::create_symlink(target, path);
            break;
        case HostileNode::fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
            break;
        case HostileNode::sparse2GiB: {
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0) << path;
            EXPECT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
            ::close(fd);
            break;
        }
        case HostileNode::folder:
            stdfs::create_directory(path);
            break;
        case HostileNode::mode000:
            writeText(path, contents);
            stdfs::permissions(path, stdfs::perms::none);
            break;
    }
}

ChildResult runReaderAgainst(HostileNode node, const stdfs::path& path,
                             const std::function<bool()>& reader) {
    if (node == HostileNode::mode000) openFoldersToOthers(path);
    return runInChild([&] {
        ::alarm(kReaderSeconds);
        if (node == HostileNode::mode000 && !becomeNobody()) return false;
        const long before = residentPeakKiB();
        const bool handled = reader();
        return handled && residentPeakKiB() - before <= kMaxGrowthKiB;
    });
}

}  // namespace dudodozo::testing
