// The recent history's settlement of prepared writes and its crash recovery.
#include "platform/Fs.h"
#include "store/history/RecentHistoryStore.h"

namespace dudodozo {

namespace fs = platform::fs;
using Store = RecentHistoryStore;
using Kind = RecentHistoryStoreFailure::Kind;

RecentHistoryPublicState Store::failedState() const {
    return publicState(emptyJournal(), RecentHistoryStatus::failed);
}

RecentHistoryPublicState Store::disabledAfterInstallingEmpty() const {
    Journal empty = emptyJournal();
    (void)install(empty, true);
    return publicState(empty, RecentHistoryStatus::disabled);
}

RecentHistoryPublicState Store::settle(const RecentHistoryPreparedIntent& prepared, Phase phase,
                                       bool terminal) const {
    auto intent = readIntent();
    if (!intent || intent->intentID != prepared.intentID) return failedState();
    const bool source = phase == Phase::source;
    const Candidate& candidate = source ? intent->source : intent->final;
    if (candidate.sha256 !=
            (source ? prepared.sourceCandidateSHA256 : prepared.finalCandidateSHA256) ||
        candidateDigest(candidate.journal) != candidate.sha256) {
        return failedState();
    }
    if (!install(candidate.journal, terminal)) return failedState();
    return publicState(candidate.journal, source ? prepared.sourceStatus : prepared.finalStatus);
}

RecentHistoryPublicState Store::settleSource(const RecentHistoryPreparedIntent& prepared,
                                             bool terminal) const {
    return settle(prepared, Phase::source, terminal);
}

RecentHistoryPublicState Store::settleFinal(const RecentHistoryPreparedIntent& prepared) const {
    return settle(prepared, Phase::final, true);
}

void Store::abandon(const RecentHistoryPreparedIntent& prepared) const {
    auto intent = readIntent();
    if (intent && intent->intentID == prepared.intentID) (void)fs::unlinkAt(AT_FDCWD, intentPath_);
}

RecentHistoryPublicState Store::recover(std::string_view currentDeck) const {
    auto status = fs::statAt(AT_FDCWD, intentPath_);
    if (!status) {
        if (status.error().code == ENOENT) return state(currentDeck);
        return publicState(emptyJournal(), RecentHistoryStatus::disabled);
    }
    auto intent = readIntent();
    if (!intent) {
        if (intent.error().is(Kind::malformedState)) return disabledAfterInstallingEmpty();
        return publicState(emptyJournal(), RecentHistoryStatus::disabled);
    }
    if (!(intent->binding == binding_)) return disabledAfterInstallingEmpty();
    const std::string digest = deckDigest(currentDeck);
    std::vector<const Candidate*> matches;
    if (intent->oldDeckSHA256 == digest) matches.push_back(&intent->old);
    if (intent->sourceDeckSHA256 == digest) matches.push_back(&intent->source);
    if (intent->finalDeckSHA256 == digest) matches.push_back(&intent->final);
    if (matches.empty()) return disabledAfterInstallingEmpty();
    Candidate chosen = *matches.front();
    for (const Candidate* match : matches) {
        if (match->sha256 != chosen.sha256) {
            Journal empty = emptyJournal();
            chosen = {candidateDigest(empty), empty};
            break;
        }
    }
    if (candidateDigest(chosen.journal) != chosen.sha256) return disabledAfterInstallingEmpty();
    if (!install(chosen.journal, true)) return failedState();
    return publicState(chosen.journal, RecentHistoryStatus::current);
}

}  // namespace dudodozo
