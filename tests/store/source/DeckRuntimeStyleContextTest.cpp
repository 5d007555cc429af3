// The deck runtime's read-only style context (contextStylePlan, contextSVGImageIsPassive), run in
// real JavaScriptCore from the toolkit's own runtime file.
#include <gtest/gtest.h>

#include <string>

#include "platform/Json.h"
#include "store/DeckRuntimeFixture.h"
#include "store/FileStore.h"

namespace dudodozo {
namespace {

using Json = nlohmann::json;

constexpr const char* kSlide =
    "<section class=\"slide\" data-id=\"b\" style=\"background:url(bg.png)\">"
    "<h1 id=\"t\">Hi</h1><img src=\"pics/a%20b.png\"><svg><use href=\"#t\"/></svg>"
    "<style>.x{background:url('c.png#f')}</style></section>";

std::string deckAround(const std::string& slide, const std::string& head = "",
                       const std::string& before = "", const std::string& after = "") {
    return "<!doctype html>\n<html lang=\"en\"><head><title>D</title>" + head +
           "</head>\n<body class=\"deck\"><main id=\"m\" dir=\"ltr\" style=\"color:blue\">"
           "<section class=\"slide\" data-id=\"a\"><p>one<div>x</div></section>\n" +
           before + slide + after + "\n</main></body></html>";
}

Json stylePlan(platform::JsContext& js, const std::string& slide, const std::string& document,
               Json maximumBytes = 1 << 20) {
    const auto from = document.find(slide);
    EXPECT_NE(from, std::string::npos);
    auto result = js.callJSON(
        "Dudodozo.contextStylePlan",
        {slide, "deck.html", document, Json::array({from, from + slide.size()}), maximumBytes});
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : Json();
}

TEST(DeckRuntimeStyleContext, PlansTheSlideItsSharedStylesAndItsAncestors) {
    auto js = testing::loadDeckRuntime();
    ASSERT_TRUE(js);
    const std::string document =
        deckAround(kSlide, "<style media=\"screen\">body{background:url(b.png)}</style>");
    const Json plan = stylePlan(*js, kSlide, document);

    EXPECT_EQ(plan["hasDependencies"], false);
    EXPECT_EQ(plan["html"],
              "<section class=\"slide\" data-id=\"b\" "
              "style=\"background:url(&quot;dudodozo-native-media-plan:r1;&quot;)\">"
              "<h1 id=\"t\">Hi</h1><img src=\"dudodozo-native-media-plan:r2;\">"
              "<svg><use href=\"#t\"/></svg>"
              "<style>.x{background:url(\"dudodozo-native-media-plan:r3;\")}</style></section>");
    EXPECT_EQ(plan["sharedStyles"],
              Json::parse(R"([{"css":"body{background:url(\"dudodozo-native-media-plan:r0;\")}",
                               "media":"screen"}])"));
    EXPECT_EQ(plan["ancestors"], Json::parse(R"([
        {"tagName":"html","className":null,"elementID":null,"inlineStyle":null,
         "language":"en","direction":null,"hidden":false},
        {"tagName":"body","className":"deck","elementID":null,"inlineStyle":null,
         "language":null,"direction":null,"hidden":false},
        {"tagName":"main","className":null,"elementID":"m","inlineStyle":"color:blue",
         "language":null,"direction":"ltr","hidden":false}])"));
    ASSERT_EQ(plan["resources"].size(), 4u);
    EXPECT_EQ(plan["resources"][0]["relativePath"], "b.png");
    EXPECT_EQ(plan["resources"][2]["relativePath"], "pics/a b.png");
    EXPECT_EQ(plan["resources"][3]["fragment"], "#f");
}

TEST(DeckRuntimeStyleContext, FlagsDependenciesAndRefusesWhatItCannotDescribe) {
    auto js = testing::loadDeckRuntime();
    ASSERT_TRUE(js);
    const std::string plain = "<section class=\"slide\" data-id=\"s\"><p>x</p></section>";
    const std::string page = "<html><body>" + plain + "</body></html>";
    std::string styles33;
    for (int i = 0; i < 33; ++i)
        styles33 += "<style>p{}</style>";
    auto pictures = [](int count) {
        std::string slide = "<section class=\"slide\" data-id=\"s\">";
        for (int i = 0; i < count; ++i)
            slide += "<img src=\"p" + std::to_string(i) + ".png\">";
        return slide + "</section>";
    };
    const std::string pictures128 = pictures(128), pictures129 = pictures(129);
    struct Case {
        const char* what;
        std::string slide;
        std::string document;
        Json maximumBytes;
        // An err code, or "deps" / "plain" for an answer with or without dependencies.
        std::string expected;
    } cases[] = {
        {"plain slide", plain, page, 1 << 20, "plain"},
        {"budget over the limit", plain, page, 4194305, "context-too-large"},
        {"budget not an integer", plain, page, 1.5, "context-too-large"},
        {"slide larger than the budget", plain, page, plain.size() - 1, "context-too-large"},
        {"reserved reference in the document", plain,
         "<html><body data-x=\"dudodozo-native-media-plan:r0;\">" + plain + "</body></html>",
         1 << 20, "context-dependencies-unavailable"},
        {"slide inside a table", plain,
         "<html><body><table><tr><td>" + plain + "</td></tr></table></body></html>", 1 << 20,
         "context-dependencies-unavailable"},
        {"body not under html", plain, "<body>" + plain + "</body>", 1 << 20,
         "context-dependencies-unavailable"},
        {"unclosed element before the slide is an ancestor", plain,
         "<html><body><div class=\"w\"><p>" + plain + "</div></body></html>", 1 << 20, "plain"},
        {"stray end tag before the slide", plain, "<html><body></span>" + plain + "</body></html>",
         1 << 20, "context-dependencies-unavailable"},
        {"self-closing div before the slide", plain,
         "<html><body><div/>" + plain + "</body></html>", 1 << 20,
         "context-dependencies-unavailable"},
        {"script in the slide",
         "<section class=\"slide\" data-id=\"s\"><script>go()</script></section>",
         "<html><body><section class=\"slide\" data-id=\"s\"><script>go()</script></section>"
         "</body></html>",
         1 << 20, "deps"},
        {"stylesheet link outside the slide", plain,
         "<html><head><link rel=\"Preload StyleSheet\" href=\"x.css\"></head><body>" + plain +
             "</body></html>",
         1 << 20, "deps"},
        {"fragment naming nothing in the slide",
         "<section class=\"slide\" data-id=\"s\"><svg><use href=\"#gone\"/></svg></section>",
         "<html><body><section class=\"slide\" data-id=\"s\"><svg><use href=\"#gone\"/></svg>"
         "</section></body></html>",
         1 << 20, "deps"},
        {"shared style of an unknown type", plain,
         "<html><head><style type=\"text/less\">p{}</style></head><body>" + plain +
             "</body></html>",
         1 << 20, "deps"},
        {"33 shared styles", plain,
         "<html><head>" + styles33 + "</head><body>" + plain + "</body></html>", 1 << 20,
         "context-too-large"},
        {"128 planned pictures", pictures128, "<html><body>" + pictures128 + "</body></html>",
         1 << 20, "plain"},
        {"129 planned pictures", pictures129, "<html><body>" + pictures129 + "</body></html>",
         1 << 20, "context-too-large"},
        {"picture on another site",
         "<section class=\"slide\" data-id=\"s\"><img src=\"https://x.test/a.png\"></section>",
         "<html><body><section class=\"slide\" data-id=\"s\"><img src=\"https://x.test/a.png\">"
         "</section></body></html>",
         1 << 20, "context-dependencies-unavailable"},
        {"script hidden in inline CSS",
         "<section class=\"slide\" data-id=\"s\" style=\"width:expression(go())\"></section>",
         "<html><body><section class=\"slide\" data-id=\"s\" "
         "style=\"width:expression(go())\"></section></body></html>",
         1 << 20, "context-dependencies-unavailable"},
        {"escaped selector in a shared style", plain,
         "<html><head><style>.md\\:flex{color:red}</style></head><body>" + plain + "</body></html>",
         1 << 20, "plain"},
        {"picture reference hidden by an escape", plain,
         "<html><head><style>p{background:u\\72l(x.png)}</style></head><body>" + plain +
             "</body></html>",
         1 << 20, "context-dependencies-unavailable"},
        {"stylesheet imported by a slide style",
         "<section class=\"slide\" data-id=\"s\"><style>@import 'x.css';</style></section>",
         "<html><body><section class=\"slide\" data-id=\"s\"><style>@import 'x.css';</style>"
         "</section></body></html>",
         1 << 20, "context-dependencies-unavailable"},
    };
    for (const auto& c : cases) {
        const Json plan = stylePlan(*js, c.slide, c.document, c.maximumBytes);
        if (c.expected == "deps" || c.expected == "plain") {
            EXPECT_FALSE(plan.contains("err")) << c.what << ": " << plan.dump();
            EXPECT_EQ(plan.value("hasDependencies", false), c.expected == "deps") << c.what;
        } else {
            EXPECT_EQ(plan, Json({{"err", c.expected}})) << c.what;
        }
    }

    // A range that does not hold the slide's text.
    auto shifted =
        js->callJSON("Dudodozo.contextStylePlan",
                     {plain, "deck.html", page, Json::array({1, plain.size() + 1}), 1 << 20});
    ASSERT_TRUE(shifted);
    EXPECT_EQ(*shifted, Json({{"err", "context-dependencies-unavailable"}}));
}

TEST(DeckRuntimeStyleContext, AnSVGIsPassiveOnlyWhenSelfContained) {
    auto js = testing::loadDeckRuntime();
    ASSERT_TRUE(js);
    struct Case {
        const char* what;
        Json svg;
        bool passive;
    } cases[] = {
        {"local gradient and use",
         "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"><defs>"
         "<linearGradient id=\"g\"/></defs><rect style=\"fill:url(#g)\"/><use href=\"#g\"/>"
         "</svg>",
         true},
        {"onload handler", "<svg onload=\"go()\"></svg>", false},
        {"foreignObject", "<svg><foreignObject></foreignObject></svg>", false},
        {"two roots", "<svg></svg><svg></svg>", false},
        {"external href", "<svg><use href=\"http://x.test/s.svg#a\"/></svg>", false},
        {"href to an identifier used twice",
         "<svg><g id=\"a\"/><g id=\"a\"/><use href=\"#a\"/></svg>", false},
        {"href without value", "<svg><use href/></svg>", false},
        {"doctype", "<!DOCTYPE svg><svg></svg>", false},
        {"entity declaration", "<svg><! ENTITY x \"y\"></svg>", false},
        {"picture in a style element", "<svg><style>g{fill:url(p.png)}</style></svg>", false},
        {"paint pointing outside", "<svg><rect fill=\"url(p.png)\"/></svg>", false},
        {"unclosed element", "<svg><g></svg>", false},
        {"no markup", "just text", false},
        {"not text", 42, false},
    };
    for (const auto& c : cases) {
        auto result = js->callJSON("Dudodozo.contextSVGImageIsPassive", {c.svg});
        ASSERT_TRUE(result) << c.what << ": " << result.error().message;
        EXPECT_EQ(*result, Json(c.passive)) << c.what;
    }
    std::string deep = "<svg>";
    for (int i = 0; i < 32; ++i)
        deep += "<g>";
    auto tooDeep = js->callJSON("Dudodozo.contextSVGImageIsPassive", {deep});
    ASSERT_TRUE(tooDeep);
    EXPECT_EQ(*tooDeep, Json(false));
}

// The application runs these functions from the digest-checked kernel as well as from the whole
// pure block; both must define them with the arities callers check.
TEST(DeckRuntimeStyleContext, TheRenderKernelDefinesThem) {
    auto kernel =
        FileStore::makeAuthoredRenderKernel(platform::asBytes(testing::deckRuntimeText()));
    ASSERT_TRUE(kernel) << kernel.error().code;
    auto arities = (*kernel)->evaluate(
        "Dudodozo.contextStylePlan.length === 5 && Dudodozo.contextSVGImageIsPassive.length === 1");
    ASSERT_TRUE(arities);
    EXPECT_TRUE(arities->toBoolean());
    auto passive = (*kernel)->callJSON("Dudodozo.contextSVGImageIsPassive", {"<svg><rect/></svg>"});
    ASSERT_TRUE(passive);
    EXPECT_EQ(*passive, Json(true));
}

// Code inserted before the pure block's closing line runs inside the kernel's wrapper, where the
// scanner and the media plan the style context is built on are in scope.
TEST(DeckRuntimeStyleContext, ThePureBlockClosesWithTheKernelsWrapper) {
    const std::string& runtime = testing::deckRuntimeText();
    const std::string closing = "\n})(globalThis);\n\n";
    const auto begin = runtime.find("/* DUDODOZO-PURE-BEGIN");
    const auto end = runtime.find("/* DUDODOZO-PURE-END */");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const std::string pure = runtime.substr(begin, end - begin);
    ASSERT_TRUE(pure.ends_with(closing));
    const std::string probe =
        "Dudodozo.probe = typeof renderPlan + typeof scanHTML + typeof renderEntity + "
        "typeof renderQuote + typeof passiveCSS + typeof apply + typeof refuse + "
        "typeof renderUTF8Bytes;";
    platform::JsContext js;
    ASSERT_TRUE(js.evaluate(pure.substr(0, pure.size() - closing.size()) + "\n" + probe + closing));
    auto probed = js.evaluate("Dudodozo.probe");
    ASSERT_TRUE(probed);
    std::string functions;
    for (int i = 0; i < 8; ++i)
        functions += "function";
    EXPECT_EQ(probed->toString().value_or(""), functions);
}

}  // namespace
}  // namespace dudodozo
