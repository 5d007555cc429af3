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

namespace {

// One preparation's inputs, with the digests of the three decks.
struct PrepareInputs {
    std::string_view oldDeck, sourceDeck, finalDeck, operation;
    const std::optional<std::string>& slideID;
    const std::optional<std::string>& editSessionID;
    const std::optional<RecentHistoryTransitionPlan>& transition;
    const std::optional<std::vector<std::string>>& stateOrder;
    bool unsupportedStateChange;
    std::string O, S, F;
};

// A candidate journal and the status installing it gives.
struct CandidateJournal {
    Store::Journal journal;
    RecentHistoryStatus status;
};

// An edit of one slide's section in the source phase: the journal with the edit recorded (the
// top entry of the same edit session extended, or undone when the edit returns to its start),
// or none when the edit changed no section.
RecentHistoryResult<std::optional<Store::Journal>> recordedEdit(const PrepareInputs& in,
                                                                const Store::Journal& W) {
    auto B = Store::firstSectionMatch(in.oldDeck, *in.slideID);
    auto A = Store::firstSectionMatch(in.sourceDeck, *in.slideID);
    if (!B || !A || *B == *A) return std::nullopt;
    Store::Journal SJ = W;
    SJ.redo.clear();
    Store::Entry* T = SJ.undo.empty() ? nullptr : &SJ.undo.back();
    const bool continues = T && T->kind == Store::EntryKind::section && T->slideID == in.slideID &&
                           T->editSessionID == in.editSessionID && T->afterDeckSHA256 == in.O;
    if (continues && T->beforeSectionHTML == *A && T->beforeDeckSHA256 == in.S) {
        SJ.undo.pop_back();
    } else if (continues) {
        T->afterSectionHTML = *A;
        T->afterDeckSHA256 = in.S;
    } else {
        SJ.undo.push_back(sectionEntry(in.editSessionID, in.slideID, *B, *A, in.O, in.S));
    }
    if (auto bounded = renewAndBound(SJ); !bounded) return std::unexpected(bounded.error());
    return SJ;
}

// A reorder of the slides in the source phase: the journal with the order entry recorded and
// the order before it, or none when the source deck is not exactly the old deck reordered.
struct RecordedReorder {
    Store::Journal journal;
    std::vector<std::string> orderBefore;
};

RecentHistoryResult<std::optional<RecordedReorder>> recordedReorder(const PrepareInputs& in,
                                                                    const Store::Journal& W) {
    auto cut = Store::orderedSections(in.oldDeck);
    if (!cut || !Store::validOrder(cut->ids) || !Store::validOrder(*in.stateOrder) ||
        cut->ids == *in.stateOrder) {
        return std::nullopt;
    }
    auto reordered = Store::reorderedDeck(in.oldDeck, *in.stateOrder);
    if (!reordered || *reordered != in.sourceDeck) return std::nullopt;
    RecordedReorder out{W, cut->ids};
    out.journal.redo.clear();
    out.journal.undo.push_back(orderEntry(cut->ids, *in.stateOrder, in.O, in.S));
    if (auto bounded = renewAndBound(out.journal); !bounded) {
        return std::unexpected(bounded.error());
    }
    return out;
}

// Step 2: the journal for the deck after the source phase. recordedOrderBefore receives the
// order a recorded reorder started from.
RecentHistoryResult<CandidateJournal> sourceCandidate(
    const Store& store, const PrepareInputs& in, const Store::Journal& W,
    std::optional<std::vector<std::string>>& recordedOrderBefore) {
    if (in.transition) {
        if (in.transition->target.kind == RecentHistoryTransitionTarget::Kind::order &&
            in.S != in.F) {
            return CandidateJournal{store.emptyJournal(), RecentHistoryStatus::invalidated};
        }
        auto next = Store::transitionedJournal(W, *in.transition, in.sourceDeck);
        if (!next) return std::unexpected(next.error());
        return CandidateJournal{std::move(*next), RecentHistoryStatus::recorded};
    }
    if (in.operation == "edit" && in.slideID && in.editSessionID &&
        Store::validOpaque(*in.editSessionID)) {
        auto edited = recordedEdit(in, W);
        if (!edited) return std::unexpected(edited.error());
        if (*edited) return CandidateJournal{std::move(**edited), RecentHistoryStatus::recorded};
    }
    if (in.operation == "state" && in.stateOrder) {
        auto reorder = recordedReorder(in, W);
        if (!reorder) return std::unexpected(reorder.error());
        if (*reorder) {
            recordedOrderBefore = std::move((*reorder)->orderBefore);
            return CandidateJournal{std::move((*reorder)->journal), RecentHistoryStatus::recorded};
        }
    }
    if (in.unsupportedStateChange || in.S != in.O) {
        return CandidateJournal{store.emptyJournal(), RecentHistoryStatus::invalidated};
    }
    return CandidateJournal{W, RecentHistoryStatus::current};
}

// Step 3: the journal for the deck after the final phase. When the final phase changed the deck
// again, the source candidate is invalidated too, and only a transition or reorder followed by a
// renumbering, or an edit of the renumbered deck, is still recorded.
RecentHistoryResult<CandidateJournal> finalCandidate(
    const Store& store, const PrepareInputs& in, const Store::Journal& W, CandidateJournal& source,
    const std::optional<std::vector<std::string>>& recordedOrderBefore) {
    if (in.F == in.S) return source;
    source = CandidateJournal{store.emptyJournal(), RecentHistoryStatus::invalidated};
    CandidateJournal final{store.emptyJournal(), RecentHistoryStatus::invalidated};
    if (in.transition) {
        if (in.transition->target.kind == RecentHistoryTransitionTarget::Kind::order &&
            Store::renumberedDeck(in.sourceDeck) == in.finalDeck) {
            if (auto next = Store::transitionedJournal(W, *in.transition, in.finalDeck)) {
                final = {std::move(*next), RecentHistoryStatus::recorded};
            }
        }
    } else if (in.operation == "state" && recordedOrderBefore) {
        const auto& C = *recordedOrderBefore;
        auto finalCut = Store::orderedSections(in.finalDeck);
        auto back = Store::reorderedDeck(in.finalDeck, C);
        if (Store::renumberedDeck(in.sourceDeck) == in.finalDeck && finalCut &&
            finalCut->ids == *in.stateOrder && back && Store::renumberedDeck(*back) == in.oldDeck) {
            Store::Journal FJ = W;
            FJ.redo.clear();
            FJ.undo.push_back(orderEntry(C, *in.stateOrder, in.O, in.F));
            if (auto bounded = renewAndBound(FJ); !bounded) return std::unexpected(bounded.error());
            final = {std::move(FJ), RecentHistoryStatus::recorded};
        }
    } else if (in.operation == "edit" && in.slideID && Store::validSlideID(*in.slideID) &&
               in.editSessionID && Store::validOpaque(*in.editSessionID)) {
        const std::string R = Store::renumberedDeck(in.oldDeck);
        auto B2 = Store::firstSectionMatch(R, *in.slideID);
        auto A2 = Store::firstSectionMatch(in.finalDeck, *in.slideID);
        if (B2 && A2 && *B2 != *A2) {
            auto replaced = Store::replacingSection(R, *in.slideID, *A2);
            if (replaced && *replaced == in.finalDeck) {
                Store::Journal FJ = store.emptyJournal();
                FJ.undo.push_back(sectionEntry(in.editSessionID, in.slideID, *B2, *A2,
                                               Store::deckDigest(R), in.F));
                if (auto bounded = renewAndBound(FJ); !bounded) {
                    return std::unexpected(bounded.error());
                }
                final = {std::move(FJ), RecentHistoryStatus::recorded};
            }
        }
    }
    return final;
}

}  // namespace

