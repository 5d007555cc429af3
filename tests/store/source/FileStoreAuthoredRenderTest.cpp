#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/Base64.h"
#include "platform/Crypto.h"
#include "platform/Graphics.h"
#include "store/DeckRuntimeFixture.h"
#include "store/FileStore.h"
#include "support/RasterFixtures.h"

namespace dudodozo {
namespace {

namespace Render = FileStore;
using Limits = Render::AuthoredRenderGraphLimits;
using SnapshotKind = Render::AuthoredRenderFileSnapshot::Kind;
using testing::TempDir;
namespace stdfs = std::filesystem;

std::string sha(const std::string& text) {
    return platform::sha256Hex(text);
}

platform::Bytes png(std::uint32_t w, std::uint32_t h, std::uint8_t shade = 90) {
    return *platform::graphics::encodePng({w, h, platform::Bytes(std::size_t{w} * h * 4, shade)});
}

struct Deck {
    TempDir dir;
    std::string path = (dir / "deck").string();
    std::uint64_t device = 0, inode = 0;
    Deck() {
        stdfs::create_directories(path);
        write("deck-runtime.js", testing::deckRuntimeText());
        struct stat st {};
        ::stat(path.c_str(), &st);
        device = st.st_dev;
        inode = st.st_ino;
    }
    void write(const std::string& rel, const std::string& text) {
        stdfs::create_directories((stdfs::path(path) / rel).parent_path());
        testing::writeText(stdfs::path(path) / rel, text);
    }
    void write(const std::string& rel, const platform::Bytes& bytes) {
        write(rel, platform::toString(bytes));
    }
    Render::RenderResult<Render::AuthoredRenderResourceGraph> graph(
        const std::string& source = "deck.html", const Limits& limits = Limits::standard()) {
        return FileStore::captureAuthoredRenderResourceGraph(
            path, source, sha(testing::readText(stdfs::path(path) / source)), "deck-runtime.js",
            device, inode, limits);
    }
};

std::string page(const std::string& body) {
    return "<html><head><link rel=\"stylesheet\" href=\"theme.css\"></head><body>"
           "<section class=\"slide\" data-id=\"s1\">" +
           body + "</section></body></html>";
}

TEST(AuthoredRenderCapture, PathPolicy) {
    for (const char* ok : {"assets/photo.png", "rounds/other/x.png", "rounds", "a b/c.png"}) {
        EXPECT_TRUE(FileStore::isAuthoredRenderCapturePath(ok)) << ok;
    }
    for (const char* bad :
         {".dudodozo/feedback.json", "assets/.cache/x.png", "markup/a.png", "x/Node_Modules/a.png",
          "a/./b.png", "a//b.png", "/a.png", "a%20.png", "a\\b.png", "a?.png", "a#.png", "a:b.png",
          "rounds/r-0f8fad5b-d9cb-469f-a165-70867728950e/x.png",
          "ROUNDS/R-0F8FAD5B-D9CB-469F-A165-70867728950E/x.png"}) {
        EXPECT_FALSE(FileStore::isAuthoredRenderCapturePath(bad)) << bad;
    }
    std::string deep;
    for (int i = 0; i < 33; ++i)
        deep += (i ? "/" : "") + std::string("d");
    EXPECT_FALSE(FileStore::isAuthoredRenderCapturePath(deep));
    EXPECT_FALSE(FileStore::isAuthoredRenderCapturePath("a/" + std::string(256, 'x')));
    EXPECT_TRUE(FileStore::isAuthoredRenderCapturePath("a/" + std::string(255, 'x')));
}

TEST(AuthoredRenderCapture, CapturesUnderTheRootNeverWaitingForTheLock) {
    Deck deck;
    deck.write("assets/a.png", png(2, 2));
    auto captured = FileStore::captureAuthoredRenderFileSnapshot(deck.path, "assets/a.png",
                                                                 deck.device, deck.inode, 1 << 20);
    ASSERT_EQ(captured.kind, SnapshotKind::present);
    EXPECT_EQ(captured.claim->relativePath, "assets/a.png");
    EXPECT_EQ(captured.claim->leaf.size, static_cast<std::int64_t>(captured.bytes.size()));
    const auto size = static_cast<std::int64_t>(captured.bytes.size());
    EXPECT_EQ(FileStore::captureAuthoredRenderFileSnapshot(deck.path, "assets/a.png", deck.device,
                                                           deck.inode, size - 1)
                  .kind,
              SnapshotKind::unsafe);
    EXPECT_EQ(FileStore::captureAuthoredRenderFileSnapshot(deck.path, "assets/a.png", deck.device,
                                                           deck.inode, 16777217)
                  .kind,
              SnapshotKind::unsafe);
    EXPECT_EQ(FileStore::captureAuthoredRenderFileSnapshot(deck.path, "assets/none.png",
                                                           deck.device, deck.inode, 100)
                  .kind,
              SnapshotKind::absent);
    EXPECT_EQ(FileStore::captureAuthoredRenderFileSnapshot("deck", "assets/a.png", deck.device,
                                                           deck.inode, 100)
                  .kind,
              SnapshotKind::unsafe);

    std::atomic<bool> held{false}, done{false};
    std::thread holder([&] {
        std::lock_guard lock(FileStore::storeLock());
        held = true;
        while (!done)
            std::this_thread::yield();
    });
    while (!held)
        std::this_thread::yield();
    EXPECT_EQ(FileStore::captureAuthoredRenderFileSnapshot(deck.path, "assets/a.png", deck.device,
                                                           deck.inode, 1 << 20)
                  .kind,
              SnapshotKind::busy);
    deck.write("deck.html", page(""));
    auto busy = deck.graph();
    done = true;
    holder.join();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), Render::AuthoredRenderGraphFailure::busy());
    EXPECT_EQ(busy.error().userMessage("Talk"),
              "corvantis is busy. Wait a moment, then try Export PDF for \u201cTalk\u201d again.");
}

