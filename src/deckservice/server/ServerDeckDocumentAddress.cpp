#include "deckservice/server/ServerDeckDocumentAddress.h"

#include <cstdint>

#include "deckservice/server/DeckRoute.h"
#include "platform/Json.h"

namespace dudodozo::ServerDeckDocumentAddress {
namespace {

// The parts of an "http://host:port/path" address, read strictly: anything a component parser
// would put into user, password, query or fragment is kept so that the caller can refuse it.
struct Components {
    std::string scheme;
    std::string host;
    std::optional<std::uint32_t> port;
    std::string path;
    bool hasUserInfo = false;
    bool hasQuery = false;
    bool hasFragment = false;
};

std::optional<Components> parse(const std::string& text) {
    const auto separator = text.find("://");
    if (separator == std::string::npos) return std::nullopt;
    Components parts;
    parts.scheme = text.substr(0, separator);
    std::string rest = text.substr(separator + 3);
    if (auto hash = rest.find('#'); hash != std::string::npos) {
        parts.hasFragment = true;
        rest.resize(hash);
    }
    if (auto question = rest.find('?'); question != std::string::npos) {
        parts.hasQuery = true;
        rest.resize(question);
    }
    const auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    parts.path = slash == std::string::npos ? "" : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        parts.hasUserInfo = true;
        authority = authority.substr(at + 1);
    }
    const auto colon = authority.rfind(':');
    parts.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
        const std::string digits = authority.substr(colon + 1);
        if (digits.empty() || digits.size() > 5) return std::nullopt;
        std::uint32_t port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
        }
        parts.port = port;
    }
    for (unsigned char c : parts.path)
        if (c <= 0x20 || c >= 0x7F) return std::nullopt;
    return parts;
}

bool isLoopbackHTTP(const Components& parts) {
    return parts.scheme == "http" && parts.host == "127.0.0.1" && parts.port.has_value();
}

std::optional<std::string> textMember(const platform::Json& reply, const char* object,
                                      const std::string& key) {
    if (!reply.contains(object) || !reply.at(object).is_object()) return std::nullopt;
    for (const auto& [name, value] : reply.at(object).items())
        if (!value.is_string()) return std::nullopt;
    return platform::stringMember(reply.at(object), key);
}

}  // namespace

std::optional<std::string> decode(const std::optional<platform::Bytes>& data,
                                  const std::string& slug, const std::string& pathSHA256,
                                  const std::string& controlBase) {
    if (!data) return std::nullopt;
    auto reply = platform::parseJson(*data);
    if (!reply || !reply->is_object()) return std::nullopt;
    auto digest = textMember(*reply, "deckPathSha256", slug);
    if (!digest || *digest != pathSHA256) return std::nullopt;
    auto address = textMember(*reply, "deckDocumentURLs", slug);
    if (!address) return std::nullopt;
    auto segment = DeckRoute::encodedSegment(slug);
    if (!segment) return std::nullopt;

    auto control = parse(controlBase);
    if (!control || !isLoopbackHTTP(*control)) return std::nullopt;
    auto document = parse(*address);
    if (!document || !isLoopbackHTTP(*document) || *document->port < 1 || *document->port > 65535 ||
        document->port == control->port || document->hasUserInfo || document->hasQuery ||
        document->hasFragment)
        return std::nullopt;
    if (document->path != "/" + *segment + "/deck.html") return std::nullopt;
    // The address must print back exactly as sent: no leading zeros in the port, no spelling a
    // parser would normalise away.
    const std::string printed =
        "http://127.0.0.1:" + std::to_string(*document->port) + document->path;
    if (printed != *address) return std::nullopt;
    return printed;
}

}  // namespace dudodozo::ServerDeckDocumentAddress
