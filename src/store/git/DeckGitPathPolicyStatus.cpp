// DeckGitPathPolicy: the questions asked of git's porcelain status text.
#include <set>

#include "platform/PathText.h"
#include "platform/Text.h"
#include "store/git/DeckGitPathPolicy.h"

namespace dudodozo {
namespace {

std::vector<std::string> splitRecords(const std::string& text, char separator, bool keepEmpty) {
    std::vector<std::string> records;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (keepEmpty || end > start) records.push_back(text.substr(start, end - start));
        if (end == text.size()) break;
        start = end + 1;
    }
    return records;
}

bool hasRenameOrCopy(std::string_view status) {
    return status.find('R') != std::string_view::npos || status.find('C') != std::string_view::npos;
}

bool hasChanges(const std::string& status, bool materialOnly) {
    const bool nulForm = status.find('\0') != std::string::npos;
    const auto records = splitRecords(status, nulForm ? '\0' : '\n', false);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string& record = records[i];
        if (record.size() < 4 || record[2] != ' ') return true;
        const std::string code = record.substr(0, 2);
        const std::string path = record.substr(3);
        if (nulForm && hasRenameOrCopy(code)) {
            if (i + 1 >= records.size()) return true;
            const std::string& former = records[++i];
            if (materialOnly) {
                if (DeckGitPathPolicy::isDeckMaterial(path) ||
                    DeckGitPathPolicy::isDeckMaterial(former)) {
                    return true;
                }
            } else if (!DeckGitPathPolicy::isOperationalDeckMaterial(path) ||
                       !DeckGitPathPolicy::isOperationalDeckMaterial(former)) {
                return true;
            }
            continue;
        }
        if (DeckGitPathPolicy::isOperationalDeckMaterial(path)) continue;
        if (!materialOnly && code != "??") return true;
        if (DeckGitPathPolicy::isDeckMaterial(path)) return true;
    }
    return false;
}

bool relativePath(std::string_view path) {
    static constexpr platform::PathRule kRule{};
    return kRule.accepts(path);
}

// The two-character status pairs the AI-turn check knows, besides untracked and conflicts.
const std::set<std::string>& knownPairs() {
    static const std::set<std::string> pairs = {
        " M", " T", " A", " D", " R", " C", "M ", "MM", "MT", "MD", "MR", "MC", "T ",
        "TM", "TT", "TD", "TR", "TC", "A ", "AM", "AT", "AD", "AR", "AC", "D ", "R ",
        "RM", "RT", "RD", "RR", "RC", "C ", "CM", "CT", "CD", "CR", "CC"};
    return pairs;
}

const std::set<std::string>& conflictPairs() {
    static const std::set<std::string> pairs = {"DD", "AU", "UD", "UA", "DU", "AA", "UU"};
    return pairs;
}

}  // namespace

bool DeckGitPathPolicy::hasDeckMaterialChanges(const std::string& status) {
    return hasChanges(status, true);
}

bool DeckGitPathPolicy::hasCheckinWorthyChanges(const std::string& status) {
    return hasChanges(status, false);
}

bool DeckGitPathPolicy::hasAITurnBaselineChanges(const std::string& status,
                                                 const std::string& selectedSource) {
    if (selectedSource.empty() || selectedSource.find('/') != std::string::npos ||
        selectedSource.find('\0') != std::string::npos) {
        return true;
    }
    if (status.empty()) return false;
    if (status.back() != '\0') return true;

    auto records = splitRecords(status, '\0', true);
    records.pop_back();  // the empty piece after the final NUL

    std::vector<std::string> retained;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string& record = records[i];
        if (record.size() < 4 || record[2] != ' ') return true;
        const std::string code = record.substr(0, 2);
        const std::string path = record.substr(3);
        if (!platform::Text::isValidUtf8(code) || !platform::Text::isValidUtf8(path)) return true;

        if (code == "??") {
            if (path.ends_with('/')) {
                if (!relativePath(std::string_view(path).substr(0, path.size() - 1))) return true;
                continue;
            }
            if (!relativePath(path)) return true;
            if (isAutoCheckInUntrackedMaterial(path, selectedSource)) retained.push_back(record);
            continue;
        }
        if (!relativePath(path)) return true;
        if (code.find('U') != std::string::npos || conflictPairs().contains(code) ||
            !knownPairs().contains(code)) {
            return true;
        }
        retained.push_back(record);
        if (hasRenameOrCopy(code)) {
            if (i + 1 >= records.size() || !relativePath(records[i + 1])) return true;
            retained.push_back(records[++i]);
        }
    }
    std::string joined;
    for (const auto& record : retained) {
        joined += record;
        joined += '\0';
    }
    return hasChanges(joined, true);
}

}  // namespace dudodozo
