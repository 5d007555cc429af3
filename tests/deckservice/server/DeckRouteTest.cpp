#include "deckservice/server/DeckRoute.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "deckservice/server/DeckRegistrationResolver.h"
#include "deckservice/server/ServerDeckDocumentAddress.h"
#include "deckservice/server/ServerUnavailableDeckMenu.h"
#include "platform/Json.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using platform::Json;
using testing::TempDir;

TEST(DeckRoute, EncodesASlugAsOneSegment) {
    EXPECT_EQ(DeckRoute::encodedSegment("talk-2_v.1~x"), "talk-2_v.1~x");
    EXPECT_EQ(DeckRoute::encodedSegment("my talk"), "my%20talk");
    EXPECT_EQ(DeckRoute::encodedSegment("caf\xC3\xA9"), "caf%C3%A9");
    EXPECT_EQ(DeckRoute::encodedSegment("a%b?c#d"), "a%25b%3Fc%23d");
    for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                            std::string("a\\b"), std::string("a\tb"), std::string("a\x7F"),
                            std::string("a\xE2\x80\xAE"
                                        "b"),
                            std::string("bad\xFF"), std::string("nul\0x", 5)})
        EXPECT_EQ(DeckRoute::encodedSegment(bad), std::nullopt) << bad;
}

TEST(DeckRoute, BuildsPerDeckAddresses) {
    EXPECT_EQ(DeckRoute::url("http://127.0.0.1:8123", "my talk", "deck.html"),
              "http://127.0.0.1:8123/my%20talk/deck.html");
    EXPECT_EQ(DeckRoute::url("http://127.0.0.1:8123", "talk", "gitstate"),
              "http://127.0.0.1:8123/talk/gitstate");
    for (std::string endpoint : {"", "a/b", "a b", "deck.html?x", "%41"})
        EXPECT_EQ(DeckRoute::url("http://127.0.0.1:8123", "talk", endpoint), std::nullopt)
            << endpoint;
    EXPECT_EQ(DeckRoute::url("http://127.0.0.1:8123", "..", "deck.html"), std::nullopt);
    EXPECT_EQ(DeckRoute::url("not a base", "talk", "deck.html"), std::nullopt);
}

const std::string kDigest(64, 'a');
const std::string kBase = "http://127.0.0.1:8123";

std::optional<platform::Bytes> replyWith(const std::string& slug, const std::string& address,
                                         const std::string& digest = kDigest) {
    Json reply = {{"ok", true},
                  {"deckPathSha256", {{slug, digest}}},
                  {"deckDocumentURLs", {{slug, address}}}};
    return platform::toBytes(reply.dump());
}

TEST(ServerDeckDocumentAddress, AcceptsTheDecksOwnLoopbackOrigin) {
    EXPECT_EQ(ServerDeckDocumentAddress::decode(
                  replyWith("my talk", "http://127.0.0.1:40001/my%20talk/deck.html"), "my talk",
                  kDigest, kBase),
              "http://127.0.0.1:40001/my%20talk/deck.html");
}

TEST(ServerDeckDocumentAddress, RefusesEveryOtherAddress) {
    const char* refused[] = {
        "http://127.0.0.1:8123/talk/deck.html",     // the control port
        "http://localhost:40001/talk/deck.html",    // a host name
        "https://127.0.0.1:40001/talk/deck.html",   // another scheme
        "http://127.0.0.1/talk/deck.html",          // no port
        "http://127.0.0.1:0/talk/deck.html",        // port 0
        "http://127.0.0.1:70000/talk/deck.html",    // beyond 65535
        "http://127.0.0.1:040001/talk/deck.html",   // would not print back the same
        "http://127.0.0.1:40001/talk/deck.html?x",  // a query
        "http://127.0.0.1:40001/talk/deck.html?",   // an empty query
        "http://127.0.0.1:40001/talk/deck.html#top",
        "http://u:p@127.0.0.1:40001/talk/deck.html",
        "http://127.0.0.1:40001/talk/other.html",
        "http://127.0.0.1:40001/other/deck.html",
        "http://127.0.0.1:40001/talk/../talk/deck.html",
    };
    for (const char* address : refused)
        EXPECT_EQ(
            ServerDeckDocumentAddress::decode(replyWith("talk", address), "talk", kDigest, kBase),
            std::nullopt)
            << address;
    const std::string good = "http://127.0.0.1:40001/talk/deck.html";
    // The digest must be this folder's; the control base must itself be a loopback address.
    EXPECT_EQ(ServerDeckDocumentAddress::decode(replyWith("talk", good, std::string(64, 'b')),
                                                "talk", kDigest, kBase),
              std::nullopt);
    EXPECT_EQ(ServerDeckDocumentAddress::decode(replyWith("talk", good), "talk", kDigest,
                                                "http://example.com:8123"),
              std::nullopt);
    EXPECT_EQ(ServerDeckDocumentAddress::decode(std::nullopt, "talk", kDigest, kBase),
              std::nullopt);
    Json mixed = {{"deckPathSha256", {{"talk", kDigest}}},
                  {"deckDocumentURLs", {{"talk", good}, {"other", 3}}}};
    EXPECT_EQ(
        ServerDeckDocumentAddress::decode(platform::toBytes(mixed.dump()), "talk", kDigest, kBase),
        std::nullopt);
}

