// NativeDeckGitService: strict readers of git's machine output, the exact head, diagnostics and
// the refusal response.
#include "platform/Crypto.h"
#include "platform/TextGraphemes.h"
#include "store/git/service/NativeDeckGitServiceInternal.h"

namespace dudodozo {

using namespace gitservice;
using Service = NativeDeckGitService;

namespace {

// Splits at zero bytes; keepEmpty keeps the empty pieces (also a trailing one).
std::vector<platform::ByteView> pieces(platform::ByteView bytes, bool keepEmpty) {
    std::vector<platform::ByteView> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        if (i == bytes.size() || bytes[i] == 0) {
            if (keepEmpty || i > start) out.push_back(bytes.subspan(start, i - start));
            start = i + 1;
        }
    }
    // Without any zero byte an empty input gives one empty piece; it is nothing.
    if (keepEmpty && bytes.empty()) out.clear();
    return out;
}

Failure nonUTF8() {
    return Failure::invalidOutput("Git returned non-UTF-8 text");
}

}  // namespace

Service::Result<std::vector<std::string>> Service::utf8NULFields(platform::ByteView bytes) {
    std::vector<std::string> fields;
    for (auto piece : pieces(bytes, false)) {
        auto text = utf8Text(piece);
        if (!text) return fail(nonUTF8());
        fields.push_back(std::move(*text));
    }
    return fields;
}

Service::Result<std::vector<std::string>> Service::gitLogFields(platform::ByteView bytes,
                                                                bool preserveEmptySubject) {
    std::vector<std::string> fields;
    if (preserveEmptySubject) {
        for (auto piece : pieces(bytes, true)) {
            auto text = utf8Text(piece);
            if (!text) return fail(nonUTF8());
            fields.push_back(trimmedLines(*text));
        }
        if (!fields.empty() && fields.back().empty()) fields.pop_back();
        return fields;
    }
    auto all = utf8NULFields(bytes);
    if (!all) return fail(all.error());
    for (auto& field : *all) {
        std::string text = trimmedLines(field);
        if (!text.empty()) fields.push_back(std::move(text));
    }
    return fields;
}

Service::Result<std::vector<Service::LogRow>> Service::decodeLog(platform::ByteView bytes) {
    auto fields = gitLogFields(bytes, true);
    if (!fields) return fail(fields.error());
    if (fields->size() % 3 != 0) {
        return fail(Failure::invalidOutput("git log returned an incomplete row"));
    }
    std::vector<LogRow> rows;
    for (std::size_t i = 0; i < fields->size(); i += 3) {
        const std::string& commit = (*fields)[i];
        auto time = parseInt64((*fields)[i + 1]);
        if (!NativeDeckHistorySnapshot::validCommit(commit) || !time) {
            return fail(Failure::invalidOutput("git log returned an invalid commit row"));
        }
        rows.push_back({commit, *time, (*fields)[i + 2]});
    }
    return rows;
}

Service::Result<Service::Tree> Service::decodeTree(
    platform::ByteView bytes, bool indexRows,
    const std::optional<std::set<std::string>>& selectedPaths) {
    Tree tree;
    for (auto record : pieces(bytes, false)) {
        std::size_t tab = 0;
        while (tab < record.size() && record[tab] != '\t')
            ++tab;
        auto invalid = [] { return Failure::invalidOutput("Git returned an invalid tree entry"); };
        if (tab == record.size()) return fail(invalid());
        auto head = utf8Text(record.subspan(0, tab));
        auto path = utf8Text(record.subspan(tab + 1));
        if (!head || !path || !safeRelativePath(*path)) return fail(invalid());
        auto words = split(*head, ' ');
        if (words.size() < 3) {
            return fail(Failure::invalidOutput("Git returned an incomplete tree entry"));
        }
        if (selectedPaths && !selectedPaths->contains(*path)) continue;
        if (indexRows && (words[2] != "0" || tree.contains(*path))) {
            return fail(Failure::unsafeTree("Git index has unresolved entries for " + *path));
        }
        const std::string& mode = words[0];
        const std::string& object = indexRows ? words[1] : words[2];
        if ((mode != "100644" && mode != "100755") ||
            !NativeDeckHistorySnapshot::validCommit(object)) {
            return fail(Failure::unsafeTree("Git history contains a non-regular object"));
        }
        tree[*path] = TreeEntry{mode, object, *path};
    }
    return tree;
}

std::string Service::diagnostic(const GitResult& result, std::string_view fallback) {
    const auto& bytes = result.standardError.empty() ? result.standardOutput : result.standardError;
    std::string text = trimmedSpace(utf8Text(bytes).value_or(std::string()));
    if (text.empty()) return std::string(fallback);
    return std::string(platform::lastGraphemes(text, 1000));
}

std::string Service::sha256(platform::ByteView bytes) {
    return platform::sha256Hex(bytes);
}

Service::Result<std::vector<std::string>> Service::untrackedPaths(platform::ByteView bytes) {
    auto fields = utf8NULFields(bytes);
    if (!fields) return fail(fields.error());
    std::vector<std::string> paths;
    for (const auto& field : *fields) {
        if (field.starts_with("?? ") && !field.ends_with('/')) paths.push_back(field.substr(3));
    }
    return paths;
}

CoordinatorResponse Service::refusal(std::string_view code, std::string_view detail, int status) {
    CoordinatorResponse response;
    response.status = status;
    response.body = platform::Json{
        {"ok", false},
        {"error", std::string(code)},
        {"detail", std::string(platform::lastGraphemes(detail, 2000))},
        {"source", "refused"},
        {"derived", "failed"},
        {"history", "disabled"},
    };
    return response;
}

Service::Result<std::string> Service::exactHead(const RootIdentity& root) const {
    auto run = guardedGit({"rev-parse", "--verify", "HEAD"}, root);
    if (!run) return fail(run.error());
    auto text = utf8Text(run->standardOutput);
    if (!run->succeeded() || !text) {
        return fail(Failure::gitFailed(diagnostic(*run, "git HEAD is unavailable")));
    }
    std::string head = trimmedSpace(*text);
    if (!NativeDeckHistorySnapshot::validCommit(head)) {
        return fail(Failure::invalidOutput("git HEAD is not an exact commit identity"));
    }
    return head;
}

}  // namespace dudodozo
