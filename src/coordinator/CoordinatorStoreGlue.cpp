#include "coordinator/CoordinatorStoreGlue.h"

#include <algorithm>

#include "platform/Fs.h"
#include "platform/Regex.h"
#include "store/git/DudodozoHistoryMode.h"

namespace dudodozo {

namespace fs = platform::fs;
using platform::Json;

bool CoordinatorNativeDeckCopyPlan::excluded(const std::string& path, bool operational) {
    std::vector<std::string> pieces;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t slash = path.find('/', start);
        std::string piece =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!piece.empty()) pieces.push_back(std::move(piece));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (std::find(pieces.begin(), pieces.end(), ".git") != pieces.end()) return true;
    if (path == FileStore::FeedbackFile::openList.relativePath ||
        path == FileStore::FeedbackFile::doneList.relativePath) {
        return true;
    }
    if (FileStore::FeedbackFile::record(path) || FileStore::FeedbackFile::retainedDirectory(path))
        return false;
    static const std::vector<std::string> operationalFolders = {".git",
                                                                ".dudodozo-operations",
                                                                ".dudodozo-tombstones",
                                                                ".dudodozo-history-pending",
                                                                ".dudodozo-history-archived",
                                                                ".dudodozo-history-exchange",
                                                                ".dudodozo-receipts"};
    const std::string first = path.substr(0, path.find('/'));
    if (std::find(operationalFolders.begin(), operationalFolders.end(), first) !=
        operationalFolders.end())
        return true;
    for (const char* name : {".DS_Store", ".dudodozo.json", ".deck-kit.json", ".dudodozo-native",
                             ".dudodozo-runtime-syncing"}) {
        if (path == name) return true;
    }
    if (operational) return true;
    static const auto prepared = platform::Regex::compile(
        "^\\.(?:dudodozo-export-[0-9a-f-]{36}-artifact\\.prepared\\.zip|dudodozo-html-admission-[0-"
        "9a-f-]{36}\\."
        "candidate|dudodozo-runtime-syncing\\.native-[0-9a-f-]{36})$");
    return prepared && prepared->matchesWhole(path).value_or(false);
}

namespace CoordinatorCore {

bool gitAuto(const std::string& deckPath) {
    if (DudodozoHistoryMode::undoOnly()) return false;
    auto bytes = fs::readFile(deckPath + "/deck.config.json");
    if (!bytes) return true;
    auto config = platform::parseJson(*bytes);
    if (!config || !config->is_object()) return true;
    auto git = config->find("git");
    if (git == config->end() || !git->is_object()) return true;
    return platform::boolMember(*git, "auto") != false;
}

std::vector<std::pair<int, std::string>> changedSlides(
    const std::vector<std::string>& ids, const std::map<std::string, std::string>& version,
    const std::map<std::string, std::string>& current) {
    std::vector<std::pair<int, std::string>> changed;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto v = version.find(ids[i]);
        auto c = current.find(ids[i]);
        const bool inVersion = v != version.end(), inCurrent = c != current.end();
        if (inVersion != inCurrent || (inVersion && v->second != c->second)) {
            changed.emplace_back(static_cast<int>(i), ids[i]);
        }
    }
    return changed;
}

std::string languageLabel(const Json& languageTable, const std::string& code) {
    if (languageTable.is_object()) {
        auto entry = languageTable.find(code);
        if (entry != languageTable.end() && entry->is_object()) {
            if (auto label = platform::stringMember(*entry, "label")) {
                const auto first = label->find_first_not_of(" \t\n\r\f\v");
                if (first != std::string::npos) {
                    return label->substr(first, label->find_last_not_of(" \t\n\r\f\v") - first + 1);
                }
            }
        }
    }
    std::string upper = code;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
}

}  // namespace CoordinatorCore
}  // namespace dudodozo
