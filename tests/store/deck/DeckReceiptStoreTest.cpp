#include "store/deck/DeckReceiptStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Clock.h"
#include "platform/Crypto.h"
#include "platform/FsInspect.h"
#include "store/deck/DeckVolumeSupport.h"
#include "store/deck/ReceiptsTestSupport.h"
#include "support/CrashHarness.h"
#include "support/HostileFiles.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using platform::Json;
using Kind = DeckReceiptStoreFailure::Kind;
using Admission = DeckWebTurnAdmission;
using testing::readText;
using testing::TempDir;
using testing::writeText;

constexpr std::string_view kEpochText = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

Json receipt(const std::string& id, Json extra = Json::object()) {
    Json row = {{"receiptID", id}, {"writer", "native"}};
    for (auto& [key, value] : extra.items())
        row[key] = value;
    return row;
}

// A receipt written straight to the namespace, as the deck server or an older copy would.
void plant(const stdfs::path& root, const std::string& name, const std::string& text) {
    stdfs::create_directories(root / ".dudodozo-receipts");
    writeText(root / ".dudodozo-receipts" / name, text);
}

std::string failureText(const DeckReceiptStoreError& error) {
    return error.isAdmission ? "admission failure" : error.store.report();
}

struct ReceiptDeck {
    TempDir dir{"receipts"};
    std::string root = *platform::fs::realPath(dir.str());
    stdfs::path ns = stdfs::path(root) / ".dudodozo-receipts";
    std::map<std::string, DeckReceiptPendingHistoryStatus> pending;

    ReceiptDeck() { DeckVolumeSupport::resetForTesting(); }

    DeckReceiptStore store(bool withIdentity = true) {
        struct stat st {};
        ::stat(root.c_str(), &st);
        auto made = DeckReceiptStore::make(
            root, withIdentity ? std::optional<std::uint64_t>(st.st_dev) : std::nullopt,
            withIdentity ? std::optional<std::uint64_t>(st.st_ino) : std::nullopt,
            [this, st](const std::string& id, std::uint64_t device, std::uint64_t inode) {
                EXPECT_EQ(device, static_cast<std::uint64_t>(st.st_dev));
                EXPECT_EQ(inode, static_cast<std::uint64_t>(st.st_ino));
                auto found = pending.find(id);
                return found == pending.end() ? DeckReceiptPendingHistoryStatus::unreadable
                                              : found->second;
            });
        EXPECT_TRUE(made);
        return *made;
    }
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (auto& entry : stdfs::directory_iterator(root)) {
            std::string name = entry.path().filename();
            if (name.starts_with(".dudodozo-receipt-stage-")) out.push_back(name);
        }
        return out;
    }
    std::vector<std::string> ids(const DeckReceiptSnapshot& snapshot) const {
        std::vector<std::string> out;
        for (const Json& row : snapshot.rows)
            out.push_back(row["receiptID"]);
        return out;
    }
};

TEST(DeckReceiptStore, ADeckWithoutReceiptsAndTheFirstPublication) {
    ReceiptDeck deck;
    auto store = deck.store();
    auto empty = store.snapshot();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->rows.empty());
    EXPECT_EQ(empty->writers, (std::vector<std::string>{"native", "server"}));
    EXPECT_EQ(*store.read("op-1"), std::nullopt);
    EXPECT_EQ(*store.compact(0), 0);
    EXPECT_FALSE(stdfs::exists(deck.ns));

    const double before = platform::Clock::secondsSince1970();
    auto stored = store.persist(receipt("op-1", {{"source", "saved"}, {"path", "a/b"}}));
    ASSERT_TRUE(stored) << failureText(stored.error());
    EXPECT_GE((*stored)["updatedAt"].get<double>(), before);
    EXPECT_EQ((stdfs::status(deck.ns).permissions() & stdfs::perms::all), stdfs::perms::owner_all);
    EXPECT_EQ((stdfs::status(deck.ns / "op-1").permissions() & stdfs::perms::all),
              stdfs::perms::owner_read | stdfs::perms::owner_write);
    // Sorted keys, no white space, "/" escaped: the platform writer's form.
    EXPECT_EQ(readText(deck.ns / "op-1"), *platform::writeJson(*stored));
    EXPECT_NE(readText(deck.ns / "op-1").find("a\\/b"), std::string::npos);
    EXPECT_TRUE(deck.stages().empty());
    EXPECT_EQ(*store.read("op-1"), std::optional<Json>(*stored));
}