TEST(AuthoredRenderCapture, RasterValidation) {
    platform::Bytes headerOnly = png(1, 1);
    // The same picture declaring 4097 x 4096 pixels in its header.
    headerOnly[16] = 0;
    headerOnly[17] = 0;
    headerOnly[18] = 0x10;
    headerOnly[19] = 0x01;
    headerOnly[20] = 0;
    headerOnly[21] = 0;
    headerOnly[22] = 0x10;
    headerOnly[23] = 0x00;
    const platform::Bytes good = png(3, 3);
    struct Case {
        const char* what;
        platform::Bytes bytes;
        std::string declared;
        std::string code;
    } cases[] = {
        {"PNG", good, "image/png", ""},
        {"gray JPEG", testing::grayJpeg(), "image/jpeg", ""},
        {"PNG declared as JPEG", good, "image/jpeg", "render-graph-raster-signature"},
        {"GIF declared as PNG", platform::toBytes("GIF89a......"), "image/png",
         "render-graph-raster-signature"},
        {"GIF declared as GIF", platform::toBytes("GIF89a......"), "image/gif",
         "render-graph-raster-input"},
        {"empty", {}, "image/png", "render-graph-raster-input"},
        {"16-bit PNG", testing::sixteenBitPng(), "image/png",
         "render-graph-raster-dimensions-or-type"},
        {"CMYK JPEG", testing::cmykJpeg(), "image/jpeg", "render-graph-raster-dimensions-or-type"},
        {"4097 x 4096", headerOnly, "image/png", "render-graph-raster-dimensions-or-type"},
        {"ends early", platform::Bytes(good.begin(), good.end() - 16), "image/png",
         "render-graph-raster-decode-or-limit"},
    };
    for (const auto& c : cases) {
        auto result = FileStore::validateCapturedRasterImage(c.bytes, c.declared);
        if (c.code.empty()) {
            EXPECT_EQ(result.value_or("refused"), c.declared) << c.what;
        } else {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error().code, c.code) << c.what;
        }
    }
}

