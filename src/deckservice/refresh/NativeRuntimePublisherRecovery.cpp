// Recovery of an interrupted refresh, run by every refresh before it looks at the deck: until the
// landing completed, a transaction whose members each sit at one of their endpoints is rolled
// back; once it completed, it is finished forward; a member at neither endpoint forces a forward
// landing, its unexpected bytes kept in the control folder first. A marker without a journal
// blocks the deck and is never removed here.
#include <fcntl.h>

#include "deckservice/refresh/NativeRuntimePublisherInternal.h"
#include "platform/FsDescriptor.h"
#include "platform/FsTree.h"
#include "platform/HexText.h"

namespace dudodozo::NativeRuntimePublisher {
namespace {

namespace fs = platform::fs;

std::map<std::string, const Endpoint*> byPath(const std::vector<Endpoint>& endpoints) {
    std::map<std::string, const Endpoint*> out;
    for (const auto& e : endpoints)
        out[e.path] = &e;
    return out;
}

Refreshed<> sameDeck(const OpenRoot& deck) {
    auto again = openCanonicalRoot(deck.identity.path, "selected deck");
    if (!again) return std::unexpected(again.error());
    if (again->identity != deck.identity)
        return refreshFailure("selected deck root changed during native runtime refresh");
    return {};
}

// Temporaries that an interrupted durable write of the journal leaves in the control folder. They
// name nothing; a failure to remove one is left for the next recovery.
void sweepJournalTemporaries(const std::string& control) {
    auto folder = fs::open(control, O_RDONLY | O_DIRECTORY);
    if (!folder) return;
    auto names = fs::listDirectory(folder->get());
    if (!names) return;
    for (const auto& name : *names) {
        if (!name.starts_with(std::string(".") + kJournalName + ".tmp-")) continue;
        auto status = fs::statAt(folder->get(), name);
        if (status && status->isRegular()) (void)fs::unlinkAt(folder->get(), name);
    }
}

// What an interrupted landing of this transaction can leave in the deck besides its members: a
// candidate beside a member, or the marker's temporary file. Both hold only staged bytes, so they
// go rather than clutter the user's folder; a failure to remove one is left for the next recovery.
void sweepDeckTemporaries(const OpenRoot& deck, const Journal& journal) {
    const std::string id = journal.transaction.starts_with("tx-") ? journal.transaction.substr(3)
                                                                  : journal.transaction;
    for (const auto& e : journal.forward) {
        auto parent = openParent(deck.fd(), e.path, false);
        if (!parent || !*parent) continue;
        const int folder = (*parent)->folder.get();
        const std::string candidate = "." + (*parent)->leaf + ".native-sync-" + id;
        auto status = fs::statAt(folder, candidate);
        if (status && status->isRegular() && fs::unlinkAt(folder, candidate))
            (void)fs::syncDirectory(folder);
    }
    auto names = fs::listDirectory(deck.fd());
    if (!names) return;
    const std::string prefix = std::string(kMarker) + ".native-";
    bool removed = false;
    for (const auto& name : *names) {
        if (!name.starts_with(prefix) || !platform::isUUIDText(name.substr(prefix.size())))
            continue;
        auto status = fs::statAt(deck.fd(), name);
        if (status && status->isRegular() && fs::unlinkAt(deck.fd(), name)) removed = true;
    }
    if (removed) (void)fs::syncDirectory(deck.fd());
}

// Without a journal only orphan stage folders are removed; a marker blocks the deck.
Refreshed<bool> recoverWithoutJournal(const std::string& control, const OpenRoot& deck) {
    auto marker = entryExists(deck.fd(), kMarker);
    if (!marker) return std::unexpected(marker.error());
    if (*marker)
        return refreshFailure("an unowned .dudodozo-runtime-syncing marker blocks native recovery");
    auto names = fs::listDirectory(control);
    if (!names) return refreshFailure(names.error().message);
    for (const auto& name : *names) {
        if (!name.starts_with("tx-")) continue;
        const std::string path = control + "/" + name;
        if (!isPlainDirectory(path))
            return refreshFailure("native runtime state contains unsafe orphan topology");
        if (auto removed = fs::removeTree(path); !removed && removed.error().code != ENOENT)
            return refreshFailure(removed.error().message);
    }
    if (auto synced = syncDirectory(control); !synced) return std::unexpected(synced.error());
    return false;
}

}  // namespace

Refreshed<bool> membersMatchEitherEndpoint(int rootFD, const Journal& journal) {
    const auto rollback = byPath(journal.rollback);
    for (const auto& forward : journal.forward) {
        auto atForward = endpointMatches(rootFD, forward);
        if (!atForward) return atForward;
        if (*atForward) continue;
        auto other = rollback.find(forward.path);
        if (other == rollback.end()) return false;
        auto atRollback = endpointMatches(rootFD, *other->second);
        if (!atRollback) return atRollback;
        if (!*atRollback) return false;
    }
    return true;
}

Refreshed<Journal> relandForward(const std::string& control, const OpenRoot& deck,
                                 Journal journal) {
    const auto rollback = byPath(journal.rollback);
    const std::string kept = control + "/kept-" + journal.transaction;
    auto marked = entryExists(deck.fd(), kMarker);
    if (!marked) return std::unexpected(marked.error());
    if (!*marked) {
        if (auto written = writeMarker(deck.fd(), journal.transaction); !written)
            return std::unexpected(written.error());
    }
    if (journal.phase != Phase::landing) {
        journal.phase = Phase::landing;
        if (auto written = writeJournal(journal, control); !written)
            return std::unexpected(written.error());
    }
    for (const auto& forward : journal.forward) {
        auto atForward = endpointMatches(deck.fd(), forward);
        if (!atForward) return std::unexpected(atForward.error());
        if (*atForward) continue;
        bool atRollback = false;
        if (auto other = rollback.find(forward.path); other != rollback.end()) {
            auto matches = endpointMatches(deck.fd(), *other->second);
            if (!matches) return std::unexpected(matches.error());
            atRollback = *matches;
        }
        if (!atRollback) {
            if (forward.path == kLanguageTable)
                return refreshFailure(
                    "the deck's language list changed while its runtime was updating");
            // The unexpected bytes are kept before the member is overwritten.
            auto current = readOptionalRegular(deck.fd(), forward.path);
            if (!current) return std::unexpected(current.error());
            if (*current) {
                if (auto written = durableWrite(kept + "/" + forward.path, (*current)->bytes, 0600);
                    !written) {
                    return std::unexpected(written.error());
                }
            }
        }
        if (auto published = publish(forward, control, deck.fd(), journal.transaction); !published)
            return std::unexpected(published.error());
    }
    auto all = endpointsMatch(deck.fd(), journal.forward);
    if (!all) return std::unexpected(all.error());
    if (!*all) return refreshFailure("runtime publication did not reach its exact endpoint");
    journal.phase = Phase::landed;
    if (auto written = writeJournal(journal, control); !written)
        return std::unexpected(written.error());
    return journal;
}

Refreshed<bool> recoverIfNeeded(const std::string& control, const OpenRoot& kit,
                                const OpenRoot& deck) {
    sweepJournalTemporaries(control);
    auto journalThere = fs::statAt(AT_FDCWD, control + "/" + kJournalName);
    if (!journalThere && journalThere.error().code == ENOENT)
        return recoverWithoutJournal(control, deck);

    auto loaded = loadJournal(control);
    if (!loaded) return std::unexpected(loaded.error());
    Journal journal = std::move(*loaded);
    if (journal.deck.device != deck.identity.device || journal.deck.inode != deck.identity.inode)
        return refreshFailure("runtime journal deck root identity changed");
    if (journal.kit.path != kit.identity.path)
        return refreshFailure("runtime journal belongs to a different kit root");
    if (auto valid = validateJournal(journal, control); !valid)
        return std::unexpected(valid.error());
    auto marker = readOptionalRegular(deck.fd(), kMarker);
    if (!marker) return std::unexpected(marker.error());
    if (*marker && ((*marker)->mode != 420 ||
                    platform::toString((*marker)->bytes) != markerBytes(journal.transaction))) {
        return refreshFailure("runtime marker does not belong to the pending journal");
    }
    if (auto same = sameDeck(deck); !same) return std::unexpected(same.error());
    sweepDeckTemporaries(deck, journal);

    if (journal.phase == Phase::landing) {
        auto landed = endpointsMatch(deck.fd(), journal.forward);
        if (!landed) return std::unexpected(landed.error());
        if (*landed) {
            journal.phase = Phase::landed;
            if (auto written = writeJournal(journal, control); !written)
                return std::unexpected(written.error());
        }
    }
    if (journal.phase == Phase::landed || journal.phase == Phase::posthistory) {
        auto landed = endpointsMatch(deck.fd(), journal.forward);
        if (!landed) return std::unexpected(landed.error());
        if (!*landed) {
            auto relanded = relandForward(control, deck, std::move(journal));
            if (!relanded) return std::unexpected(relanded.error());
            journal = std::move(*relanded);
        }
    } else {
        auto either = membersMatchEitherEndpoint(deck.fd(), journal);
        if (!either) return std::unexpected(either.error());
        if (!*either) {
            auto relanded = relandForward(control, deck, std::move(journal));
            if (!relanded) return std::unexpected(relanded.error());
            journal = std::move(*relanded);
        }
    }

    if (journal.phase == Phase::landed || journal.phase == Phase::posthistory) {
        const std::vector<Endpoint> forward = journal.forward;
        auto recorded = recordHistory(control, deck, std::move(journal), forward, "post");
        if (!recorded) return std::unexpected(recorded.error());
        journal = std::move(*recorded);
        auto matches = endpointsMatch(deck.fd(), journal.forward);
        if (!matches) return std::unexpected(matches.error());
        if (!*matches) return refreshFailure("published runtime no longer matches its journal");
    } else {
        if (auto back =
                land(journal.rollback, journal.forward, control, deck.fd(), journal.transaction);
            !back) {
            return std::unexpected(back.error());
        }
        auto restored = endpointsMatch(deck.fd(), journal.rollback);
        if (!restored) return std::unexpected(restored.error());
        if (!*restored) return refreshFailure("native runtime rollback did not verify");
    }
    if (auto removed = removeMarker(deck.fd(), journal.transaction); !removed)
        return std::unexpected(removed.error());
    if (auto cleaned = cleanup(control, journal.transaction); !cleaned)
        return std::unexpected(cleaned.error());
    return true;
}

}  // namespace dudodozo::NativeRuntimePublisher