TEST(DeckReceiptStore, CreationNeedsTheCanonicalRoot) {
    ReceiptDeck deck;
    stdfs::create_directory_symlink(deck.root, deck.dir / "alias");
    struct Case {
        std::string root;
        std::optional<std::uint64_t> device, inode;
        std::string description;
    };
    const Case cases[] = {
        {deck.root + "/", {}, {}, "the receipt store requires one already-canonical deck root"},
        {(deck.dir / "alias").string(),
         {},
         {},
         "the receipt store requires one already-canonical deck root"},
        {deck.root + "/missing", {}, {}, "cannot resolve receipt root: No such file or directory"},
        {deck.root, 1, std::nullopt,
         "expected receipt root device and inode must be supplied together"},
    };
    for (const Case& c : cases) {
        auto made = DeckReceiptStore::make(c.root, c.device, c.inode);
        ASSERT_FALSE(made) << c.root;
        EXPECT_EQ(made.error().code(), "receipt-root-invalid");
        EXPECT_EQ(made.error().description(), c.description);
    }
    auto other = DeckReceiptStore::make(deck.root, 1, 2);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->snapshot().error().store.kind, Kind::rootChanged);

    // A root replaced by a link after creation.
    auto store = deck.store(false);
    stdfs::rename(deck.root, deck.root + ".moved");
    stdfs::create_directory_symlink(deck.root + ".moved", deck.root);
    auto refused = store.snapshot();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().store.kind, Kind::invalidRoot);
}

TEST(DeckReceiptStore, ReceiptIdentifiers) {
    ReceiptDeck deck;
    auto store = deck.store();
    EXPECT_TRUE(store.persist(receipt(std::string(200, 'a'))));
    for (const std::string& bad :
         {std::string(201, 'a'), std::string(), std::string("."), std::string(".."),
          std::string(".hidden"), std::string("a/b"), std::string("a b")}) {
        auto refused = store.persist(receipt(bad));
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().store.kind, Kind::invalidReceiptID) << bad;
        EXPECT_EQ(store.read(bad).error().store.kind, Kind::invalidReceiptID);
    }
    auto missing = store.persist(Json{{"writer", "native"}});
    EXPECT_EQ(missing.error().store.description(), "receipt id is missing");
}

TEST(DeckReceiptStore, OneBadEntryMakesTheNamespaceUnreadable) {
    struct Case {
        std::string name;
        std::function<void(const stdfs::path& ns)> arrange;
        Kind kind;
    };
    const Case cases[] = {
        {"symbolic link",
         [](const stdfs::path& ns) { stdfs::create_symlink("/etc/hostname", ns / "op-2"); },
         Kind::unsafeLeaf},
        {"folder", [](const stdfs::path& ns) { stdfs::create_directory(ns / "op-2"); },
         Kind::unsafeLeaf},
        {"stray name", [](const stdfs::path& ns) { writeText(ns / "a b", "{}"); },
         Kind::invalidReceiptID},
        {"group-writable Finder file",
         [](const stdfs::path& ns) {
             writeText(ns / ".DS_Store", "");
             ::chmod((ns / ".DS_Store").c_str(), 0664);
         },
         Kind::unsafeLeaf},
        {"not an object", [](const stdfs::path& ns) { writeText(ns / "op-2", "[1]"); },
         Kind::malformedReceipt},
        {"another id inside",
         [](const stdfs::path& ns) {
             writeText(ns / "op-2", R"({"receiptID":"op-3","writer":"native"})");
         },
         Kind::malformedReceipt},
        {"unknown writer",
         [](const stdfs::path& ns) {
             writeText(ns / "op-2", R"({"receiptID":"op-2","writer":"x"})");
         },
         Kind::unknownWriter},
        {"update time as text",
         [](const stdfs::path& ns) {
             writeText(ns / "op-2", R"({"receiptID":"op-2","updatedAt":"1","writer":"native"})");
         },
         Kind::malformedReceipt},
    };
    for (const Case& c : cases) {
        ReceiptDeck deck;
        auto store = deck.store();
        ASSERT_TRUE(store.persist(receipt("op-1")));
        c.arrange(deck.ns);
        auto snapshot = store.snapshot();
        ASSERT_FALSE(snapshot) << c.name;
        EXPECT_EQ(snapshot.error().store.kind, c.kind)
            << c.name << ": " << failureText(snapshot.error());
    }
    ReceiptDeck deck;
    auto store = deck.store();
    ASSERT_TRUE(store.persist(receipt("op-1")));
    writeText(deck.ns / ".DS_Store", "");
    ::chmod((deck.ns / ".DS_Store").c_str(), 0600);
    auto snapshot = store.snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(deck.ids(*snapshot), std::vector<std::string>{"op-1"});
}

