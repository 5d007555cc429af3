// The retirement of an incompatible deck server: the owned child is stopped; an orphaned server
// of another build proves that it holds the local master token, this application proves the same
// in return, and the server agrees to go. The token itself never travels, only MACs made with it.
#include <algorithm>
#include <cctype>

#include "deckservice/server/Server.h"
#include "deckservice/server/ServerInternal.h"
#include "platform/Crypto.h"
#include "platform/Dispatch.h"
#include "platform/GlobalQueue.h"
#include "platform/Json.h"

namespace dudodozo {
namespace {

using namespace server_internal;
using platform::Json;
using Result = Server::StaleRetirementResult;

constexpr auto kExchangeTimeout = std::chrono::seconds(10);

std::string freshChallenge() {
    std::string challenge;
    for (int i = 0; i < 2; ++i) {
        auto uuid = platform::randomUUID();
        if (!uuid) return {};
        challenge += *uuid;
    }
    challenge.erase(std::remove(challenge.begin(), challenge.end(), '-'), challenge.end());
    std::transform(challenge.begin(), challenge.end(), challenge.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return challenge;
}

// A reply counts only when it came, from the very address asked (no redirect), with `status`.
std::optional<Json> jsonReply(const platform::http::Request& request, long status) {
    std::optional<platform::http::Response> response;
    auto data = fetch(request, &response);
    if (!data || response->url != request.url || response->status != status) return std::nullopt;
    auto parsed = platform::parseJson(*data);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return *parsed;
}

bool isSameIncompatibility(const ServerProbeResult& result, const ServerIdentityRefusal& refusal) {
    return result.kind == ServerProbeResult::Kind::refused &&
           result.refusal->kind == ServerIdentityRefusal::Kind::incompatible &&
           result.refusal->expected == refusal.expected &&
           result.refusal->running == refusal.running;
}

std::optional<platform::Bytes> optionalBytes(const Json& value) {
    return platform::toBytes(value.dump());
}

platform::Sha256Digest macOf(const std::string& token, const platform::Bytes& message) {
    return platform::hmacSha256(platform::asBytes(token), message);
}

// Steps 1 to 9 of the exchange, off the main thread: the POST to send, or the refusal code.
std::expected<platform::http::Request, std::string> prepareRetirement(
    const ServerSettings& settings, const std::string& base, const std::string& kitRoot,
    const ServerIdentityRefusal& refusal, const std::string& challenge, const std::string& token) {
    auto selected = ServerIdentityHandshake::selectedIdentity(kitRoot, settings.compiled);
    if (!selected || *selected != refusal.expected)
        return std::unexpected("selected-identity-changed");

    const std::string pingURL = base + "/ping";
    auto ping = jsonReply({.url = pingURL, .timeout = kExchangeTimeout}, 200);
    std::optional<std::string> instance;
    if (ping && ping->contains("connectionRetirement")) {
        const Json& offer = ping->at("connectionRetirement");
        auto text = platform::stringMember(offer, "instance");
        if (platform::int64Member(offer, "protocol") == 1 && text &&
            ServerIdentityHandshake::isValidDigest(*text))
            instance = text;
    }
    if (!ping || !instance ||
        !isSameIncompatibility(ServerIdentityHandshake::classify(optionalBytes(*ping), *selected),
                               refusal))
        return std::unexpected("fresh-peer-or-protocol-unavailable");

    auto proofReply =
        jsonReply({.url = base + "/connection/retirement-proof?challenge=" + challenge,
                   .timeout = kExchangeTimeout},
                  200);
    std::optional<std::string> proof;
    std::optional<platform::Bytes> authentication;
    if (proofReply && platform::int64Member(*proofReply, "protocol") == 1 &&
        platform::stringMember(*proofReply, "instance") == *instance &&
        platform::stringMember(*proofReply, "challenge") == challenge &&
        platform::stringMember(*proofReply, "mode") == "orphan") {
        proof = platform::stringMember(*proofReply, "proof");
        if (proof && !ServerIdentityHandshake::isValidDigest(*proof)) proof.reset();
        if (auto text = platform::stringMember(*proofReply, "authentication"))
            authentication = Server::retirementMACBytes(*text);
    }
    if (!proof || !authentication) return std::unexpected("peer-proof-or-orphan-unavailable");

    Json copy = *proofReply;
    copy["ok"] = true;
    copy["decks"] = Json::array();
    copy["deckPathSha256"] = Json::object();
    if (!isSameIncompatibility(ServerIdentityHandshake::classify(optionalBytes(copy), *selected),
                               refusal))
        return std::unexpected("proof-identity-changed");

    const auto proofMessage =
        Server::retirementMessage("proof", challenge, *proof, *instance, "orphan", refusal.running);
    const auto expectedMAC = macOf(token, proofMessage);
    if (!platform::constantTimeEquals(expectedMAC, *authentication))
        return std::unexpected("peer-authentication-failed");

    const auto retireMessage = Server::retirementMessage("retire", challenge, *proof, *instance,
                                                         "orphan", refusal.running);
    Json body = {{"instance", *instance},
                 {"challenge", challenge},
                 {"proof", *proof},
                 {"authorization", platform::hexEncode(macOf(token, retireMessage))}};
    return platform::http::Request{
        .method = platform::http::Request::Method::post,
        .url = base + "/connection/retire",
        .headers = {{"X-Deck-Client", "dudodozo-reconnect"}, {"Content-Type", "application/json"}},
        .body = platform::toBytes(body.dump()),
        .timeout = kExchangeTimeout,
    };
}

// Step 11: what the server said to the POST.
Result retirementAnswer(const platform::http::Request& post, const std::string& instance) {
    std::optional<platform::http::Response> response;
    auto data = fetch(post, &response);
    if (!data) return Result::uncertain();
    if (response->url == post.url && response->status == 202) {
        auto reply = platform::parseJson(*data);
        if (reply && reply->is_object() && platform::boolMember(*reply, "ok") == true &&
            platform::stringMember(*reply, "state") == "requested" &&
            platform::stringMember(*reply, "instance") == instance)
            return Result::requested();
    }
    return Result::refused("retirement-refused");
}

}  // namespace

platform::Bytes Server::retirementMessage(const std::string& kind, const std::string& challenge,
                                          const std::string& proof, const std::string& instance,
                                          const std::string& mode,
                                          const ServerProcessIdentity& identity) {
    std::string text = "dudodozo.connection-retirement.v1\n" + kind + "\n" + challenge + "\n" +
                       proof + "\n" + instance + "\n" + mode + "\n";
    for (const std::string& field :
         {std::to_string(identity.protocolVersion), std::to_string(identity.protocolMin),
          std::to_string(identity.protocolMax), identity.serverSHA256, identity.runtimeVersion,
          std::to_string(identity.releaseSequence), identity.releaseID, identity.payloadSHA256,
          identity.releaseManifestSHA256})
        text += std::to_string(field.size()) + ":" + field;
    return platform::toBytes(text);
}

std::optional<platform::Bytes> Server::retirementMACBytes(const std::string& text) {
    if (!ServerIdentityHandshake::isValidDigest(text)) return std::nullopt;
    auto bytes = platform::hexDecode(text);
    if (!bytes) return std::nullopt;
    return *bytes;
}

void Server::retireOwnedChild(std::function<void(const StaleRetirementResult&)> done) {
    (void)stopOwnedChild(30, [done = std::move(done)](OwnedStopResult result) {
        if (result == OwnedStopResult::stopped || result == OwnedStopResult::noOwnedChild)
            done(Result::requested());
        else
            done(Result::refused("owned-stop-not-confirmed"));
    });
}

void Server::retireIncompatible(const ServerIdentityRefusal& refusal, const std::string& kitRoot,
                                std::function<bool()> isCurrent,
                                std::function<void(const StaleRetirementResult&)> done) {
    requireMainThread("retireIncompatible");
    auto answer = [done](Result result) {
        platform::MainQueue::shared().post([done, result = std::move(result)] { done(result); });
    };
    if (!isCurrent() || refusal.kind != ServerIdentityRefusal::Kind::incompatible)
        return answer(Result::refused("stale-or-not-incompatible"));
    if (child_) return retireOwnedChild(std::move(done));

    const std::string challenge = freshChallenge();
    const std::string token = serverToken();
    if (token.empty() || challenge.size() != 64)
        return answer(Result::refused("local-master-unavailable"));

    platform::GlobalQueue::async([settings = settings_, base = base_, kitRoot, refusal, challenge,
                                  token, isCurrent = std::move(isCurrent), answer] {
        auto post = prepareRetirement(settings, base, kitRoot, refusal, challenge, token);
        if (!post) return answer(Result::refused(post.error()));
        auto instance = platform::parseJson(post->body).value().at("instance").get<std::string>();
        // The last chance for the caller to give up before anything changes on the server's side.
        platform::MainQueue::shared().post([isCurrent, answer, post = std::move(*post), instance] {
            if (!isCurrent()) return answer(Result::refused("startup-owner-revoked"));
            platform::GlobalQueue::async(
                [answer, post, instance] { answer(retirementAnswer(post, instance)); });
        });
    });
}

}  // namespace dudodozo
