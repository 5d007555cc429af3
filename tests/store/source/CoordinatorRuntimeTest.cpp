#include "store/source/CoordinatorRuntime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/Crypto.h"
#include "platform/Json.h"
#include "store/DeckRuntimeFixture.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

using CoordinatorCore::RawFileState;
using platform::Json;
using testing::deckRuntimeText;
using testing::TempDir;
using testing::writeText;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(RawFileState, ReadsExactlyAndNamesWhatIsNotARegularFile) {
    TempDir dir;
    writeText(dir / "a.txt", "hello");
    writeText(dir / "empty", "");
    std::filesystem::create_symlink(dir / "a.txt", dir / "link");
    std::filesystem::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(CoordinatorCore::rawFileState((dir / "a.txt").string()),
              RawFileState::regular(platform::toBytes("hello")));
    EXPECT_EQ(CoordinatorCore::rawFileState((dir / "empty").string()), RawFileState::regular({}));
    EXPECT_EQ(CoordinatorCore::rawFileState((dir / "missing").string()), RawFileState::missing());
    EXPECT_EQ(CoordinatorCore::rawFileState((dir / "link").string()),
              RawFileState::nonregular("120000"));
    EXPECT_EQ(CoordinatorCore::rawFileState((dir / "folder").string()),
              RawFileState::nonregular("40000"));
    EXPECT_EQ(CoordinatorCore::rawFileState((dir / "fifo").string()),
              RawFileState::nonregular("10000"));
    const auto under = CoordinatorCore::rawFileState((dir / "a.txt/x").string());
    EXPECT_EQ(under.kind, RawFileState::Kind::uncertain);
    EXPECT_EQ(under.text, "cannot inspect " + (dir / "a.txt/x").string() + ": Not a directory");
}

TEST(LoadRawContext, RefusesWhatIsNotAUsablePureBlock) {
    const std::string ok =
        "/* DUDODOZO-PURE-BEGIN */ var Dudodozo = {a: 1}; /* DUDODOZO-PURE-END */";
    struct Case {
        std::string runtime;
        std::string failure;
    } cases[] = {
        {"\xff\xfe", "cannot read rt.js: runtime is not UTF-8"},
        {"var Dudodozo = {};", "pure block missing"},
        {"/* DUDODOZO-PURE-BEGIN */ var Dudodozo = {};", "pure block missing"},
        {"/* DUDODOZO-PURE-END */ /* DUDODOZO-PURE-BEGIN */ var Dudodozo = {};",
         "pure block missing"},
        {"/* DUDODOZO-PURE-BEGIN */ throw new Error('boom'); /* DUDODOZO-PURE-END */",
         "runtime eval: Error: boom"},
    };
    for (const auto& c : cases) {
        auto loaded = CoordinatorCore::loadRawContext(platform::asBytes(c.runtime), "rt.js");
        ASSERT_FALSE(loaded) << c.runtime;
        EXPECT_EQ(loaded.error(), c.failure);
    }
    auto loaded = CoordinatorCore::loadRawContext(platform::asBytes(ok), "rt.js");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->source, ok);
    EXPECT_EQ(loaded->path, "rt.js");
}

TEST(LoadRawContext, EvaluatesOnlyTheFirstBlockAndNothingOutsideIt) {
    const std::string runtime =
        "throw new Error('page code');\n"
        "/* DUDODOZO-PURE-BEGIN */ var Dudodozo = {n: 1};\n"
        "/* DUDODOZO-PURE-BEGIN */ Dudodozo.n = 2;\n"
        "/* DUDODOZO-PURE-END */ throw new Error('after');";
    auto loaded = CoordinatorCore::loadRawContext(platform::asBytes(runtime), "rt.js");
    ASSERT_TRUE(loaded) << loaded.error();
    auto n = loaded->context->evaluate("Dudodozo.n");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n->toString(), "2");
    auto host = loaded->context->evaluate("typeof Dudodozo.__hostSHA1Hex");
    EXPECT_EQ(*host->toString(), "function");
}