TEST(DeckReceiptStore, HostileNodesAmongTheReceiptsAreRefusedWithoutWaitingOrReadingThemWhole) {
    for (testing::HostileNode node : testing::kHostileNodes) {
        SCOPED_TRACE(testing::toString(node));
        ReceiptDeck deck;
        auto store = deck.store();
        ASSERT_TRUE(store.persist(receipt("op-1")));
        testing::plantHostileNode(node, deck.ns / "op-2",
                                  R"({"receiptID":"op-2","writer":"native"})");
        if (node == testing::HostileNode::mode000) {
            // The reader owns the deck, as it would its own: only the permission bits refuse.
            for (const auto& entry : stdfs::recursive_directory_iterator(deck.root)) {
                ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
            }
            ASSERT_EQ(::chown(deck.root.c_str(), 65534, 65534), 0);
        }
        auto child = testing::runReaderAgainst(node, deck.ns / "op-2", [&] {
            auto snapshot = store.snapshot();
            return !snapshot && !snapshot.error().isAdmission;
        });
        EXPECT_EQ(child.ending, testing::ChildEnding::exitedNormally) << child;
    }
}

TEST(DeckReceiptStore, RepublicationKeepsTheWriterAndMovesToTheEnd) {
    ReceiptDeck deck;
    auto store = deck.store();
    auto first = store.persist(receipt("op-1", {{"n", 1}}));
    ASSERT_TRUE(store.persist(receipt("op-2")));
    std::this_thread::sleep_for(5ms);
    auto second = store.persist(receipt("op-1", {{"n", 2}}));
    ASSERT_TRUE(first && second);
    EXPECT_GT((*second)["updatedAt"].get<double>(), (*first)["updatedAt"].get<double>());
    EXPECT_EQ(deck.ids(*store.snapshot()), (std::vector<std::string>{"op-2", "op-1"}));
    Json server = receipt("op-1");
    server["writer"] = "server";
    auto refused = store.persist(server);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().store.description(), "receipt op-1 belongs to native, not server");
    EXPECT_TRUE(deck.stages().empty());
}

TEST(DeckReceiptStore, RefusesOversizedAndAdmissionObjectsBeforeStaging) {
    ReceiptDeck deck;
    auto store = deck.store();
    auto big = store.persist(receipt("op-1", {{"blob", std::string(1'048'576, 'x')}}));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().store.description(), "receipt op-1 cannot be encoded as bounded JSON");
    EXPECT_TRUE(deck.stages().empty());
    EXPECT_FALSE(stdfs::exists(deck.ns / "op-1"));

    auto admission = store.persist(receipt("op-2", {{"_webLLMAdmission", Json::object()}}));
    ASSERT_FALSE(admission);
    EXPECT_EQ(admission.error().store.description(),
              "native admission requires its typed transition");

    ASSERT_TRUE(store.enrollWebTurnAdmission());
    auto plain = store.persist(receipt("webllm-admission-v1"));
    ASSERT_FALSE(plain);
    ASSERT_TRUE(plain.error().isAdmission);
    EXPECT_EQ(plain.error().admission, Admission::Failure::conflict);
}

