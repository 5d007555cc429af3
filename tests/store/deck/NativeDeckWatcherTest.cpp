#include "store/deck/NativeDeckWatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Descriptors.h"
#include "platform/FsInspect.h"
#include "store/deck/DeckReceiptStore.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Body = NativeDeckWatcherEventBody;
using FailureKind = NativeDeckWatcherFailure::Kind;
using Revision = NativeDeckWatcherPathRevision;
using testing::TempDir;
using testing::writeText;

// Collects delivered events; delivery runs on a queue of its own.
class Events {
  public:
    NativeDeckWatcher::Handler handler() {
        return [this](const NativeDeckWatcherEvent& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            changed_.notify_all();
        };
    }
    NativeDeckWatcher::DeliveryQueue queue() {
        return [this](std::function<void()> work) { delivery_.async(std::move(work)); };
    }
    // Waits until at least n events came.
    std::vector<NativeDeckWatcherEvent> waitFor(std::size_t n,
                                                std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
        return events_;
    }
    // Lets everything already queued arrive, then answers what came.
    std::vector<NativeDeckWatcherEvent> settle(std::chrono::milliseconds quiet = 300ms) {
        std::this_thread::sleep_for(quiet);
        delivery_.sync([] {});
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

  private:
    platform::SerialQueue delivery_{"test.watcher.delivery"};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<NativeDeckWatcherEvent> events_;
};

struct WatchedDeck {
    TempDir dir{"watch"};
    TempDir scratch{"scratch"};
    std::string root = *platform::fs::realPath(dir.str());
    Events events;
    int counter = 0;

    WatchedDeck() {
        write("deck.html", "<section>1</section>");
        write("notes.md", "notes");
        write("assets/a.png", "png");
    }
    // Lands a file at once (written beside the deck, then renamed in), as editors save.
    void write(const std::string& rel, const std::string& text) {
        const stdfs::path target = stdfs::path(root) / rel;
        stdfs::create_directories(target.parent_path());
        const stdfs::path temp = scratch / ("f" + std::to_string(++counter));
        writeText(temp, text);
        stdfs::rename(temp, target);
    }
    NativeDeckWatcherContext context(std::int64_t epoch = 1) const {
        return *NativeDeckWatcherContext::make(root, epoch, "ctx-" + std::to_string(epoch));
    }
    std::shared_ptr<NativeDeckWatcher> watcher(std::int64_t epoch = 1) {
        made.push_back(NativeDeckWatcher::make(context(epoch), events.handler(), events.queue()));
        return made.back();
    }
    // A watcher can outlive its last holder by the rescan it is running; stopping it is the
    // barrier after which it delivers nothing, so the event sink may go.
    ~WatchedDeck() {
        for (auto& watcher : made)
            watcher->stop();
    }

