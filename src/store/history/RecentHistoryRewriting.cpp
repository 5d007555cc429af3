// The recent history's text operations on a deck source (cutting it into slide sections,
// replacing one section, reordering, renumbering footers) and the journal operations built on
// them: the target of an entry, the matching tests, one undo or redo step, and bounding.
#include <algorithm>
#include <set>

#include "platform/Regex.h"
#include "store/history/RecentHistoryStore.h"
#include "store/history/RecentHistoryStoreInternal.h"

namespace dudodozo {

using Store = RecentHistoryStore;
using Kind = RecentHistoryStoreFailure::Kind;
using platform::Regex;

namespace {

const Regex& orderedSectionPattern() {
    static const Regex regex = *Regex::compile(
        "<section class=\"slide[^\"]*\"[^>]*data-id=\"([^\"]+)\"[^>]*>[\\s\\S]*?</section>");
    return regex;
}

const Regex& strictSectionPattern() {
    static const Regex regex = *Regex::compile(
        "<section\\b(?=[^>]*\\bclass=\"(?:[^\"]*\\s)?slide(?:\\s[^\"]*)?\")(?=[^>]*\\bdata-id=\"([^"
        "\"]+)\")"
        "[^>]*>[\\s\\S]*?</section>");
    return regex;
}

const Regex& footerPattern() {
    static const Regex regex = *Regex::compile(
        "(<div "
        "class=\"foot\"[^>]*>(?:(?!</div>).)*?)(<span[^>]*>(?:\\d+(?:/\\d+)?|N/M)?</span>)(\\s*</"
        "div>)",
        platform::RegexOptions::dotMatchesLineSeparators);
    return regex;
}

bool sameSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

}  // namespace

std::optional<Store::OrderedSections> Store::orderedSections(std::string_view deck) {
    auto matches = orderedSectionPattern().allMatches(deck);
    if (!matches || matches->empty()) return std::nullopt;
    OrderedSections out;
    std::size_t cursor = 0;
    for (const auto& m : *matches) {
        const std::string id(*m.groupText(deck, 1));
        if (!validSlideID(id) || out.sections.contains(id)) return std::nullopt;
        out.gaps.emplace_back(deck.substr(cursor, m.range().offset - cursor));
        out.ids.push_back(id);
        out.sections[id] = std::string(deck.substr(m.range().offset, m.range().length));
        cursor = m.range().end();
    }
    out.gaps.emplace_back(deck.substr(cursor));
    return out;
}

std::optional<std::string> Store::replacingSection(std::string_view deck, std::string_view id,
                                                   std::string_view html) {
    if (!whollyMatchesSection(html, id)) return std::nullopt;
    auto current = firstSectionMatch(deck, id);
    if (!current) return std::nullopt;
    const std::size_t at =
        deck.find(*current);  // the first match is the first occurrence of its text
    std::string out(deck);
    out.replace(at, current->size(), html);
    return out;
}

std::optional<std::string> Store::reorderedDeck(std::string_view deck,
                                                const std::vector<std::string>& order) {
    auto cut = orderedSections(deck);
    if (!cut || !validOrder(cut->ids) || !validOrder(order) || cut->ids == order ||
        !sameSet(cut->ids, order)) {
        return std::nullopt;
    }
    std::string out = cut->gaps[0];
    for (std::size_t k = 0; k < order.size(); ++k)
        out += cut->sections.at(order[k]) + cut->gaps[k + 1];
    return out;
}

std::string Store::renumberedDeck(std::string_view deck) {
    auto slides = strictSectionPattern().allMatches(deck);
    std::vector<platform::TextRange> ranges;
    bool unusable = false;
    std::set<std::string> seen;
    if (slides) {
        for (const auto& m : *slides) {
            if (!seen.insert(std::string(*m.groupText(deck, 1))).second) unusable = true;
            ranges.push_back(m.range());
        }
    }
    auto feet = footerPattern().allMatches(deck);
    std::string out(deck);
    if (!feet) return out;
    for (std::size_t k = feet->size(); k-- > 0;) {
        const auto& f = (*feet)[k];
        std::optional<std::size_t> n;
        if (unusable) {
            n = k + 1;
        } else {
            for (std::size_t r = 0; r < ranges.size(); ++r) {
                if (f.range().offset >= ranges[r].offset && f.range().offset < ranges[r].end()) {
                    n = r + 1;
                    break;
                }
            }
        }
        if (!n) continue;
        const std::string replacement = std::string(*f.groupText(deck, 1)) + "<span>" +
                                        std::to_string(*n) + "</span>" +
                                        std::string(*f.groupText(deck, 3));
        out.replace(f.range().offset, f.range().length, replacement);
    }
    return out;
}

std::optional<RecentHistoryTransitionTarget> Store::target(const Entry& e,
                                                           RecentHistoryDirection direction) {
    const bool undo = direction == RecentHistoryDirection::undo;
    if (e.kind == EntryKind::order) {
        const auto& order = undo ? e.beforeOrder : e.afterOrder;
        if (!order) return std::nullopt;
        return RecentHistoryTransitionTarget::ordered(*order);
    }
    const auto& html = undo ? e.beforeSectionHTML : e.afterSectionHTML;
    if (!e.slideID || !html) return std::nullopt;
    return RecentHistoryTransitionTarget::section(*e.slideID, *html);
}

bool Store::targetMatchesDeck(const RecentHistoryTransitionTarget& target, std::string_view deck) {
    if (target.kind == RecentHistoryTransitionTarget::Kind::order) {
        auto cut = orderedSections(deck);
        return cut && cut->ids == target.order;
    }
    auto current = firstSectionMatch(deck, target.slideID);
    return current && *current == target.html;
}

bool Store::entryMatchesCurrent(const Entry& e, RecentHistoryDirection direction,
                                std::string_view deck) {
    const bool undo = direction == RecentHistoryDirection::undo;
    if (e.kind == EntryKind::order) {
        const auto& order = undo ? e.afterOrder : e.beforeOrder;
        if (!order) return false;
        auto cut = orderedSections(deck);
        return cut && cut->ids == *order;
    }
    const auto& html = undo ? e.afterSectionHTML : e.beforeSectionHTML;
    if (!e.slideID || !html) return false;
    auto current = firstSectionMatch(deck, *e.slideID);
    return current && *current == *html;
}

RecentHistoryResult<Store::Journal> Store::transitionedJournal(
    const Journal& journal, const RecentHistoryTransitionPlan& plan,
    std::string_view resultingDeck) {
    const auto stale = std::unexpected(RecentHistoryError::of(Kind::staleState));
    const bool undo = plan.direction == RecentHistoryDirection::undo;
    Journal next = journal;
    auto& from = undo ? next.undo : next.redo;
    auto& to = undo ? next.redo : next.undo;
    if (from.empty() || from.back().entryID != plan.requestTopEntryID) return stale;
    if (journal.revisionID != plan.requestRevisionID) return stale;
    auto expected = target(from.back(), plan.direction);
    if (!expected || !(*expected == plan.target)) return stale;
    to.push_back(from.back());
    from.pop_back();
    const std::string digest = deckDigest(resultingDeck);
    if (!targetMatchesDeck(plan.target, resultingDeck) || !isCurrent(next, digest)) return stale;
    next.revisionID = recent_history::newUUID();
    Replay replay;
    replay.kind = plan.target.kind == RecentHistoryTransitionTarget::Kind::order
                      ? EntryKind::order
                      : EntryKind::section;
    replay.mutationID = plan.mutationID;
    replay.direction = plan.direction;
    replay.requestRevisionID = plan.requestRevisionID;
    replay.requestTopEntryID = plan.requestTopEntryID;
    replay.resultingRevisionID = next.revisionID;
    replay.resultingDeckSHA256 = digest;
    if (replay.kind == EntryKind::section) {
        replay.slideID = plan.target.slideID;
        replay.currentSectionHTML = plan.target.html;
    } else {
        replay.currentOrder = plan.target.order;
    }
    next.replays.push_back(std::move(replay));
    if (next.replays.size() > replayLimit) {
        next.replays.erase(next.replays.begin(), next.replays.end() - replayLimit);
    }
    return next;
}

RecentHistoryResult<void> Store::bound(Journal& journal) {
    while (journal.undo.size() + journal.redo.size() > combinedEntryLimit) {
        if (!journal.undo.empty()) {
            journal.undo.erase(journal.undo.begin());
            journal.undoFloorTruncated = true;
        } else {
            journal.redo.erase(journal.redo.begin());
        }
    }
    for (const auto* stack : {&journal.undo, &journal.redo}) {
        for (const auto& entry : *stack) {
            auto bytes = encode(entry);
            if (!bytes) return std::unexpected(RecentHistoryError::fromSystem(bytes.error()));
            if (bytes->size() > entryByteLimit)
                return std::unexpected(RecentHistoryError::of(Kind::oversizedState));
        }
    }
    while (true) {
        auto bytes = encode(journal);
        if (!bytes) return std::unexpected(RecentHistoryError::fromSystem(bytes.error()));
        if (bytes->size() <= journalByteLimit) return {};
        if (journal.undo.empty())
            return std::unexpected(RecentHistoryError::of(Kind::oversizedState));
        journal.undo.erase(journal.undo.begin());
        journal.undoFloorTruncated = true;
    }
}

}  // namespace dudodozo