TEST(DeckReceiptStore, SnapshotOrderAndPublicRows) {
    ReceiptDeck deck;
    plant(deck.root, "b", R"({"receiptID":"b","updatedAt":5,"writer":"server"})");
    plant(deck.root, "a", R"({"receiptID":"a","updatedAt":5,"writer":"native","_private":1})");
    plant(deck.root, "z", R"({"receiptID":"z","writer":"native"})");
    auto store = deck.store();
    ASSERT_TRUE(store.enrollWebTurnAdmission());
    auto snapshot = store.snapshot();
    ASSERT_TRUE(snapshot) << failureText(snapshot.error());
    EXPECT_EQ(deck.ids(*snapshot),
              (std::vector<std::string>{"z", "a", "b", "webllm-admission-v1"}));
    auto visible = snapshot->publicRows();
    ASSERT_EQ(visible.size(), 3u);
    EXPECT_EQ(visible[1], (Json{{"receiptID", "a"}, {"updatedAt", 5}, {"writer", "native"}}));
}

TEST(DeckReceiptStore, CompactionRemovesOnlySettledReceiptsWithoutAuthority) {
    ReceiptDeck deck;
    plant(
        deck.root, "old-1",
        R"({"derived":"failed","history":"disabled","receiptID":"old-1","updatedAt":1,"writer":"native"})");
    plant(
        deck.root, "old-2",
        R"({"_operationWALAuthority":{},"derived":"current","history":"recorded","receiptID":"old-2","updatedAt":2,"writer":"native"})");
    plant(
        deck.root, "old-3",
        R"({"derived":"current","history":"pending","receiptID":"old-3","updatedAt":3,"writer":"native"})");
    plant(
        deck.root, "old-4",
        R"({"derived":"current","history":"recorded","receiptID":"old-4","updatedAt":4,"writer":"native"})");
    plant(
        deck.root, "old-5",
        R"({"_recentHistoryInvalidation":1,"derived":"current","history":"recorded","receiptID":"old-5","updatedAt":5,"writer":"native"})");
    auto store = deck.store();
    EXPECT_EQ(store.compact(-1).error().store.description(),
              "the receipt retention limit must not be negative");
    EXPECT_EQ(*store.compact(5), 0);
    EXPECT_EQ(*store.compact(4), 1);
    EXPECT_EQ(deck.ids(*store.snapshot()),
              (std::vector<std::string>{"old-2", "old-3", "old-4", "old-5"}));
    EXPECT_EQ(*store.compact(0), 1);
    EXPECT_EQ(deck.ids(*store.snapshot()), (std::vector<std::string>{"old-2", "old-3", "old-5"}));
}

