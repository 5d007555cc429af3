#include "platform/FileWatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "platform/Descriptors.h"
#include "support/TempDir.h"

namespace dudodozo::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::writeText;

// Collects the event bits a source delivers, for waiting on them from the test thread.
class Recorder {
  public:
    std::function<void(unsigned)> handler() {
        return [this](unsigned events) {
            std::lock_guard lock(mutex_);
            seen_.push_back(events);
            changed_.notify_all();
        };
    }
    // Waits until some delivery carries every bit of `bits`.
    bool waitFor(unsigned bits, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (unsigned e : seen_) {
                if ((e & bits) == bits) return true;
            }
            return false;
        });
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<unsigned> seen_;
};

fs::UniqueFd openEvents(const std::string& path, bool directory = false) {
    auto fd = fs::open(path, O_PATH | (directory ? O_DIRECTORY : 0));
    EXPECT_TRUE(fd) << fd.error().message;
    return fd ? std::move(*fd) : fs::UniqueFd();
}

// Lets events already read by the kernel reach the queue before a test looks for their absence.
void settle(SerialQueue& queue) {
    std::this_thread::sleep_for(100ms);
    queue.sync([] {});
}

TEST(FileWatch, ReportsChangesOfTheWatchedNode) {
    TempDir dir;
    writeText(dir / "a.txt", "one");
    SerialQueue queue("test.filewatch");

    Recorder file;
    auto fileSource =
        FileEventSource::watch(openEvents((dir / "a.txt").string()), queue, file.handler());
    ASSERT_TRUE(fileSource) << fileSource.error().message;
    Recorder folder;
    auto folderSource =
        FileEventSource::watch(openEvents(dir.str(), true), queue, folder.handler());
    ASSERT_TRUE(folderSource) << folderSource.error().message;

    writeText(dir / "a.txt", "two");
    EXPECT_TRUE(file.waitFor(fileevent::kWrite));

    ::chmod((dir / "a.txt").c_str(), 0600);
    EXPECT_TRUE(file.waitFor(fileevent::kAttrib));

    writeText(dir / "b.txt", "new entry");
    EXPECT_TRUE(folder.waitFor(fileevent::kWrite));

    // The source follows its node, not its old name.
    std::filesystem::rename(dir / "a.txt", dir / "moved.txt");
    EXPECT_TRUE(file.waitFor(fileevent::kRename));
    file.clear();
    writeText(dir / "a.txt", "a newcomer under the old name");
    writeText(dir / "moved.txt", "three");
    EXPECT_TRUE(file.waitFor(fileevent::kWrite));
}

TEST(FileWatch, HardLinksShareOneCountedWatch) {
    TempDir dir;
    writeText(dir / "a", "x");
    std::filesystem::create_hard_link(dir / "a", dir / "b");
    SerialQueue queue("test.filewatch.links");
    const std::size_t before = activeFileWatchCount();

    Recorder first, second;
    auto a = FileEventSource::watch(openEvents((dir / "a").string()), queue, first.handler());
    auto b = FileEventSource::watch(openEvents((dir / "b").string()), queue, second.handler());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(activeFileWatchCount(), before + 1);

    writeText(dir / "a", "y");
    EXPECT_TRUE(first.waitFor(fileevent::kWrite));
    EXPECT_TRUE(second.waitFor(fileevent::kWrite));

    // Cancelling one link's source keeps the shared watch for the other.
    a->cancel();
    EXPECT_EQ(activeFileWatchCount(), before + 1);
    second.clear();
    writeText(dir / "b", "z");
    EXPECT_TRUE(second.waitFor(fileevent::kWrite));

    b->cancel();
    EXPECT_EQ(activeFileWatchCount(), before);
}

TEST(FileWatch, CancelClosesTheDescriptorAndSilencesTheHandler) {
    TempDir dir;
    writeText(dir / "a", "x");
    SerialQueue queue("test.filewatch.cancel");
    Recorder recorder;
    auto source =
        FileEventSource::watch(openEvents((dir / "a").string()), queue, recorder.handler());
    ASSERT_TRUE(source);
    const int fd = source->descriptor();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(source->isActive());

    // A change whose delivery is still queued when the source is cancelled is not delivered.
    queue.async([] { std::this_thread::sleep_for(200ms); });
    writeText(dir / "a", "y");
    std::this_thread::sleep_for(50ms);
    source->cancel();
    EXPECT_FALSE(source->isActive());
    EXPECT_EQ(source->descriptor(), -1);
    EXPECT_FALSE(descriptors::isOpen(fd));
    settle(queue);
    EXPECT_EQ(recorder.count(), 0u);

    // A handler may cancel its own source.
    FileEventSource self;
    int runs = 0;
    auto selfSource =
        FileEventSource::watch(openEvents((dir / "a").string()), queue, [&](unsigned) {
            ++runs;
            self.cancel();
        });
    ASSERT_TRUE(selfSource);
    self = std::move(*selfSource);
    writeText(dir / "a", "z");
    writeText(dir / "a", "zz");
    settle(queue);
    EXPECT_EQ(runs, 1);
}

TEST(FileWatch, DescriptorThatNamesNoNodeIsRefused) {
    SerialQueue queue("test.filewatch.refused");
    // Starts the process's inotify instance first, so that it cannot take the number below.
    (void)activeFileWatchCount();
    int closed = ::dup(0);
    ASSERT_GE(closed, 0);
    ::close(closed);
    auto source = FileEventSource::watch(fs::UniqueFd(closed), queue, [](unsigned) {});
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().code, ENOENT);
}

}  // namespace
}  // namespace dudodozo::platform