TEST(AuthoredRenderCapture, LimitsAndScriptValues) {
    EXPECT_TRUE(Limits::standard().admitted());
    for (auto change : std::vector<std::function<void(Limits&)>>{
             [](Limits& l) { l.nodes = 513; }, [](Limits& l) { l.importDepth = 9; },
             [](Limits& l) { l.sourceBytes = 0; }}) {
        Limits l;
        change(l);
        EXPECT_FALSE(l.admitted());
    }
    using B = Render::AuthoredRenderGraphBuilder;
    for (const platform::Json& bad :
         {platform::Json(true), platform::Json(0), platform::Json(-1), platform::Json(1.5),
          platform::Json(2147483648LL), platform::Json("1")}) {
        EXPECT_FALSE(B::positiveInteger(&bad)) << bad;
    }
    const platform::Json one = 1, most = 2147483647, alsoOne = 1.0;
    EXPECT_EQ(B::positiveInteger(&one), 1);
    EXPECT_EQ(B::positiveInteger(&most), 2147483647);
    EXPECT_EQ(B::positiveInteger(&alsoOne), 1);
    const platform::Json truth = true, number = 1;
    EXPECT_EQ(B::strictBoolean(&truth), true);
    EXPECT_FALSE(B::strictBoolean(&number));
}

TEST(AuthoredRenderGraph, CapturesAndMaterializesEveryResource) {
    Deck deck;
    const platform::Bytes picture = png(2, 2, 10);
    const platform::Bytes other = png(1, 1, 200);
    deck.write("assets/a.png", picture);
    deck.write("assets/b.png", other);
    deck.write("theme.css",
               "@import \"parts/more.css\";\nbody { background: url(assets/a.png#bg); }\n");
    deck.write("parts/more.css", "h1 { background: url(\"../assets/a.png?v=2\") }\n");
    const std::string inlinePng = "data:image/png;base64," + platform::base64::encode(other);
    deck.write(
        "deck.html",
        page("<img src=\"assets/a.png\"><img src=\"assets/b.png?x=1#f\"><img src=\"" + inlinePng +
             "\"><script>alert(1)</script><img src=\"https://example.org/x.png\" onload=\"x()\">"));
    auto graph = deck.graph();
    ASSERT_TRUE(graph) << graph.error().code;
    EXPECT_EQ(graph->slideIDs, (std::vector<std::string>{"s1"}));
    EXPECT_EQ(graph->pageKind, "slides");
    EXPECT_EQ(graph->pageCount, 1);
    std::set<std::string> keys;
    for (const auto& n : graph->nodes)
        keys.insert(n.key);
    EXPECT_EQ(keys, (std::set<std::string>{"file:theme.css", "file:parts/more.css",
                                           "file:assets/a.png", "file:assets/b.png",
                                           "data:image/png:" + platform::sha256Hex(other)}));
    EXPECT_EQ(graph->edges.size(), 7u);
    EXPECT_EQ(graph->maximumImportDepth, 2);
    EXPECT_LE(graph->filesystemCaptures, 2 * static_cast<std::int64_t>(graph->nodes.size()) + 6);
    EXPECT_EQ(graph->plannedHTML.find("<script"), std::string::npos);
    EXPECT_EQ(graph->plannedHTML.find("onload"), std::string::npos);
    EXPECT_EQ(graph->plannedHTML.find("example.org"), std::string::npos);

    auto render = FileStore::materializeAuthoredRenderResourceGraph(*graph);
    ASSERT_TRUE(render) << render.error().code;
    EXPECT_EQ(render->html.find("dudodozo-resource:"), std::string::npos);
    EXPECT_NE(render->html.find("data:text/css;charset=utf-8;base64,"), std::string::npos);
    EXPECT_NE(render->html.find("data:image/png;base64," + platform::base64::encode(other) + "#f"),
              std::string::npos);
    EXPECT_FALSE(render->browserReady);
    EXPECT_TRUE(render->requiresCSP);
    EXPECT_EQ(render->htmlUTF8Bytes, static_cast<std::int64_t>(render->html.size()));
    // a.png is bound from the page and from both stylesheets, yet encoded once.
    const std::int64_t aURI = static_cast<std::int64_t>(
        ("data:image/png;base64," + platform::base64::encode(picture)).size());
    const std::int64_t bURI = static_cast<std::int64_t>(
        ("data:image/png;base64," + platform::base64::encode(other)).size());
    EXPECT_GT(render->materializedResourceBytes, aURI + 2 * bURI);
    EXPECT_LT(render->materializedResourceBytes, 2 * aURI + 2 * bURI + 4000);
}