TEST(DeckReceiptStore, NamespaceFileAccess) {
    TempDir dir;
    const std::string max(1'048'576, 'x');
    writeText(dir / "max", max);
    writeText(dir / "over", max + "x");
    for (const auto& [name, ok] : {std::pair{"max", true}, std::pair{"over", false}}) {
        int fd = ::open((dir / name).c_str(), O_RDONLY);
        auto bytes = DeckReceiptStore::readAll(fd, name);
        ::close(fd);
        EXPECT_EQ(bytes.has_value(), ok) << name;
        if (!ok) {
            EXPECT_EQ(bytes.error().store.description(),
                      "receipt over exceeds the bounded authority size");
        }
    }

    struct PendingCase {
        Json row;
        std::optional<std::string> pending;
        std::string failure;
    };
    const Json superseded = {
        {"receiptID", "r"},
        {"writer", "native"},
        {"source", "saved"},
        {"derived", "failed"},
        {"history", "failed"},
        {"derivedFailure", {{"code", "content-superseded"}, {"receiptID", "r"}}},
        {"historyFailure", {{"code", "content-superseded"}, {"receiptID", "r"}}}};
    Json incomplete = superseded;
    incomplete["derived"] = "current";
    const PendingCase cases[] = {
        {{{"writer", "server"}, {"history", "failed"}, {"historyFailure", {{"receiptID", "x"}}}},
         std::nullopt,
         ""},
        {{{"writer", "native"}, {"history", "failed"}, {"historyFailure", {{"receiptID", "r"}}}},
         "r",
         ""},
        {{{"writer", "native"}, {"history", "failed"}, {"historyFailure", {{"receiptID", "x"}}}},
         std::nullopt,
         "receipt r has mismatched pending-history identity"},
        {{{"writer", "native"}, {"history", "failed"}, {"historyFailure", {{"code", "x"}}}},
         std::nullopt,
         ""},
        {superseded, std::nullopt, ""},
        {incomplete, std::nullopt, "receipt r has incomplete supersession authority"},
    };
    for (const PendingCase& c : cases) {
        auto answer = DeckReceiptStore::pendingHistoryReceiptID(c.row, "r");
        if (c.failure.empty()) {
            ASSERT_TRUE(answer) << c.row.dump();
            EXPECT_EQ(*answer, c.pending) << c.row.dump();
        } else {
            ASSERT_FALSE(answer) << c.row.dump();
            EXPECT_EQ(answer.error().store.description(), c.failure);
        }
    }
    EXPECT_TRUE(DeckReceiptStore::isTerminalContentSupersededReceipt(superseded, "r"));

    EXPECT_EQ(*DeckReceiptStore::receiptUpdatedAt(Json::object(), "r"), 0.0);
    EXPECT_EQ(*DeckReceiptStore::receiptUpdatedAt(Json{{"updatedAt", 2.5}}, "r"), 2.5);
    for (const Json& bad : {Json{{"updatedAt", true}}, Json{{"updatedAt", "1"}}}) {
        EXPECT_EQ(DeckReceiptStore::receiptUpdatedAt(bad, "r").error().store.description(),
                  "receipt r has an invalid update time");
    }
}

TEST(DeckReceiptStore, TargetAndNamespaceDescriptorChecks) {
    ReceiptDeck deck;
    auto store = deck.store();
    ASSERT_TRUE(store.persist(receipt("op-1")));
    int root = ::open(deck.root.c_str(), O_RDONLY | O_DIRECTORY);
    int ns = ::open(deck.ns.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(DeckReceiptStore::validateTarget(ns, "op-1", nullptr).error().store.description(),
              "receipt op-1 appeared before create-only publication");
    EXPECT_TRUE(DeckReceiptStore::validateTarget(ns, "op-9", nullptr));
    struct stat st {};
    ::stat((deck.ns / "op-1").c_str(), &st);
    DeckReceiptStore::Record record;
    record.identity = {static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino),
                       st.st_size,
                       {st.st_mtim.tv_sec, st.st_mtim.tv_nsec},
                       {st.st_ctim.tv_sec, st.st_ctim.tv_nsec}};
    EXPECT_TRUE(DeckReceiptStore::validateTarget(ns, "op-1", &record));
    ::chmod((deck.ns / "op-1").c_str(), 0644);  // same inode, a new change time
    EXPECT_EQ(DeckReceiptStore::validateTarget(ns, "op-1", &record).error().store.description(),
              "receipt op-1 changed before same-id publication");

    EXPECT_TRUE(DeckReceiptStore::validateNamespaceDescriptor(root, ns));
    // A link to an identical folder is not the namespace.
    stdfs::rename(deck.ns, deck.dir / "kept");
    stdfs::create_directory_symlink(deck.dir / "kept", deck.ns);
    EXPECT_EQ(DeckReceiptStore::validateNamespaceDescriptor(root, ns).error().store.kind,
              Kind::namespaceChanged);
    ::close(ns);
    ::close(root);
}