    std::vector<std::shared_ptr<NativeDeckWatcher>> made;
};

std::vector<std::string> paths(const NativeDeckWatcherEvent& event) {
    return event.body.kind == Body::Kind::filesChanged ? event.body.paths : event.body.operationIDs;
}

TEST(NativeDeckWatcherContext, RefusesWhatCannotNameOneDeck) {
    TempDir dir;
    const std::string root = *platform::fs::realPath(dir.str());
    EXPECT_TRUE(NativeDeckWatcherContext::make(root, 1, "c"));
    stdfs::create_directory_symlink(root, dir / "alias");
    for (const auto& [r, epoch, id] :
         {std::tuple{root, std::int64_t{0}, std::string("c")},
          std::tuple{root, std::int64_t{1}, std::string()},
          std::tuple{root, std::int64_t{1}, std::string(4097, 'c')},
          std::tuple{root + "/", std::int64_t{1}, std::string("c")},
          std::tuple{(dir / "alias").string(), std::int64_t{1}, std::string("c")},
          std::tuple{std::string(), std::int64_t{1}, std::string("c")}}) {
        auto refused = NativeDeckWatcherContext::make(r, epoch, id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().description(),
                  "watcher context requires one canonical root, positive epoch and context id");
    }
}

TEST(NativeDeckWatcher, PublishesNumberedChangesAfterASilentStart) {
    WatchedDeck deck;
    auto watcher = deck.watcher();
    ASSERT_TRUE(watcher->start());
    EXPECT_EQ(watcher->state(), NativeDeckWatcher::State::running);
    EXPECT_GT(watcher->startupDigestBytes(), 0u);
    const auto startRevision = watcher->currentMaterialRevision();
    ASSERT_TRUE(startRevision);
    EXPECT_TRUE(deck.events.settle().empty());
    auto coverage = watcher->coverage();
    ASSERT_TRUE(coverage);
    EXPECT_EQ(coverage->mode, NativeDeckWatcherCoverageMode::descriptorComplete);
    EXPECT_TRUE(coverage->rootDescriptorArmed);
    EXPECT_EQ(coverage->descriptorCount, coverage->topologyNodeCount);

    // A created and a deleted file: one event with both, in ascending order, once the folder
    // settles. Both changes land before the watcher can look (the queue is busy rescanning).
    deck.write("zeta.md", "new");
    stdfs::remove(stdfs::path(deck.root) / "notes.md");
    ASSERT_TRUE(watcher->scanNow());
    auto events = deck.events.settle();
    ASSERT_FALSE(events.empty());
    std::set<std::string> changed;
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].sequence, i + 1);
        EXPECT_EQ(events[i].context, deck.context());
        EXPECT_EQ(events[i].body.kind, Body::Kind::filesChanged);
        EXPECT_TRUE(std::is_sorted(events[i].body.paths.begin(), events[i].body.paths.end()));
        changed.insert(events[i].body.paths.begin(), events[i].body.paths.end());
    }
    EXPECT_EQ(changed, (std::set<std::string>{"notes.md", "zeta.md"}));
    EXPECT_EQ(events.back().body.materialRevision, *watcher->currentMaterialRevision());
    EXPECT_NE(*watcher->currentMaterialRevision(), *startRevision);
}

TEST(NativeDeckWatcher, MaterialThenReceiptChangesComeInThatOrder) {
    WatchedDeck deck;
    stdfs::create_directory(stdfs::path(deck.root) / ".dudodozo-receipts");
    auto watcher = deck.watcher();
    ASSERT_TRUE(watcher->start());
    deck.write("deck.html", "<section>2</section>");
    deck.write(".dudodozo-receipts/op-1", "{}");
    ASSERT_TRUE(watcher->scanNow());
    auto events = deck.events.settle();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].body,
              Body::filesChanged({"deck.html"}, *watcher->currentMaterialRevision()));
    EXPECT_EQ(events[1].body, Body::receiptsChanged({"op-1"}));
    EXPECT_EQ(events[1].sequence, events[0].sequence + 1);
}

TEST(NativeDeckWatcher, NoticesChangesThroughItsSources) {
    WatchedDeck deck;
    auto watcher = deck.watcher();
    ASSERT_TRUE(watcher->start());
    // An in-place append is seen only by the file's own source.
    {
        std::ofstream out(stdfs::path(deck.root) / "notes.md", std::ios::app);
        out << " more";
    }
    auto events = deck.events.waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(paths(events[0]), std::vector<std::string>{"notes.md"});

    // A file replaced under the same name gets a source for its new inode.
    deck.events.clear();
    deck.write("notes.md", "replaced");
    ASSERT_EQ(deck.events.waitFor(1).size(), 1u);
    deck.events.settle();
    deck.events.clear();
    {
        std::ofstream out(stdfs::path(deck.root) / "notes.md", std::ios::app);
        out << " again";
    }
    events = deck.events.waitFor(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(paths(events[0]), std::vector<std::string>{"notes.md"});
}

TEST(NativeDeckWatcher, ARootReplacedFailsTheWatcherOnce) {
    WatchedDeck deck;
    auto watcher = deck.watcher();
    ASSERT_TRUE(watcher->start());
    stdfs::rename(deck.root, deck.root + ".old");
    stdfs::create_directory(deck.root);
    writeText(stdfs::path(deck.root) / "deck.html", "other");
    // The root's own source may have made the watcher look already.
    auto failed = watcher->scanNow();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().kind == FailureKind::sourceUnavailable ||
                failed.error().kind == FailureKind::notRunning);
    auto events = deck.events.settle();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].body.kind, Body::Kind::watcherUnavailable);
    EXPECT_EQ(events[0].body.code, "watcher-source-unavailable");
    EXPECT_EQ(watcher->state(), NativeDeckWatcher::State::failed);
    EXPECT_EQ(watcher->scanNow().error().kind, FailureKind::notRunning);
    writeText(stdfs::path(deck.root) / "deck.html", "still other");
    EXPECT_EQ(deck.events.settle().size(), 1u);
    // The last picture stays readable.
    EXPECT_TRUE(watcher->currentMaterialRevision());
    EXPECT_FALSE(watcher->runningMaterialRevision());
    stdfs::remove_all(deck.root + ".old");
}