RecentHistoryResult<RecentHistoryPreparedIntent> Store::prepare(
    std::string_view oldDeck, std::string_view sourceDeck, std::string_view finalDeck,
    std::string_view operation, const std::optional<std::string>& slideID,
    const std::optional<std::string>& editSessionID,
    const std::optional<RecentHistoryTransitionPlan>& transition,
    const std::optional<std::vector<std::string>>& stateOrder, bool unsupportedStateChange) const {
    const PrepareInputs in{oldDeck,
                           sourceDeck,
                           finalDeck,
                           operation,
                           slideID,
                           editSessionID,
                           transition,
                           stateOrder,
                           unsupportedStateChange,
                           deckDigest(oldDeck),
                           deckDigest(sourceDeck),
                           deckDigest(finalDeck)};
    Journal W = emptyJournal();
    if (auto loaded = loadJournal(); loaded && isCurrent(*loaded, in.O)) W = std::move(*loaded);
    std::optional<std::string> transitionSection;
    if (transition && transition->target.kind == RecentHistoryTransitionTarget::Kind::section) {
        transitionSection = transition->target.html;
    }

    std::optional<std::vector<std::string>> recordedOrderBefore;
    auto source = sourceCandidate(*this, in, W, recordedOrderBefore);
    if (!source) return std::unexpected(source.error());
    auto final = finalCandidate(*this, in, W, *source, recordedOrderBefore);
    if (!final) return std::unexpected(final.error());

    // Step 4: the intent, written last.
    Intent intent;
    intent.intentID = recent_history::newUUID();
    intent.binding = binding_;
    intent.oldDeckSHA256 = in.O;
    intent.sourceDeckSHA256 = in.S;
    intent.finalDeckSHA256 = in.F;
    intent.sourceStatus = source->status;
    intent.finalStatus = final->status;
    intent.old = {candidateDigest(W), W};
    intent.source = {candidateDigest(source->journal), source->journal};
    intent.final = {candidateDigest(final->journal), final->journal};
    intent.transitionSectionHTML = transitionSection;
    if (auto written = writeIntent(intent); !written) return std::unexpected(written.error());
    return RecentHistoryPreparedIntent{
        intent.intentID,     in.S,           in.F,          intent.source.sha256,
        intent.final.sha256, source->status, final->status, transitionSection};
}

}  // namespace dudodozo