TEST(DeckReceiptStore, ANamespaceLockHeldByAnotherProcessMakesReadersWait) {
    ReceiptDeck deck;
    auto store = deck.store();
    ASSERT_TRUE(store.persist(receipt("op-1")));
    const std::string ns = deck.ns.string();
    testing::HeldInChild writer([&]() -> std::shared_ptr<void> {
        int fd = ::open(ns.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return nullptr;
        return std::make_shared<int>(fd);
    });
    ASSERT_TRUE(writer.held());
    auto reading = std::async(std::launch::async, [&] { return store.snapshot(); });
    EXPECT_EQ(reading.wait_for(300ms), std::future_status::timeout);
    writer.release();
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(reading.get());
}

TEST(DeckReceiptStore, PublicationSurvivesACrashAtEveryStep) {
    ReceiptDeck deck;
    ASSERT_TRUE(deck.store().persist(receipt("op-1", {{"v", "old"}})));
    const std::string oldBytes = readText(deck.ns / "op-1");
    const std::string root = deck.root;
    auto body = [root] {
        auto store = DeckReceiptStore::make(root);
        return store && store->persist(receipt("op-1", {{"v", "new"}})).has_value();
    };
    auto steps = testing::countMutatingCalls(body);
    ASSERT_TRUE(steps) << steps.error();
    ASSERT_GT(*steps, 3u);
    for (std::uint64_t n = 1; n <= *steps; ++n) {
        SCOPED_TRACE("crash before mutating call " + std::to_string(n));
        writeText(deck.ns / "op-1", oldBytes);
        auto child = testing::runCrashingBefore(n, body);
        ASSERT_EQ(child.ending, testing::ChildEnding::crashedAtFailPoint) << child;
        std::string now = readText(deck.ns / "op-1");
        auto row = platform::parseJson(now);
        ASSERT_TRUE(row);
        EXPECT_TRUE((*row)["v"] == "old" || (*row)["v"] == "new");
        if ((*row)["v"] == "old") {
            EXPECT_EQ(now, oldBytes);
        }
        // The namespace stays readable; a leftover stage file sits in the deck root only.
        EXPECT_TRUE(deck.store().snapshot());
    }
}

// An I/O error at any step of a publication: it answers a failure or lands whole, the receipt
// holds its old or new bytes, and the next publication lands.
TEST(DeckReceiptStore, PublicationFailingAtEveryStepKeepsOldOrNew) {
    ReceiptDeck deck;
    ASSERT_TRUE(deck.store().persist(receipt("op-1", {{"v", "old"}})));
    const std::string oldBytes = readText(deck.ns / "op-1");
    const std::string root = deck.root;
    auto publish = [root](const char* value) {
        auto store = DeckReceiptStore::make(root);
        return store && store->persist(receipt("op-1", {{"v", value}})).has_value();
    };
    auto [steps, published] = testing::countMutatingCallsHere([&] { return publish("new"); });
    ASSERT_TRUE(published);
    ASSERT_GT(steps, 3u);
    for (std::uint64_t n = 1; n <= steps; ++n) {
        const int code = testing::injectedErrorAt(n);
        SCOPED_TRACE("error " + std::to_string(code) + " at mutating call " + std::to_string(n));
        writeText(deck.ns / "op-1", oldBytes);
        auto run = testing::runFailingAt(n, code, [&] { return publish("new"); });
        ASSERT_TRUE(run.injected);
        const std::string now = readText(deck.ns / "op-1");
        auto row = platform::parseJson(now);
        ASSERT_TRUE(row);
        if (run.succeeded) {
            EXPECT_EQ((*row)["v"], "new");
        } else if ((*row)["v"] == "old") {
            EXPECT_EQ(now, oldBytes);
        } else {
            EXPECT_EQ((*row)["v"], "new");
        }
        EXPECT_TRUE(deck.store().snapshot());
        EXPECT_TRUE(publish("next"));
        EXPECT_EQ((*platform::parseJson(readText(deck.ns / "op-1")))["v"], "next");
    }
}

TEST(DeckReceiptStore, PendingHistoryReconciliation) {
    ReceiptDeck deck;
    auto failedHistory = [](const std::string& id) {
        return receipt(id, {{"history", "failed"},
                            {"historyReason", "git busy"},
                            {"historyFailure", {{"code", "git-failed"}, {"receiptID", id}}}});
    };
    auto store = deck.store();
    for (const char* id : {"op-1", "op-2", "op-3"})
        ASSERT_TRUE(store.persist(failedHistory(id)));
    const std::string op2Bytes = readText(deck.ns / "op-2");

    // One unreadable record stops everything before anything is written.
    deck.pending = {{"op-1", DeckReceiptPendingHistoryStatus::absent},
                    {"op-2", DeckReceiptPendingHistoryStatus::present}};
    auto refused = deck.store().recoverPendingHistory();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().store.description(), "pending native history op-3 is unreadable");
    EXPECT_EQ(deck.store().read("op-1").value()->at("history"), "failed");

    deck.pending["op-3"] = DeckReceiptPendingHistoryStatus::absent;
    auto before = *deck.store().read("op-1");
    auto recovered = deck.store().recoverPendingHistory();
    ASSERT_TRUE(recovered) << failureText(recovered.error());
    EXPECT_EQ(deck.ids(*recovered), (std::vector<std::string>{"op-2", "op-1", "op-3"}));
    const Json& op1 = recovered->rows[1];
    EXPECT_EQ(op1["history"], "recorded");
    EXPECT_FALSE(op1.contains("historyFailure"));
    EXPECT_FALSE(op1.contains("historyReason"));
    EXPECT_GT(op1["updatedAt"].get<double>(), (*before)["updatedAt"].get<double>());
    EXPECT_EQ(readText(deck.ns / "op-2"), op2Bytes);

    EXPECT_EQ(*deck.store().reconcilePendingHistory("op-9"), std::nullopt);
    auto unchanged = deck.store().reconcilePendingHistory("op-2");
    ASSERT_TRUE(unchanged);
    EXPECT_EQ((**unchanged)["history"], "failed");
    deck.pending["op-2"] = DeckReceiptPendingHistoryStatus::absent;
    EXPECT_EQ((**deck.store().reconcilePendingHistory("op-2"))["history"], "recorded");

    // Without a status function every pending record is unreadable.
    ASSERT_TRUE(deck.store().persist(failedHistory("op-4")));
    auto plain = DeckReceiptStore::make(deck.root);
    EXPECT_EQ(plain->reconcilePendingHistory("op-4").error().store.kind,
              Kind::pendingHistoryUnsafe);

    ReceiptDeck bare;
    EXPECT_EQ(*bare.store().reconcilePendingHistory("op-1"), std::nullopt);
}

