// The recent history's undo and redo planning, and the preparation of the candidate journals of
// every deck write.
#include "store/history/RecentHistoryStore.h"
#include "store/history/RecentHistoryStoreInternal.h"

namespace dudodozo {

using Store = RecentHistoryStore;
using Kind = RecentHistoryStoreFailure::Kind;

namespace {

std::unexpected<RecentHistoryError> failure(Kind kind, std::string carried = {}) {
    return std::unexpected(RecentHistoryError::of(kind, std::move(carried)));
}

Store::Entry sectionEntry(const std::optional<std::string>& editSessionID,
                          const std::optional<std::string>& slideID, std::string beforeHTML,
                          std::string afterHTML, std::string beforeDeck, std::string afterDeck) {
    Store::Entry e;
    e.kind = Store::EntryKind::section;
    e.entryID = recent_history::newUUID();
    e.editSessionID = editSessionID;
    e.slideID = slideID;
    e.beforeSectionHTML = std::move(beforeHTML);
    e.afterSectionHTML = std::move(afterHTML);
    e.beforeDeckSHA256 = std::move(beforeDeck);
    e.afterDeckSHA256 = std::move(afterDeck);
    return e;
}

Store::Entry orderEntry(std::vector<std::string> beforeOrder, std::vector<std::string> afterOrder,
                        std::string beforeDeck, std::string afterDeck) {
    Store::Entry e;
    e.kind = Store::EntryKind::order;
    e.entryID = recent_history::newUUID();
    e.beforeOrder = std::move(beforeOrder);
    e.afterOrder = std::move(afterOrder);
    e.beforeDeckSHA256 = std::move(beforeDeck);
    e.afterDeckSHA256 = std::move(afterDeck);
    return e;
}

// Every recorded change gives the journal a new revision and must still fit its limits.
RecentHistoryResult<void> renewAndBound(Store::Journal& journal) {
    journal.revisionID = recent_history::newUUID();
    return Store::bound(journal);
}

}  // namespace

RecentHistoryResult<RecentHistoryTransitionPlan> Store::planTransition(
    const RecentHistoryTransitionRequest& request, std::string_view currentDeck) const {
    if (!validOpaque(request.revisionID) || !validOpaque(request.topEntryID) ||
        !validOpaque(request.mutationID)) {
        return failure(Kind::invalidRequest);
    }
    auto loaded = loadJournal();
    if (!loaded) return std::unexpected(loaded.error());
    const Journal& journal = *loaded;
    const std::string digest = deckDigest(currentDeck);

    for (auto replay = journal.replays.rbegin(); replay != journal.replays.rend(); ++replay) {
        if (replay->mutationID != request.mutationID) continue;
        const Replay& p = *replay;
        const bool fits =
            p.direction == request.direction && p.requestRevisionID == request.revisionID &&
            p.requestTopEntryID == request.topEntryID &&
            p.resultingRevisionID == journal.revisionID && p.resultingDeckSHA256 == digest;
        std::optional<RecentHistoryTransitionTarget> target;
        if (p.kind == EntryKind::order && p.currentOrder) {
            target = RecentHistoryTransitionTarget::ordered(*p.currentOrder);
        } else if (p.kind == EntryKind::section && p.slideID && p.currentSectionHTML) {
            target = RecentHistoryTransitionTarget::section(*p.slideID, *p.currentSectionHTML);
        }
        if (!fits || !target || !targetMatchesDeck(*target, currentDeck))
            return failure(Kind::invalidRequest);
        return RecentHistoryTransitionPlan{p.direction,        request.mutationID, *target,
                                           request.revisionID, request.topEntryID, true};
    }

    if (!isCurrent(journal, digest) || journal.revisionID != request.revisionID)
        return failure(Kind::staleState);
    const bool undo = request.direction == RecentHistoryDirection::undo;
    const auto& stack = undo ? journal.undo : journal.redo;
    if (stack.empty()) return failure(Kind::empty, toString(request.direction));
    const Entry& top = stack.back();
    if (top.entryID != request.topEntryID) return failure(Kind::staleState);
    if ((undo ? top.afterDeckSHA256 : top.beforeDeckSHA256) != digest)
        return failure(Kind::staleState);
    auto goal = target(top, request.direction);
    if (!entryMatchesCurrent(top, request.direction, currentDeck) || !goal)
        return failure(Kind::staleState);
    return RecentHistoryTransitionPlan{request.direction,  request.mutationID, *goal,
                                       request.revisionID, request.topEntryID, false};
}

RecentHistoryResult<RecentHistoryPreparedIntent> Store::prepare(
    std::string_view oldDeck, std::string_view sourceDeck, std::string_view finalDeck,
    std::string_view operation, const std::optional<std::string>& slideID,
    const std::optional<std::string>& editSessionID,
    const std::optional<RecentHistoryTransitionPlan>& transition,
    const std::optional<std::vector<std::string>>& stateOrder, bool unsupportedStateChange) const {
    const std::string O = deckDigest(oldDeck), S = deckDigest(sourceDeck),
                      F = deckDigest(finalDeck);
    Journal W = emptyJournal();
    if (auto loaded = loadJournal(); loaded && isCurrent(*loaded, O)) W = std::move(*loaded);
    std::optional<std::string> transitionSection;
    if (transition && transition->target.kind == RecentHistoryTransitionTarget::Kind::section) {
        transitionSection = transition->target.html;
    }

    // Step 2: the journal for the deck after the source phase.
    Journal SJ;
    RecentHistoryStatus SS = RecentHistoryStatus::invalidated;
    bool decided = false;
    std::optional<std::vector<std::string>> recordedOrderBefore;  // C of rule R3, when it recorded
    if (transition) {
        if (transition->target.kind == RecentHistoryTransitionTarget::Kind::order && S != F) {
            SJ = emptyJournal();
            SS = RecentHistoryStatus::invalidated;
        } else {
            auto next = transitionedJournal(W, *transition, sourceDeck);
            if (!next) return std::unexpected(next.error());
            SJ = std::move(*next);
            SS = RecentHistoryStatus::recorded;
        }
        decided = true;
    }
    if (!decided && operation == "edit" && slideID && editSessionID &&
        validOpaque(*editSessionID)) {
        auto B = firstSectionMatch(oldDeck, *slideID);
        auto A = firstSectionMatch(sourceDeck, *slideID);
        if (B && A && *B != *A) {
            SJ = W;
            SJ.redo.clear();
            Entry* T = SJ.undo.empty() ? nullptr : &SJ.undo.back();
            const bool continues = T && T->kind == EntryKind::section && T->slideID == slideID &&
                                   T->editSessionID == editSessionID && T->afterDeckSHA256 == O;
            if (continues && T->beforeSectionHTML == *A && T->beforeDeckSHA256 == S) {
                SJ.undo.pop_back();
            } else if (continues) {
                T->afterSectionHTML = *A;
                T->afterDeckSHA256 = S;
            } else {
                SJ.undo.push_back(sectionEntry(editSessionID, slideID, *B, *A, O, S));
            }
            if (auto bounded = renewAndBound(SJ); !bounded) return std::unexpected(bounded.error());
            SS = RecentHistoryStatus::recorded;
            decided = true;
        }
    }
    if (!decided && operation == "state" && stateOrder) {
        auto cut = orderedSections(oldDeck);
        if (cut && validOrder(cut->ids) && validOrder(*stateOrder) && cut->ids != *stateOrder) {
            auto reordered = reorderedDeck(oldDeck, *stateOrder);
            if (reordered && *reordered == sourceDeck) {
                SJ = W;
                SJ.redo.clear();
                SJ.undo.push_back(orderEntry(cut->ids, *stateOrder, O, S));
                if (auto bounded = renewAndBound(SJ); !bounded)
                    return std::unexpected(bounded.error());
                SS = RecentHistoryStatus::recorded;
                recordedOrderBefore = cut->ids;
                decided = true;
            }
        }
    }
    if (!decided) {
        if (unsupportedStateChange || S != O) {
            SJ = emptyJournal();
            SS = RecentHistoryStatus::invalidated;
        } else {
            SJ = W;
            SS = RecentHistoryStatus::current;
        }
    }

    // Step 3: the journal for the deck after the final phase.
    Journal FJ;
    RecentHistoryStatus FS;
    if (F == S) {
        FJ = SJ;
        FS = SS;
    } else {
        SJ = emptyJournal();
        SS = RecentHistoryStatus::invalidated;
        FJ = emptyJournal();
        FS = RecentHistoryStatus::invalidated;
        if (transition) {
            if (transition->target.kind == RecentHistoryTransitionTarget::Kind::order &&
                renumberedDeck(sourceDeck) == finalDeck) {
                if (auto next = transitionedJournal(W, *transition, finalDeck)) {
                    FJ = std::move(*next);
                    FS = RecentHistoryStatus::recorded;
                }
            }
        } else if (operation == "state" && recordedOrderBefore) {
            const auto& C = *recordedOrderBefore;
            auto finalCut = orderedSections(finalDeck);
            auto back = reorderedDeck(finalDeck, C);
            if (renumberedDeck(sourceDeck) == finalDeck && finalCut &&
                finalCut->ids == *stateOrder && back && renumberedDeck(*back) == oldDeck) {
                FJ = W;
                FJ.redo.clear();
                FJ.undo.push_back(orderEntry(C, *stateOrder, O, F));
                if (auto bounded = renewAndBound(FJ); !bounded)
                    return std::unexpected(bounded.error());
                FS = RecentHistoryStatus::recorded;
            }
        } else if (operation == "edit" && slideID && validSlideID(*slideID) && editSessionID &&
                   validOpaque(*editSessionID)) {
            const std::string R = renumberedDeck(oldDeck);
            auto B2 = firstSectionMatch(R, *slideID);
            auto A2 = firstSectionMatch(finalDeck, *slideID);
            if (B2 && A2 && *B2 != *A2) {
                auto replaced = replacingSection(R, *slideID, *A2);
                if (replaced && *replaced == finalDeck) {
                    FJ = emptyJournal();
                    FJ.undo.push_back(
                        sectionEntry(editSessionID, slideID, *B2, *A2, deckDigest(R), F));
                    if (auto bounded = renewAndBound(FJ); !bounded)
                        return std::unexpected(bounded.error());
                    FS = RecentHistoryStatus::recorded;
                }
            }
        }
    }

    // Step 4: the intent, written last.
    Intent intent;
    intent.intentID = recent_history::newUUID();
    intent.binding = binding_;
    intent.oldDeckSHA256 = O;
    intent.sourceDeckSHA256 = S;
    intent.finalDeckSHA256 = F;
    intent.sourceStatus = SS;
    intent.finalStatus = FS;
    intent.old = {candidateDigest(W), W};
    intent.source = {candidateDigest(SJ), SJ};
    intent.final = {candidateDigest(FJ), FJ};
    intent.transitionSectionHTML = transitionSection;
    if (auto written = writeIntent(intent); !written) return std::unexpected(written.error());
    return RecentHistoryPreparedIntent{intent.intentID,     S,  F,  intent.source.sha256,
                                       intent.final.sha256, SS, FS, transitionSection};
}

}  // namespace dudodozo
