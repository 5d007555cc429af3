// Landing journaled endpoints: member by member, each moving from its opposite endpoint to its
// target by an exclusively created candidate renamed over the member, so a landing can be run
// again after a crash at any point.
#include <fcntl.h>

#include "deckservice/refresh/NativeRuntimePublisherInternal.h"
#include "deckservice/refresh/RuntimeRules.h"
#include "platform/Crypto.h"
#include "platform/FsTree.h"

namespace dudodozo::NativeRuntimePublisher {
namespace {

namespace fs = platform::fs;

std::map<std::string, const Endpoint*> byPath(const std::vector<Endpoint>& endpoints) {
    std::map<std::string, const Endpoint*> out;
    for (const auto& e : endpoints)
        out[e.path] = &e;
    return out;
}

std::string candidateName(const std::string& leaf, const std::string& transaction) {
    std::string id = transaction.starts_with("tx-") ? transaction.substr(3) : transaction;
    return "." + leaf + ".native-sync-" + id;
}

}  // namespace

Refreshed<bool> endpointMatches(int rootFD, const Endpoint& endpoint) {
    auto file = readOptionalRegular(rootFD, endpoint.path);
    if (!file) return std::unexpected(file.error());
    if (!endpoint.exists) return !file->has_value();
    if (!*file || !endpoint.sha256 || !endpoint.mode) return false;
    return platform::sha256Hex((*file)->bytes) == *endpoint.sha256 &&
           (*file)->mode == *endpoint.mode;
}

Refreshed<bool> endpointsMatch(int rootFD, const std::vector<Endpoint>& endpoints) {
    for (const auto& e : endpoints) {
        auto matches = endpointMatches(rootFD, e);
        if (!matches) return matches;
        if (!*matches) return false;
    }
    return true;
}

Refreshed<Journal> landForward(const std::string& control, const OpenRoot& deck, Journal journal) {
    if (journal.phase != Phase::prehistory)
        return refreshFailure("runtime journal is not prepared");
    if (auto marked = writeMarker(deck.fd(), journal.transaction); !marked)
        return std::unexpected(marked.error());
    journal.phase = Phase::landing;
    if (auto written = writeJournal(journal, control); !written)
        return std::unexpected(written.error());
    if (auto landed =
            land(journal.forward, journal.rollback, control, deck.fd(), journal.transaction);
        !landed) {
        return std::unexpected(landed.error());
    }
    journal.phase = Phase::landed;
    if (auto written = writeJournal(journal, control); !written)
        return std::unexpected(written.error());
    return journal;
}

Refreshed<> land(const std::vector<Endpoint>& endpoints, const std::vector<Endpoint>& opposite,
                 const std::string& control, int rootFD, const std::string& transaction) {
    const auto others = byPath(opposite);
    for (const auto& e : endpoints) {
        auto atTarget = endpointMatches(rootFD, e);
        if (!atTarget) return std::unexpected(atTarget.error());
        if (*atTarget) continue;
        auto other = others.find(e.path);
        bool atOpposite = false;
        if (other != others.end()) {
            auto matches = endpointMatches(rootFD, *other->second);
            if (!matches) return std::unexpected(matches.error());
            atOpposite = *matches;
        }
        if (!atOpposite)
            return refreshFailure("runtime member " + e.path + " matches neither journal endpoint");
        if (auto published = publish(e, control, rootFD, transaction); !published) return published;
    }
    auto all = endpointsMatch(rootFD, endpoints);
    if (!all) return std::unexpected(all.error());
    if (!*all) return refreshFailure("runtime publication did not reach its exact endpoint");
    return {};
}

Refreshed<> publish(const Endpoint& endpoint, const std::string& control, int rootFD,
                    const std::string& transaction) {
    auto parent = openParent(rootFD, endpoint.path, endpoint.exists);
    if (!parent) return std::unexpected(parent.error());
    if (!endpoint.exists) {
        // A missing parent folder holds nothing to retire.
        if (!*parent) return {};
        const int folder = (*parent)->folder.get();
        if (auto removed = fs::unlinkAt(folder, (*parent)->leaf);
            !removed && removed.error().code != ENOENT) {
            return refreshFailure("cannot retire runtime member " + endpoint.path);
        }
        if (!fs::syncDirectory(folder)) return refreshFailure("cannot sync retired runtime parent");
        return {};
    }
    if (!endpoint.source || !endpoint.sha256 || !endpoint.mode ||
        !safeRelativePath(*endpoint.source))
        return refreshFailure("runtime endpoint has no staged source");
    auto staged = readStage(stageFolder(control, transaction), *endpoint.source, endpoint.path);
    if (!staged) return std::unexpected(staged.error());
    if (platform::sha256Hex(staged->bytes) != *endpoint.sha256 || staged->mode != *endpoint.mode)
        return refreshFailure("staged runtime bytes changed for " + endpoint.path);

    const int folder = (*parent)->folder.get();
    const std::string& leaf = (*parent)->leaf;
    const std::string candidate = candidateName(leaf, transaction);
    const auto mode = static_cast<mode_t>(*endpoint.mode);
    auto file = fs::openAt(folder, candidate, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (!file) return refreshFailure("cannot create runtime candidate for " + endpoint.path);
    auto done = [&]() -> Refreshed<> {
        if (auto written = writeAll(file->get(), staged->bytes, endpoint.path); !written)
            return written;
        if (!fs::fchmod(file->get(), mode) || !fs::fullSync(file->get()))
            return refreshFailure("cannot make runtime candidate durable for " + endpoint.path);
        if (!fs::renameAt(folder, candidate, folder, leaf))
            return refreshFailure("cannot publish runtime member " + endpoint.path);
        return {};
    }();
    file->reset();
    if (!done) {
        (void)fs::unlinkAt(folder, candidate);
        return done;
    }
    if (!fs::syncDirectory(folder))
        return refreshFailure("cannot publish runtime member " + endpoint.path);
    return {};
}

Refreshed<> cleanup(const std::string& control, const std::string& transaction) {
    auto folder = fs::open(control, O_RDONLY | O_DIRECTORY);
    if (!folder) return refreshFailure("cannot retire native runtime journal");
    if (auto removed = fs::unlinkAt(folder->get(), kJournalName);
        !removed && removed.error().code != ENOENT) {
        return refreshFailure("cannot retire native runtime journal");
    }
    if (auto synced = syncDirectory(control); !synced) return synced;
    const std::string stage = stageFolder(control, transaction);
    if (fs::statAt(AT_FDCWD, stage)) {
        if (auto removed = fs::removeTree(stage); !removed)
            return refreshFailure(removed.error().message);
        if (auto synced = syncDirectory(control); !synced) return synced;
    }
    return {};
}

Refreshed<bool> entryExists(int rootFD, const std::string& relativePath) {
    auto status = fs::statAt(rootFD, relativePath);
    if (status) return true;
    if (status.error().code == ENOENT) return false;
    return refreshFailure("runtime marker state is uncertain");
}

}  // namespace dudodozo::NativeRuntimePublisher
