#include "store/source/DeckLanguageTable.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/Fs.h"
#include "platform/FsTree.h"
#include "platform/Text.h"
#include "store/deck/DeckPortableSourcePolicy.h"
#include "store/source/CoordinatorRuntime.h"

namespace dudodozo {

using platform::Json;
using platform::Text;

namespace CoordinatorCore {
namespace {

bool unsafeCode(const std::string& code) {
    return code.empty() || code == "." || code == ".." ||
           code.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
}

bool isNonEmptyString(const Json& object, const char* key) {
    auto value = platform::stringMember(object, key);
    return value && !value->empty();
}

LanguageTableResult failed(std::string message) {
    return {std::nullopt, std::move(message)};
}

}  // namespace

LanguageTableResult validateLanguageTable(platform::ByteView data,
                                          const std::optional<std::string>& sourceRoot) {
    auto parsed = platform::parseJson(data);
    if (!parsed || !parsed->is_object()) return failed("deck-langs.json is not a JSON object");
    std::set<std::string> files;
    for (const auto& [code, entry] : parsed->items()) {
        if (code.starts_with("_")) continue;
        if (unsafeCode(code)) return failed("unsafe language code " + code);
        if (!entry.is_object() || !isNonEmptyString(entry, "label")) {
            return failed("invalid language entry " + code);
        }
        auto file = platform::stringMember(entry, "file");
        if (!file || !safeRelativePath(*file)) return failed("invalid language entry " + code);
        auto fields = entry.find("fields");
        if (fields == entry.end() || !fields->is_array() ||
            !std::all_of(fields->begin(), fields->end(),
                         [](const Json& f) { return f.is_object(); })) {
            return failed("invalid language entry " + code);
        }
        if (!files.insert(*file).second) return failed("duplicate language source " + *file);
        if (sourceRoot) {
            auto read = readSourceSidecar(*sourceRoot, *file);
            if (!read) return failed(read.error().message());
        }
        for (const auto& field : *fields) {
            if (field.empty() || !isNonEmptyString(field, "key") ||
                !isNonEmptyString(field, "label")) {
                return failed("invalid field in language " + code);
            }
        }
    }
    return {std::move(*parsed), std::nullopt};
}

LanguageTableResult loadLanguageTable(const std::string& deckPath) {
    auto bytes = platform::fs::readFile(deckPath + "/deck-langs.json");
    if (!bytes) return failed("deck-langs.json is missing");
    return validateLanguageTable(*bytes, deckPath);
}

std::optional<std::vector<std::string>> deckConfigLanguages(std::string_view page) {
    auto range = WebChatExchange::deckConfigValueRange(page, "languages");
    if (!range || range->length == 0) return std::nullopt;
    std::string_view value = page.substr(range->offset, range->length);
    if (value.front() != '[') return std::nullopt;
    value = value.substr(1, value.size() >= 2 ? value.size() - 2 : 0);
    static const auto code = platform::Regex::compile("^[a-z]{2}(-[A-Z]{2})?$");
    std::vector<std::string> codes;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        std::string_view piece = value.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        start = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
        if (piece.empty()) continue;
        const auto first = piece.find_first_not_of(" \"'");
        if (first == std::string_view::npos) return std::nullopt;
        piece = piece.substr(first, piece.find_last_not_of(" \"'") - first + 1);
        if (!code->matchesWhole(piece).value_or(false)) return std::nullopt;
        codes.emplace_back(piece);
    }
    return codes;
}

std::optional<std::map<std::string, std::string>> scaffoldNoteDocuments(
    platform::ByteView languageTable) {
    static const std::map<std::string, std::string> firstTexts = {
        {"presenter-notes-EN.md", "# Presenter notes (EN)\n\n"},
        {"presenter-notes-SK.md",
         "# Slovensk\u00e9 pozn\u00e1mky predn\u00e1\u0161aj\u00faceho\n\n"},
        {"presenter-notes-DE.md", "# Vortragsnotizen auf Deutsch\n\n"},
        {"presenter-notes-FR.md", "# Notes du pr\u00e9sentateur en fran\u00e7ais\n\n"},
        {"presenter-notes-ES.md", "# Notas del presentador en espa\u00f1ol\n\n"},
    };
    auto table = platform::parseJson(languageTable);
    if (!table || !table->is_object()) return std::nullopt;
    std::map<std::string, std::string> documents;
    for (const auto& [code, entry] : table->items()) {
        if (code.starts_with("_")) continue;
        auto file = entry.is_object() && !entry.empty() ? platform::stringMember(entry, "file")
                                                        : std::nullopt;
        if (!file || file->find('/') != std::string::npos ||
            !DeckPortableSourcePolicy::isNotePath(*file) || documents.contains(*file)) {
            return std::nullopt;
        }
        auto known = firstTexts.find(*file);
        documents[*file] = known == firstTexts.end() ? "# Presenter notes\n\n" : known->second;
    }
    if (documents.empty()) return std::nullopt;
    return documents;
}

std::vector<DudodozoNativeMCPSentFeedback::Note> deckNoteFiles(const std::string& canonicalRoot,
                                                               const DeckFiles& files) {
    std::vector<DudodozoNativeMCPSentFeedback::Note> notes;
    for (const auto& [language, path] : files.noteFiles) {  // a std::map: ascending codes
        std::error_code error;
        if (std::filesystem::exists(canonicalRoot + "/" + path, error)) {
            notes.push_back({language, path});
        }
    }
    return notes;
}

namespace {

std::string mediaTypeOf(const std::string& name) {
    static const std::map<std::string, std::string> types = {
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"pdf", "application/pdf"},
        {"txt", "text/plain"},
        {"md", "text/markdown"},
        {"csv", "text/csv"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"rtf", "application/rtf"},
        {"odt", "application/vnd.oasis.opendocument.text"},
    };
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return "application/octet-stream";
    std::string extension = name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto found = types.find(extension);
    return found == types.end() ? "application/octet-stream" : found->second;
}

// A folder that cannot be listed contributes nothing.
std::vector<std::string> sortedNames(const std::filesystem::path& folder) {
    return platform::fs::listDirectory(folder.string()).value_or(std::vector<std::string>{});
}

}  // namespace

