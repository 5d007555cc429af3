#include "platform/Bundle.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Fs.h"
#include "platform/Paths.h"

namespace dudodozo::platform {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxPlistBytes = 8u << 20;
constexpr int kMaxDepth = 128;

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimXmlSpace(std::string_view text) {
    while (!text.empty() && isXmlSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isXmlSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string nameOf(xmlNodePtr node) {
    return reinterpret_cast<const char*>(node->name);
}

std::string_view contentOf(xmlNodePtr node) {
    return node->content ? std::string_view(reinterpret_cast<const char*>(node->content))
                         : std::string_view();
}

Error plistError(const std::string& what) {
    return Error::other("property list: " + what);
}

// Text, CDATA, comments and processing instructions may appear among values; anything else, an
// entity reference above all, makes the document unacceptable.
Result<> checkIgnorable(xmlNodePtr node, const std::string& where) {
    switch (node->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            if (!trimXmlSpace(contentOf(node)).empty()) {
                return fail(plistError("unexpected text in " + where));
            }
            return {};
        case XML_COMMENT_NODE:
        case XML_PI_NODE:
            return {};
        case XML_ENTITY_REF_NODE:
            return fail(plistError("entity references are not allowed (in " + where + ")"));
        default:
            return fail(plistError("unexpected node in " + where));
    }
}

// The character content of a leaf element (string, key, integer, real, date, data).
Result<std::string> leafText(xmlNodePtr element) {
    std::string text;
    for (xmlNodePtr child = element->children; child; child = child->next) {
        switch (child->type) {
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
                text += contentOf(child);
                break;
            case XML_COMMENT_NODE:
            case XML_PI_NODE:
                break;
            case XML_ENTITY_REF_NODE:
                return fail(
                    plistError("entity references are not allowed (in <" + nameOf(element) + ">)"));
            default:
                return fail(plistError("<" + nameOf(element) + "> must hold text only"));
        }
    }
    return text;
}

Result<json> parseInteger(std::string_view text) {
    text = trimXmlSpace(text);
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
        constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
        if (!negative && magnitude <= kMax) return json(static_cast<std::int64_t>(magnitude));
        if (!negative) return json(magnitude);
        if (magnitude <= kMax) return json(-static_cast<std::int64_t>(magnitude));
        if (magnitude == kMax + 1) return json(INT64_MIN);
    }
    return fail(plistError("<integer> \"" + std::string(text) + "\" is not a decimal integer"));
}

Result<json> parseReal(std::string_view text) {
    text = trimXmlSpace(text);
    std::string_view number = text;
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (number.empty() || ec != std::errc() || end != number.data() + number.size() ||
        !std::isfinite(value)) {
        return fail(plistError("<real> \"" + std::string(text) + "\" is not a finite number"));
    }
    return json(value);
}

// Dates are kept as written; only the shape "YYYY-MM-DDTHH:MM:SSZ" and the field ranges are
// checked.
Result<json> parseDate(std::string_view text) {
    text = trimXmlSpace(text);
    auto field = [&](std::size_t at, std::size_t width, int low, int high) {
        int value = 0;
        auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + width, value);
        return ec == std::errc() && end == text.data() + at + width && value >= low &&
               value <= high;
    };
    bool ok = text.size() == 20 && text[4] == '-' && text[7] == '-' && text[10] == 'T' &&
              text[13] == ':' && text[16] == ':' && text[19] == 'Z' && text[0] != '-' &&
              text[5] != '-' && text[8] != '-' && text[11] != '-' && text[14] != '-' &&
              text[17] != '-' && field(0, 4, 0, 9999) && field(5, 2, 1, 12) && field(8, 2, 1, 31) &&
              field(11, 2, 0, 23) && field(14, 2, 0, 59) && field(17, 2, 0, 60);
    if (!ok) return fail(plistError("<date> \"" + std::string(text) + "\" is not a date"));
    return json(std::string(text));
}

Result<json> parseData(std::string_view text) {
    auto sextet = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string symbols;
    for (char c : text) {
        if (!isXmlSpace(c)) symbols += c;
    }
    auto bad = [] { return fail(plistError("<data> is not valid base64")); };
    if (symbols.size() % 4 != 0) return bad();
    Bytes bytes;
    for (std::size_t i = 0; i < symbols.size(); i += 4) {
        bool last = i + 4 == symbols.size();
        int pad = 0;
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = symbols[i + j];
            if (c == '=') {
                // Padding only ends the last group, and only in its last one or two places.
                if (!last || j < 2) return bad();
                ++pad;
                group <<= 6;
                continue;
            }
            int value = sextet(c);
            if (value < 0 || pad > 0) return bad();
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        bytes.push_back(static_cast<std::uint8_t>(group >> 16));
        if (pad < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
        if (pad < 1) bytes.push_back(static_cast<std::uint8_t>(group));
    }
    return json::binary(std::move(bytes));
}

struct Parser {
    // Top-level keys holding dates, when the top value is a dictionary.
    std::set<std::string, std::less<>>* topDateKeys = nullptr;

    Result<json> value(xmlNodePtr element, int depth) {
        if (depth > kMaxDepth) return fail(plistError("nesting is too deep"));
        std::string name = nameOf(element);
        if (name == "dict") return dict(element, depth);
        if (name == "array") {
            json out = json::array();
            for (xmlNodePtr child = element->children; child; child = child->next) {
                if (child->type != XML_ELEMENT_NODE) {
                    if (auto ok = checkIgnorable(child, "<array>"); !ok) return fail(ok.error());
                    continue;
                }
                auto item = value(child, depth + 1);
                if (!item) return item;
                out.push_back(std::move(*item));
            }
            return out;
        }
        if (name == "true" || name == "false") {
            for (xmlNodePtr child = element->children; child; child = child->next) {
                if (child->type == XML_ELEMENT_NODE) {
                    return fail(plistError("<" + name + "> must be empty"));
                }
                if (auto ok = checkIgnorable(child, "<" + name + ">"); !ok) {
                    return fail(ok.error());
                }
            }
            return json(name == "true");
        }
        if (name != "string" && name != "integer" && name != "real" && name != "date" &&
            name != "data") {
            return fail(plistError("unknown element <" + name + ">"));
        }
        auto text = leafText(element);
        if (!text) return fail(text.error());
        if (name == "string") return json(std::move(*text));
        if (name == "integer") return parseInteger(*text);
        if (name == "real") return parseReal(*text);
        if (name == "date") return parseDate(*text);
        return parseData(*text);
    }

    Result<json> dict(xmlNodePtr element, int depth) {
        auto* dates = depth == 1 ? topDateKeys : nullptr;
        json out = json::object();
        std::optional<std::string> key;
        for (xmlNodePtr child = element->children; child; child = child->next) {
            if (child->type != XML_ELEMENT_NODE) {
                if (auto ok = checkIgnorable(child, "<dict>"); !ok) return fail(ok.error());
                continue;
            }
            if (!key) {
                if (nameOf(child) != "key") {
                    return fail(
                        plistError("<dict> holds <" + nameOf(child) + "> where a <key> belongs"));
                }
                auto text = leafText(child);
                if (!text) return fail(text.error());
                if (out.contains(*text)) {
                    return fail(plistError("<dict> repeats the key \"" + *text + "\""));
                }
                key = std::move(*text);
                continue;
            }
            if (nameOf(child) == "key") {
                return fail(plistError("<key> \"" + *key + "\" has no value"));
            }
            auto item = value(child, depth + 1);
            if (!item) return item;
            if (dates && nameOf(child) == "date") dates->insert(*key);
            out[*key] = std::move(*item);
            key.reset();
        }
        if (key) return fail(plistError("<key> \"" + *key + "\" has no value"));
        return out;
    }
};

void initLibxml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

Result<json> parse(std::string_view xml, std::set<std::string, std::less<>>* topDateKeys) {
    if (xml.size() > kMaxPlistBytes) return fail(plistError("larger than 8 MiB"));
    initLibxml();
    std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> context(xmlNewParserCtxt(),
                                                                       xmlFreeParserCtxt);
    if (!context) return fail(plistError("out of memory"));
    // No XML_PARSE_NOENT and no DTD loading: entities are never expanded or fetched.
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(
        xmlCtxtReadMemory(context.get(), xml.data(), static_cast<int>(xml.size()), "Info.plist",
                          nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    if (!doc) {
        std::string message = "not well-formed XML";
        if (xmlErrorPtr error = xmlCtxtGetLastError(context.get()); error && error->message) {
            std::string text = error->message;
            while (!text.empty() && isXmlSpace(text.back()))
                text.pop_back();
            message += " (line " + std::to_string(error->line) + ": " + text + ")";
        }
        return fail(plistError(message));
    }
    if (doc->intSubset && doc->intSubset->children) {
        return fail(plistError("declarations in the document type are not allowed"));
    }
    xmlNodePtr root = xmlDocGetRootElement(doc.get());
    if (!root || nameOf(root) != "plist")
        return fail(plistError("the root element is not <plist>"));
    xmlNodePtr top = nullptr;
    for (xmlNodePtr child = root->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) {
            if (auto ok = checkIgnorable(child, "<plist>"); !ok) return fail(ok.error());
            continue;
        }
        if (top) return fail(plistError("<plist> holds more than one value"));
        top = child;
    }
    if (!top) return fail(plistError("<plist> holds no value"));
    Parser parser{topDateKeys};
    return parser.value(top, 1);
}

Result<std::string> readInfoFile(const std::string& path) {
    auto fd = fs::openAt(AT_FDCWD, path, O_RDONLY);
    if (!fd) return fail(fd.error());
    auto st = fs::fstat(fd->get());
    if (!st) return fail(st.error());
    if (!st->isRegular()) return fail(Error::other(path + " is not a regular file"));
    auto bytes = fs::readAll(fd->get(), kMaxPlistBytes);
    if (!bytes) {
        if (bytes.error().code == EFBIG) return fail(Error::other(path + " is larger than 8 MiB"));
        return fail(bytes.error());
    }
    return toString(*bytes);
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct MainState {
    std::mutex mutex;
    std::optional<Result<std::shared_ptr<const Bundle>>> loaded;
    std::shared_ptr<const Bundle> override;
};

MainState& mainState() {
    static MainState* state = new MainState;  // never destroyed: callable during exit
    return *state;
}

}  // namespace

Result<json> Bundle::parsePropertyList(std::string_view xml) {
    return parse(xml, nullptr);
}

Result<Bundle> Bundle::atPath(std::string_view path) {
    std::string absolute(path);
    if (absolute.empty() || absolute.front() != '/') {
        std::error_code ec;
        std::filesystem::path cwd = std::filesystem::current_path(ec);
        if (ec) return fail(Error::fromErrno(ec.value(), "find the current folder"));
        absolute = cwd.string() + "/" + absolute;
    }
    absolute = paths::standardize(absolute);
    if (!isFolder(absolute)) return fail(Error::other("no bundle folder at " + absolute));

    Bundle bundle;
    bundle.bundlePath_ = absolute;
    bool packaged = isFolder(absolute + "/Contents");
    std::string base = packaged ? absolute + "/Contents" : absolute;
    bundle.resourcePath_ = packaged ? base + "/Resources" : base;

    std::string infoPath = base + "/Info.plist";
    struct stat st {};
    if (::stat(infoPath.c_str(), &st) == 0 || errno != ENOENT) {
        auto text = readInfoFile(infoPath);
        if (!text) return fail(text.error());
        auto info = parse(*text, &bundle.dateKeys_);
        if (!info) return fail(Error::other(infoPath + ": " + info.error().message));
        if (!info->is_object()) {
            return fail(Error::other(infoPath + ": the top value is not a dictionary"));
        }
        bundle.info_ = std::move(*info);
    }

    if (auto name = bundle.string("CFBundleExecutable");
        name && name->find('/') == std::string::npos && *name != "." && *name != "..") {
        bundle.executablePath_ = (packaged ? base + "/MacOS/" : base + "/") + *name;
    }
    return bundle;
}

Result<std::shared_ptr<const Bundle>> Bundle::main() {
    MainState& state = mainState();
    std::lock_guard lock(state.mutex);
    if (state.override) return state.override;
    if (!state.loaded) {
        state.loaded = [&]() -> Result<std::shared_ptr<const Bundle>> {
            std::error_code ec;
            std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
            if (ec) return fail(Error::fromErrno(ec.value(), "find the running executable"));
            std::filesystem::path folder = exe.parent_path();
            std::filesystem::path root = folder;
            if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
                root = folder.parent_path().parent_path();
            }
            auto bundle = atPath(root.string());
            if (!bundle) return fail(bundle.error());
            bundle->executablePath_ = exe.string();
            return std::make_shared<const Bundle>(std::move(*bundle));
        }();
    }
    return *state.loaded;
}

void Bundle::setMainOverride(std::optional<Bundle> bundle) {
    MainState& state = mainState();
    std::lock_guard lock(state.mutex);
    state.override = bundle ? std::make_shared<const Bundle>(std::move(*bundle)) : nullptr;
}

std::optional<std::string> Bundle::string(std::string_view key) const {
    auto it = info_.find(key);
    if (it == info_.end() || !it->is_string() || dateKeys_.contains(key)) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace dudodozo::platform