TEST(NativeDeckWatcher, StartsOnceAndRefusesUnsafeDecks) {
    WatchedDeck deck;
    auto watcher = deck.watcher();
    watcher->stop();
    EXPECT_EQ(watcher->state(), NativeDeckWatcher::State::idle);
    ASSERT_TRUE(watcher->start());
    EXPECT_EQ(watcher->start().error().kind, FailureKind::alreadyStarted);
    watcher->stop();
    watcher->stop();
    EXPECT_EQ(watcher->state(), NativeDeckWatcher::State::stopped);
    EXPECT_EQ(watcher->start().error().description(),
              "the native deck watcher has already been started");

    WatchedDeck unsafe;
    stdfs::remove_all(stdfs::path(unsafe.root) / "assets");
    stdfs::create_directory_symlink("/tmp", stdfs::path(unsafe.root) / "assets");
    auto refused = unsafe.watcher();
    auto started = refused->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, FailureKind::sourceUnavailable);
    EXPECT_EQ(refused->state(), NativeDeckWatcher::State::failed);
    ASSERT_TRUE(refused->startupRefusalEntry());
    EXPECT_EQ(refused->startupRefusalEntry()->relativePath, "assets");
    EXPECT_TRUE(refused->startupRefusalEntry()->isSymbolicLink);
}

TEST(NativeDeckWatcher, AnEventQueuedBeforeStopIsDropped) {
    WatchedDeck deck;
    std::vector<std::function<void()>> held;
    std::mutex heldMutex;
    int delivered = 0;
    auto watcher = NativeDeckWatcher::make(
        deck.context(), [&](const NativeDeckWatcherEvent&) { ++delivered; },
        [&](std::function<void()> work) {
            std::lock_guard lock(heldMutex);
            held.push_back(std::move(work));
        });
    ASSERT_TRUE(watcher->start());
    deck.write("deck.html", "changed");
    ASSERT_TRUE(watcher->scanNow());
    watcher->stop();
    std::lock_guard lock(heldMutex);
    ASSERT_FALSE(held.empty());
    for (auto& work : held)
        work();
    EXPECT_EQ(delivered, 0);
}

// Lowers the soft descriptor limit so that the watcher's budget is exactly one descriptor.
class BudgetOfOne {
  public:
    BudgetOfOne() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        for (std::uint64_t limit = 17; limit < 4096; ++limit) {
            // The watcher counts the open descriptors below the limit only.
            std::uint64_t inUse = 0;
            for (std::uint64_t fd = 0; fd < limit; ++fd) {
                inUse += platform::descriptors::isOpen(static_cast<int>(fd)) ? 1 : 0;
            }
            std::uint64_t reserve = limit < 64 ? 16 : std::min<std::uint64_t>(limit / 4, 64);
            if (static_cast<std::int64_t>(limit - inUse - reserve) == 1) {
                struct rlimit lowered = saved_;
                lowered.rlim_cur = limit;
                ::setrlimit(RLIMIT_NOFILE, &lowered);
                return;
            }
        }
    }
    ~BudgetOfOne() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  private:
    struct rlimit saved_ {};
};