Json entry(int status, std::string message) {
    return {{"ok", false}, {"error", "x"}, {"status", status}, {"userMessage", std::move(message)}};
}

ServerUnavailableDeckMenu menuOf(const Json& unavailable, std::vector<std::string> available = {}) {
    Json reply = {{"ok", true}, {"unavailableDecks", unavailable}};
    return ServerUnavailableDeckMenu::decode(platform::toBytes(reply.dump()), available);
}

TEST(ServerUnavailableDeckMenu, TurnsTheReportIntoSortedRowsWithRefreshAdvice) {
    const auto& m = ServerUnavailableDeckMenu::messages;
    auto menu =
        menuOf({{"zeta", entry(404, std::string(m[1]))}, {"alpha", entry(409, std::string(m[0]))}});
    ASSERT_EQ(menu.rows.size(), 2u);
    EXPECT_FALSE(menu.needsRefresh);
    EXPECT_EQ(menu.rows[0],
              (ServerUnavailableDeckMenu::Row{
                  "alpha", 409,
                  "This folder contains corvantis private data and cannot be opened as a deck. "
                  "Choose a different deck folder. Then choose Refresh Decks."}));
    EXPECT_EQ(menu.rows[1].slug, "zeta");
    EXPECT_TRUE(menu.rows[1].message.ends_with("in the deck folder, then choose Refresh Decks."));
}

TEST(ServerUnavailableDeckMenu, DiscardsTheWholeReportWhenAnyEntryFailsACheck) {
    const std::string message(ServerUnavailableDeckMenu::messages[2]);
    const Json good = entry(404, message);
    Json many = Json::object();
    for (int i = 0; i < 129; ++i)
        many["d" + std::to_string(i)] = good;
    Json extra = good;
    extra["detail"] = "x";
    Json okTrue = good;
    okTrue["ok"] = true;
    Json missing = good;
    missing.erase("error");
    struct Case {
        const char* name;
        Json report;
        std::vector<std::string> available;
    };
    const Case cases[] = {
        {"129 entries", many, {}},
        {"ok true", {{"good", good}, {"bad", okTrue}}, {}},
        {"extra member", {{"good", good}, {"bad", extra}}, {}},
        {"missing member", {{"bad", missing}}, {}},
        {"status 399", {{"bad", entry(399, message)}}, {}},
        {"status 600", {{"bad", entry(600, message)}}, {}},
        {"unknown message", {{"bad", entry(404, "Something else, then reload.")}}, {}},
        {"served and unavailable", {{"talk", good}}, {"talk"}},
        {"slug with <", {{"<b>", good}}, {}},
        {"slug with a bidi override",
         {{"a\xE2\x81\xA6"
           "b",
           good}},
         {}},
        {"slug with a slash", {{"a/b", good}}, {}},
        {"slug over 255 bytes", {{std::string(256, 'a'), good}}, {}},
        {"not an object", Json::array(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(menuOf(c.report, c.available), ServerUnavailableDeckMenu::invalid);
    }
    EXPECT_EQ(menuOf(Json::object()), ServerUnavailableDeckMenu::empty);
    EXPECT_EQ(ServerUnavailableDeckMenu::decode(platform::toBytes("{\"ok\":true}"), {}),
              ServerUnavailableDeckMenu::empty);
    EXPECT_EQ(ServerUnavailableDeckMenu::decode(std::nullopt, {}),
              ServerUnavailableDeckMenu::invalid);
    EXPECT_EQ(ServerUnavailableDeckMenu::decode(platform::toBytes("[]"), {}),
              ServerUnavailableDeckMenu::invalid);
    std::string large = "{\"pad\":\"" + std::string(1024 * 1024, 'x') + "\"}";
    EXPECT_EQ(ServerUnavailableDeckMenu::decode(platform::toBytes(large), {}),
              ServerUnavailableDeckMenu::invalid);
}

TEST(DeckRegistrationResolver, FindsTheFolderUnderAnySpellingOrChoosesAFreeSlug) {
    TempDir dir;
    std::filesystem::create_directories(dir / "decks/talk");
    std::filesystem::create_directories(dir / "decks/other");
    std::filesystem::create_directory_symlink(dir / "decks", dir / "link");
    const DeckRegistrationResolver::Registry registry = {
        {"b", (dir / "decks/other").string()},
        {"b-2", (dir / "decks/elsewhere").string()},
        {"empty", ""},
        {"talk-old", (dir / "link/talk").string()},
    };
    EXPECT_EQ(DeckRegistrationResolver::resolve("talk", (dir / "decks/./talk").string(), registry),
              (DeckRegistrationResolution{"talk-old", false}));
    EXPECT_EQ(DeckRegistrationResolver::resolve("b", (dir / "decks/new").string(), registry),
              (DeckRegistrationResolution{"b-3", true}));
    EXPECT_EQ(DeckRegistrationResolver::resolve("", (dir / "decks/new").string(), registry),
              (DeckRegistrationResolution{"deck", true}));
    EXPECT_EQ(DeckRegistrationResolver::registeredSlug("", registry), std::nullopt);
}

}  // namespace
}  // namespace dudodozo