TEST(AuthoredRenderGraph, RefusesWhatItCannotProve) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> files;
        std::string code;
    } cases[] = {
        {"font",
         {{"deck.html", page("")}, {"theme.css", "@font-face { src: url(f.woff2) }"}},
         "render-graph-format-unsupported"},
        {"cycle",
         {{"deck.html", page("")},
          {"theme.css", "@import \"b.css\";"},
          {"b.css", "@import \"theme.css\";"}},
         "render-graph-css-cycle"},
        {"missing picture",
         {{"deck.html", page("<img src=\"none.png\">")}, {"theme.css", ""}},
         "render-graph-resource-missing"},
        {"picture outside the deck",
         {{"deck.html", page("<img src=\"../x.png\">")}, {"theme.css", ""}},
         "render-graph-policy-refused"},
        {"a GIF",
         {{"deck.html", page("<img src=\"a.gif\">")}, {"theme.css", ""}},
         "render-graph-format-unsupported"},
        {"no slides", {{"deck.html", "<p>none</p>"}}, "render-graph-policy-refused"},
    };
    for (const auto& c : cases) {
        Deck deck;
        for (const auto& [path, text] : c.files)
            deck.write(path, text);
        auto graph = deck.graph();
        ASSERT_FALSE(graph) << c.what;
        EXPECT_EQ(graph.error().code, c.code) << c.what;
        EXPECT_EQ(graph.error().userMessage("T"),
                  "corvantis could not prepare the images or styles in \u201cT\u201d. Check its "
                  "linked files, simplify "
                  "unsupported image or font formats, then try Export PDF again.");
    }
    Deck deck;
    deck.write("deck.html", page(""));
    deck.write("theme.css", "");
    EXPECT_EQ(
        FileStore::captureAuthoredRenderResourceGraph(deck.path, "deck.htm", std::string(64, 'a'),
                                                      "deck-runtime.js", deck.device, deck.inode)
            .error()
            .code,
        "render-graph-input");
    EXPECT_EQ(
        FileStore::captureAuthoredRenderResourceGraph(deck.path, "deck.html", std::string(64, 'A'),
                                                      "deck-runtime.js", deck.device, deck.inode)
            .error()
            .code,
        "render-graph-input");
    EXPECT_EQ(
        FileStore::captureAuthoredRenderResourceGraph(deck.path, "deck.html", std::string(64, 'a'),
                                                      "deck-runtime.js", deck.device, deck.inode)
            .error()
            .code,
        "render-graph-source-changed-or-decode");
    Limits noSheets;
    noSheets.importDepth = 0;
    EXPECT_EQ(deck.graph("deck.html", noSheets).error().code, "render-graph-css-depth-or-decode");

    std::string altered = testing::deckRuntimeText();
    altered.back() = altered.back() == '\n' ? ' ' : '\n';
    deck.write("deck-runtime.js", altered);
    EXPECT_EQ(deck.graph().error().code, "render-graph-runtime-untrusted");
}

// Stylesheets nest at most importDepth deep, counted from the page; a sheet met again reuses its
// height instead of being captured and planned again.
TEST(AuthoredRenderGraph, StylesheetNestingIsBoundedAndSharedSheetsAreWalkedOnce) {
    for (int levels : {8, 9}) {
        Deck deck;
        deck.write("deck.html", page(""));
        for (int i = 1; i <= levels; ++i) {
            const std::string name = i == 1 ? "theme.css" : "s" + std::to_string(i) + ".css";
            deck.write(name, i < levels ? "@import \"s" + std::to_string(i + 1) + ".css\";" : "");
        }
        auto graph = deck.graph();
        if (levels == 8) {
            ASSERT_TRUE(graph) << graph.error().code;
            EXPECT_EQ(graph->maximumImportDepth, 8);
        } else {
            ASSERT_FALSE(graph);
            EXPECT_EQ(graph.error().code, "render-graph-css-depth-or-decode");
        }
    }

    Deck deck;
    deck.write("deck.html", page("<style>@import \"shared.css\";</style>"));
    deck.write("theme.css", "@import \"shared.css\";");
    deck.write("shared.css", "@import \"leaf.css\";");
    deck.write("leaf.css", "");
    auto graph = deck.graph();
    ASSERT_TRUE(graph) << graph.error().code;
    EXPECT_EQ(graph->nodes.size(), 3u);
    EXPECT_EQ(graph->edges.size(), 4u);
    EXPECT_EQ(graph->maximumImportDepth, 3);
    // Source and runtime, one capture per node, two checks each of source and runtime, and one
    // re-capture per node: the shared sheet was not captured a second time.
    EXPECT_EQ(graph->filesystemCaptures, 2 + 3 + 4 + 3);
}

