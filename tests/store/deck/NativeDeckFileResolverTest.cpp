#include "store/deck/NativeDeckFileResolver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Crypto.h"
#include "platform/FsInspect.h"
#include "store/deck/FileURL.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using Kind = NativeDeckFileFailure::Kind;
using testing::TempDir;
using testing::writeText;

std::string digestOf(const std::string& text) {
    return platform::sha256Hex(text);
}

struct Fixture {
    TempDir dir{"resolver"};
    std::string root = *platform::fs::realPath(dir.str());
    Fixture() { writeText(dir / "deck-a.html", "<section class=\"slide\" data-id=\"s1\">"); }

    DeckContext context() const {
        DeckContext c;
        c.epoch = 3;
        c.slug = "talk";
        c.registeredPath = root;
        c.canonicalRoot = root;
        c.canonicalPathSHA256 = digestOf(root);
        c.kitRoot = "/kit";
        c.release = {4, "r4", std::string(64, 'a'), std::string(64, 'b'), "1.0"};
        return c;
    }
};

TEST(NativeDeckFileResolver, BindsTheContextToItsSelectedSource) {
    Fixture f;
    auto binding = NativeDeckFileResolver::resolve(f.context());
    ASSERT_TRUE(binding) << binding.error().description();
    EXPECT_EQ(binding->context, NativeDeckTransportContext(f.context()));
    EXPECT_EQ(binding->canonicalRoot, f.root);
    EXPECT_EQ(binding->name, "deck-a.html");
    EXPECT_EQ(binding->fileURL, fileurl::fromPath(f.root + "/deck-a.html"));
    EXPECT_EQ(binding->sourceClaim.relativePath, "deck-a.html");
    EXPECT_EQ(binding->sourceClaim.device, binding->device);
    EXPECT_EQ(platform::toString(binding->data), "<section class=\"slide\" data-id=\"s1\">");
}

TEST(NativeDeckFileResolver, RefusesMalformedContextsBeforeTouchingTheFolder) {
    Fixture f;
    struct Case {
        std::string name;
        std::function<void(DeckContext&)> change;
        std::string description;
    };
    const std::string malformed = "the immutable DeckContext identity is malformed";
    const Case cases[] = {
        {"epoch 0", [](DeckContext& c) { c.epoch = 0; }, malformed},
        {"upper-case digest",
         [](DeckContext& c) {
             for (char& ch : c.canonicalPathSHA256)
                 ch = static_cast<char>(std::toupper(ch));
         },
         malformed},
        {"empty runtime version", [](DeckContext& c) { c.release.runtimeVersion = ""; }, malformed},
        {"negative release sequence", [](DeckContext& c) { c.release.releaseSequence = -1; },
         malformed},
        {"root reached through a link",
         [&](DeckContext& c) {
             stdfs::create_directory_symlink(f.root, f.dir / "alias");
             c.canonicalRoot = (f.dir / "alias").string();
             c.canonicalPathSHA256 = digestOf(c.canonicalRoot);
         },
         "the DeckContext root must already be one canonical real path"},
        {"digest of another path", [](DeckContext& c) { c.canonicalPathSHA256 = digestOf("/x"); },
         "the DeckContext root does not match its canonical path digest"},
    };
    for (const Case& c : cases) {
        DeckContext context = f.context();
        c.change(context);
        auto refused = NativeDeckFileResolver::resolve(context);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().code(), "native-deck-root-invalid") << c.name;
        EXPECT_EQ(refused.error().description(), c.description) << c.name;
    }
}

TEST(NativeDeckFileResolver, TranslatesCaptureRefusals) {
    {
        Fixture f;
        writeText(f.dir / "target.html", "t");
        stdfs::create_symlink(f.dir / "target.html", f.dir / "deck.html");
        auto refused = NativeDeckFileResolver::resolve(f.context());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, Kind::unsafeSelectedDeckFile);
        EXPECT_EQ(refused.error().code(), "native-deck-file-unsafe");
        EXPECT_EQ(
            refused.error().selectedSourceRefusalEntry(),
            (DeckSourceRefusalEntry{"deck.html", DeckSourceRefusalEntry::Cause::wrongKind(true)}));
    }
    {
        Fixture f;
        stdfs::remove(f.dir / "deck-a.html");
        auto refused = NativeDeckFileResolver::resolve(f.context());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), "native-deck-file-missing");
        EXPECT_FALSE(refused.error().selectedSourceRefusalEntry());
    }
    EXPECT_EQ(NativeDeckFileFailure::from(
                  DeckSourceSnapshotFailure::of(DeckSourceSnapshotFailure::Kind::sourceChanged))
                  .code(),
              "native-deck-file-changed");
    EXPECT_EQ(NativeDeckFileFailure::from(
                  DeckSourceSnapshotFailure::of(DeckSourceSnapshotFailure::Kind::rootChanged))
                  .description(),
              "the immutable DeckContext root changed while its deck file was resolved");
}

TEST(NativeDeckFileResolver, AcceptsOnlyThePlainAddressOfTheBoundFile) {
    Fixture f;
    const DeckContext context = f.context();
    auto binding = NativeDeckFileResolver::resolve(context);
    ASSERT_TRUE(binding);
    const std::string exact = binding->fileURL;
    EXPECT_TRUE(binding->accepts(context, exact));
    EXPECT_TRUE(binding->accepts(context, "file://localhost" + f.root + "/deck-a.html"));
    for (const std::string& other :
         {exact + "?v=2", exact + "#slide-3", fileurl::fromPath(f.root + "/deck-b.html"),
          "https://localhost" + f.root + "/deck-a.html"}) {
        EXPECT_FALSE(binding->accepts(context, other)) << other;
        auto refused = NativeDeckFileResolver::authorize(context, other);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), "native-deck-file-claim-mismatch");
    }
    DeckContext later = context;
    later.epoch = 4;
    EXPECT_FALSE(binding->accepts(later, exact));
    EXPECT_TRUE(NativeDeckFileResolver::authorize(context, exact));
}

TEST(NativeDeckFileResolver, SourceAuthoritySurvivesEditsButNotAnotherSourceFile) {
    Fixture f;
    auto before = NativeDeckFileResolver::resolve(f.context());
    ASSERT_TRUE(before);
    writeText(f.dir / "deck-a.html", "edited, and longer than before");
    auto edited = NativeDeckFileResolver::resolve(f.context());
    ASSERT_TRUE(edited);
    EXPECT_NE(edited->sourceClaim, before->sourceClaim);
    EXPECT_TRUE(edited->hasSameSourceAuthority(*before));

    writeText(f.dir / "deck.html", "a new main source");
    auto switched = NativeDeckFileResolver::resolve(f.context());
    ASSERT_TRUE(switched);
    EXPECT_EQ(switched->name, "deck.html");
    EXPECT_FALSE(switched->hasSameSourceAuthority(*before));
}

}  // namespace
}  // namespace dudodozo