TEST(DeckReceiptStore, RecoveryOnADriveThatCannotSaveOnlyReads) {
    ReceiptDeck deck;
    ASSERT_TRUE(deck.store().persist(
        receipt("op-1", {{"history", "failed"}, {"historyFailure", {{"receiptID", "op-1"}}}})));
    deck.pending["op-1"] = DeckReceiptPendingHistoryStatus::absent;
    const std::string bytes = readText(deck.ns / "op-1");
    DeckVolumeSupport::setReadOnly(deck.root, true);
    auto snapshot = deck.store().recoverPendingHistory();
    DeckVolumeSupport::setReadOnly(deck.root, false);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->rows[0]["history"], "failed");
    EXPECT_EQ(readText(deck.ns / "op-1"), bytes);
}

TEST(DeckReceiptStore, WebTurnAdmissionEnrollmentAndTransitions) {
    ReceiptDeck deck;
    auto store = deck.store();
    EXPECT_EQ(store.webTurnAdmission().error().admission, Admission::Failure::missing);
    EXPECT_EQ(
        store.enrollWebTurnAdmission("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9").error().admission,
        Admission::Failure::invalid);
    EXPECT_EQ(deck.store(false).enrollWebTurnAdmission(std::string(kEpochText)).error().admission,
              Admission::Failure::invalid);
    EXPECT_FALSE(stdfs::exists(deck.ns));

    auto publication = store.enrollWebTurnAdmission(std::string(kEpochText));
    ASSERT_TRUE(publication) << failureText(publication.error());
    const std::string bytes = readText(deck.ns / "webllm-admission-v1");
    EXPECT_EQ(publication->receiptSHA256, platform::sha256Hex(bytes));
    EXPECT_EQ(publication->envelope.version, "1");
    EXPECT_EQ(publication->envelope.deckID, Admission::rootDigest(deck.root));
    EXPECT_TRUE(store.validateEnrollmentPublication(*publication));
    EXPECT_EQ(store.enrollWebTurnAdmission().error().admission, Admission::Failure::conflict);

    auto current = store.webTurnAdmission();
    ASSERT_TRUE(current);
    EXPECT_EQ(*current, publication->envelope);
    Admission::Binding binding{"s", "t", current->deckID, std::string(64, 'a'), {}};
    auto issued = store.transitionWebTurnAdmission(
        current->cursor(), Admission::Mutation::issue(binding, std::nullopt));
    ASSERT_TRUE(issued) << failureText(issued.error());
    EXPECT_EQ(issued->version, "2");
    EXPECT_EQ(*store.webTurnAdmission(), *issued);
    const std::string afterIssue = readText(deck.ns / "webllm-admission-v1");

    // A cursor one version behind changes nothing.
    auto stale = store.transitionWebTurnAdmission(
        current->cursor(), Admission::Mutation::issue(binding, std::nullopt));
    EXPECT_EQ(stale.error().admission, Admission::Failure::conflict);
    EXPECT_EQ(readText(deck.ns / "webllm-admission-v1"), afterIssue);
    EXPECT_EQ(store.validateEnrollmentPublication(*publication).error().admission,
              Admission::Failure::conflict);
    // Compaction never removes the ledger.
    EXPECT_EQ(*store.compact(0), 0);
}