TEST(ValidateABI, TheToolkitRuntimeMatchesAndAltersAreNamed) {
    struct Case {
        std::string from, to, failure;
    } cases[] = {
        {"buildPresented: 2}, slide", "buildPresented: 2, extra: 1}, slide",
         "ABI mismatch manifest:function-set"},
        {"function notesJS(code, lang, parsed, ids) {",
         "function notesJS(code, lang, parsed, ids, only) {", "ABI mismatch function:notesJS"},
        {"Dudodozo.coordinatorABI = {version: 1,", "Dudodozo.coordinatorABI = {version: '1',",
         "ABI mismatch manifest"},
        {"parseNotes: 2, notesJS: 4", "parseNotes: 3, notesJS: 4",
         "ABI mismatch manifest:parseNotes"},
    };
    for (const auto& c : cases) {
        const std::string runtime = replaced(deckRuntimeText(), c.from, c.to);
        auto context = CoordinatorCore::loadContext(platform::asBytes(runtime), "deck-runtime.js");
        ASSERT_FALSE(context) << c.to;
        EXPECT_EQ(context.error(), c.failure);
    }
    auto runtime = CoordinatorCore::loadRawContext(platform::asBytes(deckRuntimeText()), "rt");
    ASSERT_TRUE(runtime) << runtime.error();
    EXPECT_EQ(CoordinatorCore::validateABI(*runtime->context, "coordinatorABI", 1,
                                           CoordinatorCore::requiredABI()),
              std::nullopt);
    EXPECT_EQ(CoordinatorCore::validateABI(*runtime->context, "exportABI", 1,
                                           CoordinatorCore::requiredExportABI()),
              std::nullopt);
    EXPECT_EQ(CoordinatorCore::validateABI(*runtime->context, "noSuchABI", 1,
                                           CoordinatorCore::requiredExportABI()),
              "ABI mismatch manifest");
}

// The runtime finds a deck's slides whatever characters the text around them holds, at offsets
// in UTF-16 units; a script element before the slides is where the engine's regular expression
// compiler went wrong.
TEST(SectionIndex, FindsSlidesWhateverTheCharactersAroundThem) {
    struct Case {
        const char* name;
        std::string text;
        int utf16Length;
    };
    const Case cases[] = {
        {"ASCII", "Talk", 4},
        {"Latin-1", "Caf\u00e9", 4},
        {"em dash", "A \u2014 B", 5},
        {"CJK", "\u65e5\u672c\u8a9e", 3},
        {"astral pair", "\U0001F600", 2},
        {"embedded NUL", std::string("a\0b", 3), 3},
    };
    auto context = testing::loadDeckRuntime();
    ASSERT_TRUE(context);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = "<title>" + c.text + "</title><script src=\"x.js\"></script>\n";
        const std::string slide =
            "<section class=\"slide\" data-id=\"a\"><p>" + c.text + "</p></section>";
        const std::string deck = head + slide + "\n<p>" + c.text + "</p>";
        auto index = context->callJSON("Dudodozo.sectionIndex", {deck});
        ASSERT_TRUE(index) << index.error().message;
        const int start =
            static_cast<int>(head.size()) - static_cast<int>(c.text.size()) + c.utf16Length;
        const int end = start + static_cast<int>(slide.size()) - static_cast<int>(c.text.size()) +
                        c.utf16Length;
        const Json section = {{"id", "a"}, {"html", slide}, {"start", start}, {"end", end}};
        EXPECT_EQ(*index, Json({{"sections", Json::array({section})}}));
    }
}

TEST(HostSHA1, HashesUTF8BytesAndAgreesWithTheRuntimesOwnDigest) {
    auto context = testing::loadDeckRuntime();
    ASSERT_TRUE(context);
    for (const std::string text : {"", "abc", "Caf\u00e9 \U0001F600 e\u0301", "\u4e2d\r\n"}) {
        const std::string expected = platform::hexEncode(platform::Sha1::digest(text));
        ASSERT_TRUE(context->setGlobal("__T__", platform::Json(text)));
        EXPECT_EQ(*context->evaluate("Dudodozo.__hostSHA1Hex(__T__)")->toString(), expected);
        // Pages have no host function: the runtime's own SHA-1 must give the same tokens.
        auto own = context->evaluate(
            "(function(){var h=Dudodozo.__hostSHA1Hex;delete Dudodozo.__hostSHA1Hex;"
            "try{return Dudodozo.tokenOf(__T__);}finally{Dudodozo.__hostSHA1Hex=h;}})()");
        ASSERT_TRUE(own);
        EXPECT_EQ(*own->toString(), expected.substr(0, 16)) << text;
    }
}