TEST(NativeDeckWatcher, PollsWhenDescriptorsRunShort) {
    WatchedDeck deck;
    auto watcher = deck.watcher();
    {
        BudgetOfOne budget;
        ASSERT_TRUE(watcher->start());
    }
    auto coverage = watcher->coverage();
    ASSERT_TRUE(coverage);
    EXPECT_EQ(coverage->mode, NativeDeckWatcherCoverageMode::descriptorAndExactPolling);
    EXPECT_TRUE(coverage->rootDescriptorArmed);
    EXPECT_EQ(coverage->descriptorCount, 1);
    EXPECT_EQ(coverage->topologyNodeCount, 5);  // root, assets, and three files
    // Nothing watches the picture itself; the exact polling finds its change.
    {
        std::ofstream out(stdfs::path(deck.root) / "assets/a.png", std::ios::app);
        out << "more";
    }
    auto events = deck.events.waitFor(1, 3s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(paths(events[0]), std::vector<std::string>{"assets/a.png"});
}

TEST(NativeDeckWatcher, AFolderThatNeverSettlesStartsOnPollingAndRecovers) {
    WatchedDeck deck;
    // Every time the watcher has read the notes, they are rewritten in place: each capture
    // succeeds, and no two agree.
    const std::string notes = (stdfs::path(deck.root) / "notes.md").string();
    const int fd = ::open(notes.c_str(), O_WRONLY);
    const int reads = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(::inotify_add_watch(reads, notes.c_str(), IN_CLOSE_NOWRITE), 0);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        char text[16];
        char events[4096];
        for (unsigned i = 0; !stop;) {
            struct pollfd ready = {reads, POLLIN, 0};
            if (::poll(&ready, 1, 10) <= 0) continue;
            while (::read(reads, events, sizeof events) > 0) {
            }
            std::snprintf(text, sizeof text, "%010u", ++i);
            (void)!::pwrite(fd, text, 10, 0);
        }
    });
    auto watcher = deck.watcher();
    auto started = watcher->start();
    // While the folder keeps changing the watcher runs, mostly on the polling fallback (a rescan
    // can still catch two agreeing captures now and then).
    bool polled = false;
    for (int i = 0; i < 20 && started && !polled; ++i) {
        auto coverage = watcher->coverage();
        polled =
            coverage && coverage->mode == NativeDeckWatcherCoverageMode::descriptorAndExactPolling;
        std::this_thread::sleep_for(20ms);
    }
    stop = true;
    churn.join();
    ::close(fd);
    ::close(reads);
    ASSERT_TRUE(started) << started.error().description();
    EXPECT_EQ(watcher->state(), NativeDeckWatcher::State::running);
    EXPECT_TRUE(polled);
    // Once the folder is quiet, a stable snapshot with every node armed ends the polling.
    for (int i = 0;
         i < 40 && watcher->coverage()->mode != NativeDeckWatcherCoverageMode::descriptorComplete;
         ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(watcher->coverage()->mode, NativeDeckWatcherCoverageMode::descriptorComplete);
}

TEST(NativeDeckWatcher, AFolderWhoseEntriesNeverSettleCannotStart) {
    WatchedDeck deck;
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int i = 0; !stop; ++i)
            deck.write("busy.md", std::to_string(i));
    });
    std::this_thread::sleep_for(20ms);
    auto watcher = deck.watcher();
    auto started = watcher->start();
    auto coverage = watcher->coverage();
    stop = true;
    churn.join();
    if (started) {
        // Some attempt armed its sources after all, or even settled between two renames.
        EXPECT_TRUE(coverage);
    } else {
        // The last retry's message: something changed while it was scanned.
        EXPECT_EQ(started.error().kind, FailureKind::sourceUnavailable);
        EXPECT_NE(started.error().description().find("changed"), std::string::npos);
        EXPECT_EQ(watcher->state(), NativeDeckWatcher::State::failed);
    }
}

