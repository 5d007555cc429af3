#include <algorithm>
#include <cerrno>

#include "platform/FsQuery.h"
#include "store/git/DeckGitPathPolicy.h"

namespace dudodozo {
namespace {

namespace fs = platform::fs;

std::vector<std::string> nonEmptyLines(const platform::Bytes& bytes) {
    std::vector<std::string> lines;
    std::string text = platform::toString(bytes);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string asciiLowercase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string gitignoreOf(const std::string& root, const std::string& folder) {
    return folder.empty() ? root + "/.gitignore" : root + "/" + folder + "/.gitignore";
}

bool negates(const std::string& file) {
    auto bytes = DeckGitPathPolicy::stableRegularBytes(file, DeckGitPathPolicy::kExcludeLimit);
    if (!bytes) return false;
    for (const auto& line : nonEmptyLines(*bytes)) {
        if (line.front() == '!') return true;
    }
    return false;
}

bool containsBang(const platform::Bytes& bytes) {
    return std::find(bytes.begin(), bytes.end(), '!') != bytes.end();
}

}  // namespace

std::set<std::string> DeckGitPathPolicy::ruleFolders(const std::vector<std::string>& paths) {
    std::set<std::string> folders = {""};
    for (const auto& path : paths) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t slash = path.find('/', start);
            if (slash == std::string::npos) slash = path.size();
            if (slash > start) parts.push_back(path.substr(start, slash - start));
            start = slash + 1;
        }
        std::string folder;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            folder = folder.empty() ? parts[i] : folder + "/" + parts[i];
            folders.insert(folder);
        }
    }
    return folders;
}

DeckGitPathPolicy::PrivateExclusionProof DeckGitPathPolicy::privateExclusionProof(
    const std::string& deckPath, const std::vector<std::string>& privatePaths) {
    using Proof = PrivateExclusionProof;
    if (privatePaths.empty()) return Proof::unknown;
    std::set<std::string> required;
    for (const auto& path : privatePaths) {
        auto line = privateExclusionLine(path);
        if (!line) return Proof::unknown;
        required.insert(*line);
        for (auto& work : privateWorkLines(path))
            required.insert(std::move(work));
    }
    const std::string root = standardizedPath(deckPath);
    auto directories = gitDirectories(root);
    if (!directories) return Proof::unknown;

    auto exclude = stableRegularBytes(directories->common + "/info/exclude", kExcludeLimit);
    if (!exclude || containsBang(*exclude)) return Proof::unknown;
    auto lines = nonEmptyLines(*exclude);
    std::set<std::string> present(lines.begin(), lines.end());
    for (const auto& line : required) {
        if (!present.contains(line)) return Proof::unknown;
    }

    for (const auto& folder : ruleFolders(privatePaths)) {
        const std::string file = gitignoreOf(root, folder);
        auto status = fs::statAt(AT_FDCWD, file);
        if (!status) {
            if (status.error().code == ENOENT) continue;
            return Proof::unknown;
        }
        auto bytes = stableRegularBytes(file, kExcludeLimit);
        if (!bytes || containsBang(*bytes)) return Proof::unknown;
    }

    auto names = indexNames(directories->git + "/index");
    if (!names) return Proof::unknown;
    std::set<std::string> lowered;
    for (const auto& name : *names)
        lowered.insert(asciiLowercase(name));
    for (const auto& path : privatePaths) {
        if (lowered.contains(asciiLowercase(path))) return Proof::tracked;
    }
    return Proof::excluded;
}

std::vector<std::string> DeckGitPathPolicy::trackedPrivatePaths(
    const std::string& deckPath, const std::vector<std::string>& privatePaths) {
    if (privatePaths.empty()) return {};
    auto directories = gitDirectories(standardizedPath(deckPath));
    if (!directories) return {};
    auto names = indexNames(directories->git + "/index");
    if (!names) return {};
    std::set<std::string> lowered;
    for (const auto& name : *names)
        lowered.insert(asciiLowercase(name));
    std::set<std::string> tracked;
    for (const auto& path : privatePaths) {
        if (lowered.contains(asciiLowercase(path))) tracked.insert(path);
    }
    return {tracked.begin(), tracked.end()};
}

DeckGitPathPolicy::PrivateRuleNegation DeckGitPathPolicy::privateRuleNegation(
    const std::string& deckPath, const std::vector<std::string>& privatePaths) {
    PrivateRuleNegation negation;
    const std::string root = standardizedPath(deckPath);
    for (const auto& folder : ruleFolders(privatePaths)) {
        if (negates(gitignoreOf(root, folder))) {
            negation.gitignore = true;
            break;
        }
    }
    if (auto directories = gitDirectories(root)) {
        if (negates(directories->common + "/info/exclude")) {
            negation.exclude = directories->common == root + "/.git"
                                   ? std::string(".git/info/exclude")
                                   : directories->common + "/info/exclude";
        }
    }
    return negation;
}

}  // namespace dudodozo