TEST(LoadContextForDeck, FindsTheRuntimeAndReportsWhyItCannot) {
    TempDir deck, kit;
    auto missing = CoordinatorCore::loadContext(deck.str(), kit.str());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "cannot read " + kit.str() + "/template/deck-runtime.js: missing");

    std::filesystem::create_directory(kit / "template");
    writeText(kit / "template/deck-runtime.js", deckRuntimeText());
    EXPECT_TRUE(CoordinatorCore::loadContext(deck.str(), kit.str()));
    EXPECT_TRUE(CoordinatorCore::loadExportContext(deck.str(), kit.str()));
    EXPECT_EQ(CoordinatorCore::selectedRawRuntime(deck.str(), kit.str()).path,
              kit.str() + "/template/deck-runtime.js");

    std::filesystem::create_directory(deck / "deck-runtime.js");
    auto folder = CoordinatorCore::loadContext(deck.str(), kit.str());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(),
              "cannot read " + deck.str() + "/deck-runtime.js: runtime is not a regular file");

    std::filesystem::remove(deck / "deck-runtime.js");
    writeText(deck / "deck-runtime.js",
              replaced(deckRuntimeText(), "Dudodozo.buildPresented = function (deck, hidden)",
                       "Dudodozo.buildPresented = function (deck)"));
    auto exportContext = CoordinatorCore::loadExportContext(deck.str(), kit.str());
    ASSERT_FALSE(exportContext);
    EXPECT_EQ(exportContext.error(), "export dependency buildPresented/2 is unavailable");
}

TEST(PureRuntimeContext, ReusesACleanContextOnlyOnAThreadWithACache) {
    TempDir deck;
    writeText(deck / "deck-runtime.js", deckRuntimeText());
    auto first = CoordinatorCore::pureRuntimeContext(deck.str(), deck.str());
    auto second = CoordinatorCore::pureRuntimeContext(deck.str(), deck.str());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->get(), second->get());

    CoordinatorCore::ThreadRuntimeContextCache cache;
    auto a = CoordinatorCore::pureRuntimeContext(deck.str(), deck.str());
    ASSERT_TRUE(a);
    ASSERT_TRUE((*a)->setGlobal("__DERIVE_FILES__", platform::Json("left over")));
    ASSERT_FALSE((*a)->evaluate("throw new Error('pending')"));
    auto b = CoordinatorCore::pureRuntimeContext(deck.str(), deck.str());
    ASSERT_TRUE(b);
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ(*(*b)->evaluate("typeof __DERIVE_FILES__")->toString(), "undefined");
    EXPECT_EQ(*(*b)->evaluate("typeof Dudodozo.__hostSHA1Hex")->toString(), "function");
    EXPECT_FALSE((*b)->lastException());

    writeText(deck / "deck-runtime.js", deckRuntimeText() + "\n// another release\n");
    auto c = CoordinatorCore::pureRuntimeContext(deck.str(), deck.str());
    ASSERT_TRUE(c);
    EXPECT_NE(b->get(), c->get());
    EXPECT_EQ(cache.size(), 2u);
}

TEST(SafeRelativePath, AcceptsOnlyPlainDeckRelativePaths) {
    for (const char* path : {"assets/x.png", "notes/en.md", "a", "a b/c"}) {
        EXPECT_TRUE(CoordinatorCore::safeRelativePath(path)) << path;
    }
    for (const char* path : {"", "/a", "a//b", "a/", "./a", "a\\..\\b", "..", "a/./b"}) {
        EXPECT_FALSE(CoordinatorCore::safeRelativePath(path)) << path;
    }
    EXPECT_FALSE(CoordinatorCore::safeRelativePath(std::string("a\0b", 3)));
}

TEST(ReadSourceSidecar, ReadsTextAndRefusesWhatItCannotTrust) {
    using Kind = CoordinatorCore::SourceSidecarReadFailure::Kind;
    TempDir deck;
    writeText(deck / "review.md", "# Review\n");
    writeText(deck / "latin1.md", "caf\xe9");
    std::filesystem::create_symlink(deck / "review.md", deck / "link.md");

    EXPECT_EQ(CoordinatorCore::readSourceSidecar(deck.str(), "review.md"), "# Review\n");
    EXPECT_EQ(CoordinatorCore::readSourceSidecar(deck.str(), "absent.md"), std::nullopt);
    struct Case {
        std::string name;
        Kind kind;
    } cases[] = {{"../x", Kind::unreadable},
                 {"", Kind::unreadable},
                 {"link.md", Kind::unreadable},
                 {"latin1.md", Kind::encoding}};
    for (const auto& c : cases) {
        auto read = CoordinatorCore::readSourceSidecar(deck.str(), c.name);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().kind, c.kind) << c.name;
    }
    EXPECT_EQ((CoordinatorCore::SourceSidecarReadFailure{Kind::encoding, "notes.md"}.message()),
              "corvantis couldn't read \u201cnotes.md\u201d. Re-save that file as UTF-8, then try "
              "saving again.");
}

}  // namespace
}  // namespace dudodozo