TEST(NativeDeckWatcherSelf, DeclaredWritesAreSilentAndOthersAreReportedAtFinish) {
    WatchedDeck deck;
    auto watcher = deck.watcher();
    ASSERT_TRUE(watcher->start());
    const auto before = watcher->currentMaterialRevision();
    std::map<std::string, std::set<Revision>> declaration = {
        {"deck.html", {Revision::regular(platform::asBytes("<section>2</section>"))}},
        {"notes.md", {Revision::regular(platform::asBytes("declared"))}},
        {"gone.md", {Revision::regular(platform::asBytes("back"))}},
        {"drop.md", {Revision::missing()}},
    };
    deck.write("gone.md", "was here");
    deck.write("drop.md", "to drop");
    ASSERT_TRUE(watcher->scanNow());
    deck.events.settle();
    deck.events.clear();
    ASSERT_TRUE(watcher->beginSelfTransaction("tx-1", declaration, std::nullopt));
    deck.write("deck.html", "<section>2</section>");    // as declared
    deck.write("notes.md", "not what was declared");    // another content
    deck.write("outside.md", "someone else");           // not declared at all
    stdfs::remove(stdfs::path(deck.root) / "gone.md");  // deleted, then back as declared
    ASSERT_TRUE(watcher->checkpointSelfTransaction("tx-1"));
    deck.write("gone.md", "back");
    stdfs::remove(stdfs::path(deck.root) / "drop.md");  // deleted, "missing" declared
    ASSERT_TRUE(watcher->checkpointSelfTransaction("tx-1"));
    EXPECT_TRUE(deck.events.settle().empty());
    EXPECT_EQ(watcher->finishSelfTransaction("tx-2").error().kind,
              FailureKind::transactionMismatch);
    ASSERT_TRUE(watcher->finishSelfTransaction("tx-1"));
    auto events = deck.events.settle();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].body,
              Body::filesChanged({"notes.md", "outside.md"}, *watcher->currentMaterialRevision()));
    EXPECT_NE(watcher->currentMaterialRevision(), before);
    EXPECT_EQ(watcher->finishSelfTransaction("tx-1").error().kind,
              FailureKind::transactionMismatch);
}

TEST(NativeDeckWatcherSelf, ADeclaredFileThatStaysDeletedIsReported) {
    WatchedDeck deck;
    auto watcher = deck.watcher();
    ASSERT_TRUE(watcher->start());
    ASSERT_TRUE(watcher->beginSelfTransaction(
        "tx", {{"notes.md", {Revision::regular(platform::asBytes("x"))}}}, std::nullopt));
    stdfs::remove(stdfs::path(deck.root) / "notes.md");
    ASSERT_TRUE(watcher->finishSelfTransaction("tx"));
    auto events = deck.events.settle();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].body.paths, std::vector<std::string>{"notes.md"});
}

TEST(NativeDeckWatcherSelf, ReceiptsAreReportedAtOnceDuringATransaction) {
    WatchedDeck deck;
    auto watcher = deck.watcher();
    ASSERT_TRUE(watcher->start());
    ASSERT_TRUE(watcher->beginSelfTransaction(
        "tx", {{"deck.html", {Revision::regular(platform::asBytes("x"))}}}, std::nullopt));
    deck.write(".dudodozo-receipts/op-1", "{}");
    ASSERT_TRUE(watcher->checkpointSelfTransaction("tx"));
    auto events = deck.events.settle();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].body, Body::receiptsChanged({"op-1"}));
}