// A picture rewritten right after the walk captured it (seen through inotify, before the many
// pictures after it are walked) must fail the proof that follows the walk.
TEST(AuthoredRenderGraph, APictureChangedDuringTheWalkFailsTheProof) {
    Deck deck;
    deck.write("theme.css", "");
    deck.write("assets/first.png", png(2, 2, 10));
    std::string body = "<img src=\"assets/first.png\">";
    for (int i = 0; i < 200; ++i) {
        deck.write("assets/p" + std::to_string(i) + ".png", png(1, 1));
        body += "<img src=\"assets/p" + std::to_string(i) + ".png\">";
    }
    deck.write("deck.html", page(body));
    const std::string target = deck.path + "/assets/first.png";
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, target.c_str(), IN_CLOSE_NOWRITE), 0);
    std::thread rewriter([&] {
        alignas(inotify_event) char buffer[4096];
        if (::read(watch, buffer, sizeof buffer) > 0) deck.write("assets/first.png", png(2, 2, 11));
    });
    auto graph = deck.graph();
    (void)testing::readText(target);  // releases the rewriter if the walk never read the picture
    rewriter.join();
    ::close(watch);
    ASSERT_FALSE(graph);
    EXPECT_EQ(graph.error().code, "render-graph-generation-changed");
}

TEST(AuthoredRenderGraph, MaterializingChecksTheGraphAndTheCap) {
    Deck deck;
    deck.write("assets/a.png", png(2, 2));
    deck.write("theme.css", "");
    deck.write("deck.html", page("<img src=\"assets/a.png\">"));
    auto graph = deck.graph();
    ASSERT_TRUE(graph) << graph.error().code;
    for (std::int64_t cap : {std::int64_t{-1}, graph->limits.plannedBytes + 1}) {
        EXPECT_EQ(FileStore::materializeAuthoredRenderResourceGraph(*graph, cap).error().code,
                  "render-materialize-input");
    }
    EXPECT_EQ(FileStore::materializeAuthoredRenderResourceGraph(*graph, 0).error().code,
              "render-materialize-resource-limit");
    auto altered = *graph;
    altered.sourceBytes.push_back(' ');
    EXPECT_EQ(FileStore::materializeAuthoredRenderResourceGraph(altered).error().code,
              "render-materialize-input");
    auto unreachable = *graph;
    unreachable.nodes.push_back({"file:x.png",
                                 "image",
                                 "image/png",
                                 {1},
                                 sha(std::string(1, '\1')),
                                 std::nullopt,
                                 std::nullopt});
    EXPECT_EQ(FileStore::materializeAuthoredRenderResourceGraph(unreachable).error().code,
              "render-materialize-unreachable");
    auto reordered = *graph;
    std::swap(reordered.edges[0], reordered.edges[1]);
    EXPECT_EQ(FileStore::materializeAuthoredRenderResourceGraph(reordered).error().code,
              "render-materialize-edge");

    // Without resources a cap of 0 still leaves no room for the page itself.
    deck.write("deck.html", "<section class=\"slide\" data-id=\"s\">x</section>");
    auto bare = deck.graph();
    ASSERT_TRUE(bare) << bare.error().code;
    EXPECT_EQ(FileStore::materializeAuthoredRenderResourceGraph(*bare, 0).error().code,
              "render-materialize-input-limit");
}

}  // namespace
}  // namespace dudodozo