std::vector<DudodozoNativeMCPSentFeedback::Material> deckMaterial(const std::string& deckPath) {
    constexpr std::size_t kMaximumEntries = 256;
    std::vector<DudodozoNativeMCPSentFeedback::Material> material;
    const std::filesystem::path inputs = std::filesystem::path(deckPath) / "inputs";
    for (const auto& folder : sortedNames(inputs)) {
        if (folder.starts_with(".")) continue;
        auto status = platform::fs::statAt(AT_FDCWD, (inputs / folder).string());
        if (!status || !status->isDirectory()) continue;
        for (const auto& name : sortedNames(inputs / folder)) {
            if (name.starts_with(".") || material.size() >= kMaximumEntries) continue;
            auto file = platform::fs::statAt(AT_FDCWD, (inputs / folder / name).string());
            if (!file || !file->isRegular()) continue;
            material.push_back({"inputs/" + folder + "/" + name, name, mediaTypeOf(name),
                                file->size, std::nullopt, std::nullopt});
        }
    }
    return material;
}

}  // namespace CoordinatorCore

namespace WebChatExchange {
namespace {

bool isScanSpace(char16_t c) {
    return c == 9 || c == 10 || c == 11 || c == 12 || c == 13 || c == 32;
}
bool isNameUnit(char16_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$';
}

// The scan over one script body's UTF-16 units, [from, end).
class ConfigScan {
  public:
    ConfigScan(const std::u16string& units, std::size_t end) : units_(units), end_(end) {}

    // Skips white space and comments from i. False when a comment is not closed in the body.
    bool skipBlank(std::size_t& i) const {
        while (i < end_) {
            if (isScanSpace(units_[i])) {
                ++i;
            } else if (units_[i] == '/' && i + 1 < end_ && units_[i + 1] == '*') {
                const std::size_t close = find(u"*/", i + 2);
                if (close == npos) return false;
                i = close + 2;
            } else if (units_[i] == '/' && i + 1 < end_ && units_[i + 1] == '/') {
                const std::size_t feed = find(u"\n", i + 2);
                if (feed == npos) return false;
                i = feed + 1;
            } else {
                return true;
            }
        }
        return true;
    }

    // The index just past the string that opens at i, or npos when it is not closed.
    std::size_t stringEnd(std::size_t i) const {
        const char16_t quote = units_[i];
        for (std::size_t j = i + 1; j < end_; ++j) {
            if (units_[j] == '\\')
                ++j;
            else if (units_[j] == quote)
                return j + 1;
        }
        return npos;
    }