TEST(NativeDeckWatcherSelf, BeginRefusesStaleBaselinesAndMalformedDeclarations) {
    WatchedDeck deck;
    auto watcher = deck.watcher();
    EXPECT_EQ(
        watcher->beginSelfTransaction("tx", {{"deck.html", {Revision::missing()}}}, std::nullopt)
            .error()
            .kind,
        FailureKind::notRunning);
    ASSERT_TRUE(watcher->start());
    const auto read = *watcher->currentMaterialRevision();
    deck.write("notes.md", "an outside change");
    auto stale = watcher->beginSelfTransaction("tx", {{"deck.html", {Revision::missing()}}}, read);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, FailureKind::transactionBaselineChanged);
    // The outside change was reported as an ordinary event first.
    auto events = deck.events.settle();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().body.paths, std::vector<std::string>{"notes.md"});

    const std::string exact =
        "self declarations require exact material-relative paths and revisions";
    for (const std::string& path :
         {std::string("a/../deck.html"), std::string("./deck.html"), std::string("/deck.html"),
          std::string("assets//a.png"), std::string("assets/"), std::string("notes.txt")}) {
        auto refused =
            watcher->beginSelfTransaction("tx", {{path, {Revision::missing()}}}, std::nullopt);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().description(), exact) << path;
    }
    EXPECT_EQ(watcher->beginSelfTransaction("tx", {{"deck.html", {}}}, std::nullopt)
                  .error()
                  .description(),
              exact);
    const std::string nonempty = "watcher transaction id and declaration must be nonempty";
    for (const std::string& id :
         {std::string(257, 'a'), std::string("a b"), std::string("a/b"), std::string()}) {
        EXPECT_EQ(
            watcher->beginSelfTransaction(id, {{"deck.html", {Revision::missing()}}}, std::nullopt)
                .error()
                .description(),
            nonempty);
    }
    EXPECT_EQ(watcher->beginSelfTransaction("tx", {}, std::nullopt).error().description(),
              nonempty);
    ASSERT_TRUE(watcher->beginSelfTransaction(
        std::string(256, 'a'), {{"deck.html", {Revision::missing()}}}, std::nullopt));
    EXPECT_EQ(
        watcher->beginSelfTransaction("tx", {{"deck.html", {Revision::missing()}}}, std::nullopt)
            .error()
            .kind,
        FailureKind::transactionActive);
    EXPECT_EQ(Revision::regularSHA256(std::string(64, 'A')), std::nullopt);
    EXPECT_EQ(Revision::regularSHA256(std::string(64, 'a'))->signature,
              "regular:" + std::string(64, 'a'));
}

TEST(NativeDeckWatcherEnrollment, InventoriesAndTheOwnedPublication) {
    WatchedDeck deck;
    auto first = NativeDeckWatcher::captureEnrollmentInventory(deck.root);
    auto second = NativeDeckWatcher::captureEnrollmentInventory(deck.root);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    struct stat st {};
    ::stat(deck.root.c_str(), &st);
    EXPECT_TRUE(first->validateRoot(deck.root, st.st_dev, st.st_ino));
    EXPECT_EQ(first->validateRoot(deck.root, st.st_dev, st.st_ino + 1).error().kind,
              FailureKind::transactionBaselineChanged);

    auto store = DeckReceiptStore::make(deck.root, st.st_dev, st.st_ino);
    auto publication =
        store->enrollWebTurnAdmission(std::string("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"));
    ASSERT_TRUE(publication);
    auto after = NativeDeckWatcher::captureEnrollmentInventory(deck.root);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->validateOwnedPublicationDelta(*first, *publication));

    // Any other change fails the delta.
    deck.write("notes.md", "edited");
    auto edited = NativeDeckWatcher::captureEnrollmentInventory(deck.root);
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->validateOwnedPublicationDelta(*first, *publication).error().kind,
              FailureKind::transactionBaselineChanged);
    auto wrongDigest = *publication;
    wrongDigest.receiptSHA256 = std::string(64, '0');
    EXPECT_FALSE(after->validateOwnedPublicationDelta(*first, wrongDigest));
}

