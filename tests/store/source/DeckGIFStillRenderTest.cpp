#include <gtest/gtest.h>

#include <map>

#include "platform/Base64.h"
#include "store/source/DeckGIF.h"
#include "store/source/GifFixture.h"

namespace dudodozo {
namespace {

constexpr std::int64_t kLimit = 16 * platform::kMiB;

// A deck folder in memory whose reads are counted.
struct Files {
    std::map<std::string, platform::Bytes> files;
    std::map<std::string, int> reads;
    DeckGIF::Reader reader() {
        return [this](const std::string& path) -> std::optional<platform::Bytes> {
            ++reads[path];
            auto found = files.find(path);
            if (found == files.end()) return std::nullopt;
            return found->second;
        };
    }
};

const platform::Bytes kGif = testing::gif(2, 2, {{0, 0, 2, 2, {1, 2, 3, 4}}});
const platform::Bytes kOtherGif = testing::gif(1, 1, {{0, 0, 1, 1, {9}}});

std::string url(const platform::Bytes& gif) {
    return "data:image/png;base64," + platform::base64::encode(*DeckGIF::still(gif, kLimit));
}

TEST(GIFStillRender, ReplacesExactlyThePicturesAPageLoads) {
    Files deck;
    deck.files = {{"pics/a.gif", kGif}, {"b.gif", kOtherGif}, {"a b.gif", kGif}};
    const std::string A = url(kGif), B = url(kOtherGif);
    struct Case {
        const char* what;
        std::string page, rendered;
    } cases[] = {
        {"query and ./ are cut, one read for both",
         "<img src=\"./pics/a.gif?v=2\"><img src='pics/a.gif'>",
         "<img src=\"" + A + "\"><img src='" + A + "'>"},
        {"absolute and addressed references stay",
         "<img src=\"/pics/a.gif\"><img src=\"http://x/a.gif\">",
         "<img src=\"/pics/a.gif\"><img src=\"http://x/a.gif\">"},
        {"srcset candidates", "<img srcset=\"pics/a.gif 1x, c.png 2x\">",
         "<img srcset=\"" + A + " 1x, c.png 2x\">"},
        {"a srcset whose GIF cannot be read stays", "<img srcset=\"none.gif 1x,  c.png 2x\">",
         "<img srcset=\"none.gif 1x,  c.png 2x\">"},
        {"entity quotes in a style attribute stay",
         "<p style=\"background:url(&quot;b.gif&quot;)\">",
         "<p style=\"background:url(&quot;" + B + "&quot;)\">"},
        {"unquoted style value gets double quotes", "<p style=background:url(b.gif)>",
         "<p style=\"background:url(" + B + ")\">"},
        {"script, textarea, comments stay; style element does",
         "<script>x='b.gif'</script><textarea>b.gif</textarea><!-- <img src=b.gif> --><style>/* "
         "url(b.gif) */ "
         "a{background:url(\"b.gif\")}</style>",
         "<script>x='b.gif'</script><textarea>b.gif</textarea><!-- <img src=b.gif> --><style>/* "
         "url(b.gif) */ "
         "a{background:url(\"" +
             B + "\")}</style>"},
        {"inside svg: image href, title is markup, closing tag in capitals",
         "<svg><title><img src=b.gif></title><image href=\"b.gif\"/></SVG ><title><img "
         "src=b.gif></title>",
         "<svg><title><img src=\"" + B + "\"></title><image href=\"" + B +
             "\"/></SVG ><title><img src=b.gif></title>"},
        {"percent-encoded path", "<img src=\"a%20b.gif\">", "<img src=\"" + A + "\">"},
        {"a data URL of a GIF",
         "<img src=\"data:image/gif;base64," + platform::base64::encode(kGif) + "\">",
         "<img src=\"" + A + "\">"},
        {"a word before url( is not a url", "<p style=\"xurl(b.gif)\">",
         "<p style=\"xurl(b.gif)\">"},
        {"video poster and input src", "<video poster=b.gif></video><input src=b.gif>",
         "<video poster=\"" + B + "\"></video><input src=\"" + B + "\">"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeckGIF::stillRender(c.page, kLimit, deck.reader()), c.rendered) << c.what;
    }
    deck.reads.clear();
    DeckGIF::stillRender(
        "<img src=\"./pics/a.gif?v=2\"><img src=pics/a.gif><img src=none.gif><img src=none.gif>",
        kLimit, deck.reader());
    EXPECT_EQ(deck.reads["pics/a.gif"], 1);
    EXPECT_EQ(deck.reads["none.gif"], 1);
}

TEST(GIFStillRender, LeavesEverythingElseByteForByte) {
    Files deck;
    const std::string broken = "<<not html at all \xff\xfe";
    EXPECT_EQ(DeckGIF::stillRender(broken, kLimit, deck.reader()), broken);
    EXPECT_TRUE(deck.reads.empty());
    // A data URL longer than the limit allows is not even decoded.
    const std::string big =
        "<img src=\"data:image/gif;base64,R0lGOD" + std::string(40, 'A') + "\">";
    EXPECT_EQ(DeckGIF::stillRender(big, 16, deck.reader()), big);
    // The page ends right after "=": the edits found so far stand.
    deck.files = {{"b.gif", kOtherGif}};
    EXPECT_EQ(DeckGIF::stillRender("<img src=b.gif><img src=", kLimit, deck.reader()),
              "<img src=\"" + url(kOtherGif) + "\"><img src=");
}

}  // namespace
}  // namespace dudodozo