TEST(DeckReceiptStore, ACopiedDeckCarriesALedgerThatNamesTheOldRoot) {
    ReceiptDeck deck;
    auto publication = deck.store().enrollWebTurnAdmission(std::string(kEpochText));
    ASSERT_TRUE(publication);
    ReceiptDeck copy;
    stdfs::copy(deck.ns, copy.ns);
    auto store = copy.store();
    EXPECT_EQ(store.webTurnAdmission().error().store.kind, Kind::rootChanged);
    EXPECT_EQ(store
                  .transitionWebTurnAdmission(
                      publication->envelope.cursor(),
                      Admission::Mutation::with(Admission::Mutation::Kind::start, {}))
                  .error()
                  .store.kind,
              Kind::rootChanged);
    EXPECT_EQ(store.validateEnrollmentPublication(*publication).error().isAdmission, true);
    EXPECT_EQ(store.enrollWebTurnAdmission().error().admission, Admission::Failure::conflict);
    EXPECT_EQ(copy.ids(*store.snapshot()), std::vector<std::string>{"webllm-admission-v1"});
}

TEST(DeckReceiptStore, NamespaceFingerprint) {
    ReceiptDeck deck;
    auto store = deck.store();
    EXPECT_EQ(*store.nativeEnrollmentNamespaceSnapshot(), std::nullopt);
    EXPECT_EQ(deck.store(false).nativeEnrollmentNamespaceSnapshot().error().admission,
              Admission::Failure::invalid);
    ASSERT_TRUE(store.persist(receipt("op-1")));
    auto first = store.nativeEnrollmentNamespaceSnapshot();
    auto second = store.nativeEnrollmentNamespaceSnapshot();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(*first, *second);
    struct stat st {};
    ::stat(deck.ns.c_str(), &st);
    EXPECT_EQ((*first)->inode, st.st_ino);
    const std::string& print = (*first)->members.at("op-1");
    EXPECT_EQ(std::count(print.begin(), print.end(), ':'), 11);
    EXPECT_TRUE(print.ends_with(platform::sha256Hex(readText(deck.ns / "op-1"))));
    // The same bytes written again still change the fingerprint.
    const std::string bytes = readText(deck.ns / "op-1");
    writeText(deck.dir / "copy", bytes);
    ::chmod((deck.dir / "copy").c_str(), 0600);
    stdfs::rename(deck.dir / "copy", deck.ns / "op-1");
    auto rewritten = store.nativeEnrollmentNamespaceSnapshot();
    ASSERT_TRUE(rewritten && *rewritten);
    EXPECT_NE(**rewritten, **first);
    // A receipt that others may write is not a fingerprint one can trust.
    ::chmod((deck.ns / "op-1").c_str(), 0666);
    EXPECT_EQ(store.nativeEnrollmentNamespaceSnapshot().error().store.kind, Kind::namespaceChanged);
}

}  // namespace
}  // namespace dudodozo