TEST(NativeDeckWatcherEnrollment, StrictStartFrontierAndMemoryActivation) {
    WatchedDeck deck;
    auto inventory = NativeDeckWatcher::captureEnrollmentInventory(deck.root);
    ASSERT_TRUE(inventory);
    auto watcher = deck.watcher();
    auto reservation = watcher->captureBeforeFirstStart();
    ASSERT_TRUE(reservation);
    EXPECT_TRUE((*reservation)->owns(*watcher));
    EXPECT_TRUE((*reservation)->validateCurrent());
    auto frontier = (*reservation)->startStrict(*inventory);
    ASSERT_TRUE(frontier) << frontier.error().description();
    EXPECT_EQ(deck.events.settle().size(), 0u);
    EXPECT_TRUE((*reservation)->validateStarted(*frontier));
    EXPECT_TRUE(watcher->validateObservationFrontier(*frontier, deck.context()));
    EXPECT_EQ(watcher->validateObservationFrontier(*frontier, deck.context(2)).error().kind,
              FailureKind::observationRevoked);
    EXPECT_EQ((*reservation)->validateCurrent().error().kind, FailureKind::alreadyStarted);

    auto receipt = (*reservation)->commitMemoryTransition(*frontier, [] { return true; });
    ASSERT_TRUE(receipt);
    EXPECT_EQ((*reservation)->commitMemoryTransition(*frontier, [] { return true; }).error().kind,
              FailureKind::observationRevoked);
    EXPECT_TRUE((*reservation)->validateRunningReceipt(*receipt));

    // Touching a watched file, even without changing any revision, ends the frontier; the
    // committed receipt still holds while the watcher runs.
    ::chmod((stdfs::path(deck.root) / "notes.md").c_str(), 0600);
    bool revoked = false;
    for (int i = 0; i < 50 && !revoked; ++i) {
        revoked = !(*reservation)->validateStarted(*frontier);
        if (!revoked) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(revoked);
    EXPECT_TRUE((*reservation)->validateRunningReceipt(*receipt));

    (*reservation)->stopOwnedWatcher();
    EXPECT_EQ((*reservation)->validateRunningReceipt(*receipt).error().kind,
              FailureKind::notRunning);
    auto retired = watcher->captureRetired();
    ASSERT_TRUE(retired);
    EXPECT_TRUE((*retired)->validateCurrent());
    watcher->stop();
    EXPECT_TRUE((*retired)->validateCurrent());
    EXPECT_TRUE((*retired)->owns(*watcher));
    EXPECT_EQ(deck.watcher(2)->captureRetired().error().kind, FailureKind::alreadyStarted);
}

TEST(NativeDeckWatcherEnrollment, ADeclinedCommitRevokesTheFrontier) {
    WatchedDeck deck;
    auto inventory = NativeDeckWatcher::captureEnrollmentInventory(deck.root);
    auto watcher = deck.watcher();
    auto reservation = *watcher->captureBeforeFirstStart();
    auto frontier = reservation->startStrict(*inventory);
    ASSERT_TRUE(frontier);
    EXPECT_EQ(reservation->commitMemoryTransition(*frontier, [] { return false; }).error().kind,
              FailureKind::observationRevoked);
    EXPECT_FALSE(reservation->validateStarted(*frontier));
}

TEST(NativeDeckWatcherEnrollment, AStrictStartAgainstAnOlderInventoryFails) {
    WatchedDeck deck;
    auto inventory = NativeDeckWatcher::captureEnrollmentInventory(deck.root);
    ASSERT_TRUE(inventory);
    deck.write("notes.md", "edited after the inventory");
    auto watcher = deck.watcher();
    auto reservation = *watcher->captureBeforeFirstStart();
    auto frontier = reservation->startStrict(*inventory);
    ASSERT_FALSE(frontier);
    EXPECT_EQ(frontier.error().kind, FailureKind::transactionBaselineChanged);
    EXPECT_EQ(watcher->state(), NativeDeckWatcher::State::failed);
    EXPECT_EQ(reservation->startStrict(*inventory).error().kind, FailureKind::alreadyStarted);
    EXPECT_EQ(watcher->captureBeforeFirstStart().error().kind, FailureKind::alreadyStarted);
}

}  // namespace
}  // namespace dudodozo
