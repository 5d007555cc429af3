#include "platform/Bundle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/TempDir.h"

namespace dudodozo::platform {
namespace {

using dudodozo::testing::TempDir;
using dudodozo::testing::writeText;
using nlohmann::json;
namespace fs = std::filesystem;

const char* const kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

std::string plist(const std::string& body) {
    return std::string(kHeader) + "<plist version=\"1.0\">" + body + "</plist>\n";
}

TEST(BundlePropertyList, ParsesEveryType) {
    auto parsed = Bundle::parsePropertyList(plist(R"(
<dict>
    <key>text</key><string>a &amp; b &lt;c&gt; &#x263A;</string>
    <key>empty</key><string/>
    <key>cdata</key><string><![CDATA[<raw>]]></string>
    <key>spaced</key><string>  kept  </string>
    <key>int</key><integer> -42 </integer>
    <key>big</key><integer>18446744073709551615</integer>
    <key>min</key><integer>-9223372036854775808</integer>
    <key>real</key><real>2.5e3</real>
    <key>yes</key><true/>
    <key>no</key><false/>
    <key>when</key><date>2024-01-31T12:00:00Z</date>
    <key>bytes</key><data>
        AAEC
        /w==
    </data>
    <key>list</key><array><integer>1</integer><!-- note --><array/><dict/></array>
    <key>nested</key><dict><key>k</key><string>v</string></dict>
</dict>)"));
    ASSERT_TRUE(parsed) << parsed.error().message;
    json expected = {
        {"text", "a & b <c> \xE2\x98\xBA"},
        {"empty", ""},
        {"cdata", "<raw>"},
        {"spaced", "  kept  "},
        {"int", -42},
        {"big", 18446744073709551615ull},
        {"min", INT64_MIN},
        {"real", 2500.0},
        {"yes", true},
        {"no", false},
        {"when", "2024-01-31T12:00:00Z"},
        {"bytes", json::binary({0x00, 0x01, 0x02, 0xFF})},
        {"list", json::array({1, json::array(), json::object()})},
        {"nested", {{"k", "v"}}},
    };
    EXPECT_EQ(*parsed, expected);
    EXPECT_TRUE((*parsed)["big"].is_number_unsigned());
    EXPECT_TRUE((*parsed)["real"].is_number_float());
}

TEST(BundlePropertyList, RefusesMalformedDocuments) {
    std::string deep;
    for (int i = 0; i < 200; ++i)
        deep += "<array>";
    for (int i = 0; i < 200; ++i)
        deep += "</array>";
    const std::pair<const char*, std::string> cases[] = {
        {"not XML", "<plist><dict>"},
        {"empty input", ""},
        {"root is not plist", std::string(kHeader) + "<dict/>"},
        {"no value", plist("")},
        {"two values", plist("<dict/><dict/>")},
        {"text beside the value", plist("stray<dict/>")},
        {"unknown element", plist("<dict><key>a</key><uid>1</uid></dict>")},
        {"key without value", plist("<dict><key>a</key></dict>")},
        {"two keys in a row", plist("<dict><key>a</key><key>b</key><true/></dict>")},
        {"value without key", plist("<dict><string>x</string></dict>")},
        {"repeated key", plist("<dict><key>a</key><true/><key>a</key><false/></dict>")},
        {"element inside string", plist("<string>a<b/></string>")},
        {"text inside true", plist("<true>yes</true>")},
        {"integer with letters", plist("<integer>12a</integer>")},
        {"empty integer", plist("<integer></integer>")},
        {"two signs", plist("<integer>+-1</integer>")},
        {"integer beyond 64 bits", plist("<integer>18446744073709551616</integer>")},
        {"integer below the minimum", plist("<integer>-9223372036854775809</integer>")},
        {"hexadecimal integer", plist("<integer>0x10</integer>")},
        {"real not a number", plist("<real>nan</real>")},
        {"real infinite", plist("<real>1e999</real>")},
        {"real with letters", plist("<real>1.5x</real>")},
        {"date without zone", plist("<date>2024-01-31T12:00:00</date>")},
        {"date out of range", plist("<date>2024-13-31T12:00:00Z</date>")},
        {"base64 bad symbol", plist("<data>AA*=</data>")},
        {"base64 bad length", plist("<data>AAA</data>")},
        {"base64 padding inside", plist("<data>AA==AAAA</data>")},
        {"nesting too deep", plist(deep)},
    };
    for (const auto& [name, xml] : cases) {
        auto parsed = Bundle::parsePropertyList(xml);
        EXPECT_FALSE(parsed) << name << " parsed as " << parsed.value_or(json()).dump();
    }
}

TEST(BundlePropertyList, NeverExpandsOrFetchesEntities) {
    TempDir dir("entities");
    std::string secretPath = dir.str() + "/secret.txt";
    writeText(secretPath, "TOP-SECRET");
    writeText(dir / "defs.ent", "<!ENTITY leak SYSTEM \"file://" + secretPath + "\">");
    std::string laughs = "<!ENTITY a \"aaaaaaaaaa\">";
    for (char c = 'b'; c <= 'k'; ++c) {
        std::string previous(1, static_cast<char>(c - 1));
        laughs += "<!ENTITY " + std::string(1, c) + " \"";
        for (int i = 0; i < 10; ++i)
            laughs += "&" + previous + ";";
        laughs += "\">";
    }
    const std::pair<const char*, std::string> cases[] = {
        {"external entity", "<!DOCTYPE plist [<!ENTITY x SYSTEM \"file://" + secretPath +
                                "\">]><plist><string>&x;</string></plist>"},
        {"external parameter entity",
         "<!DOCTYPE plist [<!ENTITY % defs SYSTEM \"file://" + dir.str() +
             "/defs.ent\"> %defs;]><plist><string>&leak;</string></plist>"},
        {"internal entity",
         "<!DOCTYPE plist [<!ENTITY x \"word\">]><plist><string>&x;</string></plist>"},
        {"unused declaration", "<!DOCTYPE plist [<!ENTITY x \"word\">]><plist><true/></plist>"},
        {"entity expansion bomb",
         "<!DOCTYPE plist [" + laughs + "]><plist><string>&k;</string></plist>"},
        // With an external DTD that is never read, libxml2 leaves references in the tree.
        {"entity of an unread DTD in a string",
         "<!DOCTYPE plist SYSTEM \"file://" + dir.str() +
             "/defs.ent\"><plist><string>&leak;</string></plist>"},
        {"entity of an unread DTD in a key",
         "<!DOCTYPE plist SYSTEM \"file://" + dir.str() +
             "/defs.ent\"><plist><dict><key>&leak;</key><true/></dict></plist>"},
        {"entity of an unread DTD between values",
         "<!DOCTYPE plist SYSTEM \"file://" + dir.str() +
             "/defs.ent\"><plist><array>&leak;</array></plist>"},
        {"network entity",
         "<!DOCTYPE plist [<!ENTITY x SYSTEM \"http://127.0.0.1:9/x\">]>"
         "<plist><string>&x;</string></plist>"},
    };
    for (const auto& [name, xml] : cases) {
        auto started = std::chrono::steady_clock::now();
        auto parsed = Bundle::parsePropertyList(xml);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << name;
        ASSERT_FALSE(parsed) << name << " parsed as " << parsed->dump();
        EXPECT_EQ(parsed.error().message.find("TOP-SECRET"), std::string::npos) << name;
    }
}

// A packaged bundle X.app/Contents/{Info.plist, MacOS/, Resources/} in a temporary folder.
class BundleOnDisk : public ::testing::Test {
  protected:
    std::string makeApp(const std::string& infoBody) {
        std::string app = dir.str() + "/Sample.app";
        fs::create_directories(app + "/Contents/MacOS");
        fs::create_directories(app + "/Contents/Resources");
        writeText(app + "/Contents/Info.plist", plist(infoBody));
        return app;
    }

    TempDir dir{"bundle"};
};

TEST_F(BundleOnDisk, PackagedBundleHasItsPathsAndInfo) {
    std::string app = makeApp(R"(<dict>
        <key>CFBundleIdentifier</key><string>eu.tovrik.sample</string>
        <key>CFBundleExecutable</key><string>sample</string>
        <key>DudodozoPort</key><string>9000</string>
    </dict>)");
    auto bundle = Bundle::atPath(app + "/./");
    ASSERT_TRUE(bundle) << bundle.error().message;
    EXPECT_EQ(bundle->bundlePath(), app);
    EXPECT_EQ(bundle->resourcePath(), app + "/Contents/Resources");
    EXPECT_EQ(bundle->executablePath(), app + "/Contents/MacOS/sample");
    EXPECT_EQ(bundle->identifier(), "eu.tovrik.sample");
    EXPECT_EQ(bundle->infoDictionary()["DudodozoPort"], "9000");
}

TEST_F(BundleOnDisk, StringAnswersOnlyNonEmptyStrings) {
    std::string app = makeApp(R"(<dict>
        <key>text</key><string>mac</string>
        <key>padded</key><string> mac </string>
        <key>empty</key><string></string>
        <key>flag</key><true/>
        <key>number</key><integer>8123</integer>
        <key>real</key><real>1.5</real>
        <key>when</key><date>2024-01-31T12:00:00Z</date>
        <key>blob</key><data>AAEC</data>
        <key>list</key><array><string>x</string></array>
        <key>table</key><dict><key>x</key><string>y</string></dict>
    </dict>)");
    auto bundle = Bundle::atPath(app);
    ASSERT_TRUE(bundle) << bundle.error().message;
    EXPECT_EQ(bundle->string("text"), "mac");
    EXPECT_EQ(bundle->string("padded"), " mac ");
    for (const char* absent :
         {"empty", "flag", "number", "real", "when", "blob", "list", "table", "missing"}) {
        EXPECT_EQ(bundle->string(absent), std::nullopt) << absent;
    }
    EXPECT_EQ(bundle->identifier(), std::nullopt);
    EXPECT_EQ(bundle->executablePath(), std::nullopt);
}

TEST_F(BundleOnDisk, FolderWithoutContentsStandsInAsAFlatBundle) {
    auto bare = Bundle::atPath(dir.str());
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_EQ(bare->bundlePath(), dir.str());
    EXPECT_EQ(bare->resourcePath(), dir.str());
    EXPECT_EQ(bare->infoDictionary(), json::object());
    EXPECT_EQ(bare->executablePath(), std::nullopt);

    writeText(dir / "Info.plist",
              plist("<dict><key>CFBundleExecutable</key><string>tool</string></dict>"));
    auto flat = Bundle::atPath(dir.str());
    ASSERT_TRUE(flat) << flat.error().message;
    EXPECT_EQ(flat->executablePath(), dir.str() + "/tool");
}

TEST_F(BundleOnDisk, UnusableBundlesAreErrors) {
    EXPECT_FALSE(Bundle::atPath(dir.str() + "/missing.app"));
    std::string app = makeApp("<array/>");
    EXPECT_FALSE(Bundle::atPath(app)) << "top value is not a dictionary";
    writeText(app + "/Contents/Info.plist", "<plist><dict>");
    auto broken = Bundle::atPath(app);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().message.find("Info.plist"), std::string::npos);
    EXPECT_FALSE(Bundle::atPath(app + "/Contents/Info.plist")) << "a file is not a bundle";
}

TEST_F(BundleOnDisk, MainIsTheRunningExecutablesFolderUntilOverridden) {
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    auto running = Bundle::main();
    ASSERT_TRUE(running) << running.error().message;
    EXPECT_EQ((*running)->bundlePath(), fs::path(exe).parent_path().string());
    EXPECT_EQ((*running)->executablePath(), exe);

    std::string app = makeApp("<dict><key>CFBundleIdentifier</key><string>x.y</string></dict>");
    Bundle::setMainOverride(*Bundle::atPath(app));
    auto overridden = Bundle::main();
    ASSERT_TRUE(overridden);
    EXPECT_EQ((*overridden)->identifier(), "x.y");
    EXPECT_EQ((*running)->bundlePath(), fs::path(exe).parent_path().string())
        << "a bundle already handed out stays as it was";

    Bundle::setMainOverride(std::nullopt);
    EXPECT_EQ((*Bundle::main())->bundlePath(), (*running)->bundlePath());
}

}  // namespace
}  // namespace dudodozo::platform