    // The UTF-16 range [start, stop) of member `key`'s value, scanning from just after "{".
    std::optional<std::pair<std::size_t, std::size_t>> member(std::size_t i,
                                                              const std::u16string& key) const {
        int depth = 1;
        bool expecting = true;
        while (true) {
            if (!skipBlank(i)) return std::nullopt;
            if (i >= end_) return std::nullopt;
            const char16_t c = units_[i];
            if (c == '"' || c == '\'' || c == '`') {
                i = stringEnd(i);
                if (i == npos) return std::nullopt;
                expecting = false;
            } else if (c == '(' || c == '[' || c == '{') {
                ++depth;
                expecting = false;
                ++i;
            } else if (c == ')' || c == ']' || c == '}') {
                if (depth == 1) return std::nullopt;
                --depth;
                ++i;
            } else if (c == ',') {
                if (depth == 1) expecting = true;
                ++i;
            } else if (depth == 1 && expecting && isNameUnit(c)) {
                std::size_t j = i;
                while (j < end_ && isNameUnit(units_[j]))
                    ++j;
                if (units_.compare(i, j - i, key) == 0 && j - i == key.size()) return value(j);
                expecting = false;
                i = j;
            } else {
                expecting = false;
                ++i;
            }
        }
    }

  private:
    static constexpr std::size_t npos = std::u16string::npos;

    std::size_t find(const char16_t* what, std::size_t from) const {
        const std::size_t at = units_.find(what, from);
        return at == npos || at + std::char_traits<char16_t>::length(what) > end_ ? npos : at;
    }

    std::optional<std::pair<std::size_t, std::size_t>> value(std::size_t i) const {
        if (!skipBlank(i) || i >= end_ || units_[i] != ':') return std::nullopt;
        ++i;
        if (!skipBlank(i) || i >= end_) return std::nullopt;
        const char16_t c = units_[i];
        if (c == '"' || c == '\'' || c == '`') {
            const std::size_t stop = stringEnd(i);
            if (stop == npos) return std::nullopt;
            return std::make_pair(i, stop);
        }
        if (c != '[') return std::nullopt;
        for (std::size_t j = i + 1; j < end_;) {
            const char16_t u = units_[j];
            if (u == '"' || u == '\'' || u == '`') {
                j = stringEnd(j);
                if (j == npos) return std::nullopt;
            } else if (u == ']') {
                return std::make_pair(i, j + 1);
            } else {
                ++j;
            }
        }
        return std::nullopt;
    }

    const std::u16string& units_;
    std::size_t end_;
};

}  // namespace

std::optional<platform::TextRange> deckConfigValueRange(std::string_view page,
                                                        std::string_view key) {
    static const auto elements = platform::Regex::compile(
        "<!--[\\s\\S]*?(?:-->|$)|<script\\b[^>]*>([\\s\\S]*?)(?:</"
        "script\\s*>|$)|<style\\b[^>]*>[\\s\\S]*?"
        "(?:</style\\s*>|$)|<textarea\\b[^>]*>[\\s\\S]*?(?:</"
        "textarea\\s*>|$)|<title\\b[^>]*>[\\s\\S]*?"
        "(?:</title\\s*>|$)",
        platform::RegexOptions::caseInsensitive);
    static const auto declaration = platform::Regex::compile("\\bDECK_CONFIG\\s*=\\s*\\x7B");
    if (!elements || !declaration) return std::nullopt;
    auto matches = elements->allMatches(page);
    if (!matches) return std::nullopt;
    for (const auto& match : *matches) {
        auto body = match.group(1);
        if (!body) continue;
        const std::string_view text = page.substr(body->offset, body->length);
        auto found = declaration->firstMatch(text);
        if (!found || !*found) continue;
        // The scan runs on the body's UTF-16 units, as the page's own script sees them.
        const std::size_t braceEnd = (*found)->range().end();
        const std::u16string units = Text::toUtf16(text);
        const auto braceUnit = Text::utf16Offset(text, braceEnd);
        if (!braceUnit) return std::nullopt;
        ConfigScan scan(units, units.size());
        auto value = scan.member(*braceUnit, Text::toUtf16(key));
        if (!value) return std::nullopt;
        const auto start = Text::byteOffset(text, value->first);
        const auto stop = Text::byteOffset(text, value->second);
        if (!start || !stop) return std::nullopt;
        return platform::TextRange{body->offset + *start, *stop - *start};
    }
    return std::nullopt;
}

}  // namespace WebChatExchange
}  // namespace dudodozo
