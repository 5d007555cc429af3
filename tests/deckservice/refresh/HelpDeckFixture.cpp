#include "deckservice/refresh/HelpDeckFixture.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "deckservice/refresh/RuntimeRules.h"
#include "platform/Crypto.h"
#include "platform/FsInspect.h"

namespace dudodozo::testing {

namespace stdfs = std::filesystem;
using platform::Bytes;
using platform::Json;

std::string starterSource(int practicePage) {
    return "<!DOCTYPE html>\n<html><body>\n"
           "<section class=\"slide\" data-id=\"welcome\"><h1>Welcome</h1></section>\n"
           "<section class=\"slide\" data-id=\"practice-draft\"><h2>Practice</h2>\n"
           "<div class=\"foot\"><span>corvantis.tovrik.eu</span><span>" +
           std::to_string(practicePage) + "</span></div>\n</section>\n</body></html>\n";
}

Json exampleMarks() {
    return {{"review", "draft"},
            {"revision", 0},
            {"annotationRevision", 2},
            {"nextMark", 3},
            {"annotation",
             {{"strokes", Json::array({Json{{"id", "m1"}, {"points", Json::array({0.1, 0.2})}}})},
              {"callouts", Json::array({Json{{"id", "m2"}, {"text", "Shorter"}}})},
              {"png", "data:image/png;base64,AAAA"},
              {"baseRevision", std::string(64, '0')}}}};
}

KitFiles helpDeckKitFiles() {
    return {
        {"template/deck-runtime.js", {"// runtime\n", false}},
        {"template/deck-langs.json",
         {"{\"en\": {\"label\": \"English\", \"file\": \"presenter-notes-EN.md\", \"fields\": []}}",
          false}},
        {"starter/deck.html", {starterSource(), false}},
        {"starter/presenter-notes-EN.md", {"## welcome\nHello.\n", false}},
        {"starter/hidden-slides.js", {"window.DECK_HIDDEN = [];\n", false}},
        {"starter/assets/logo.svg", {"<svg/>\n", false}},
        {"profile-docs/mac/AGENTS.md", {"# agents\n", false}},
        {"DESIGN.md", {"# design\n", false}},
        {"starter-marks/corvantis.json", {exampleMarks().dump(), false}},
    };
}

NativeHelpDeckRestore::DerivedPlanner fakeDerivation() {
    return
        [](const std::map<std::string, Bytes>& starter, const std::map<std::string, Bytes>& inputs)
            -> std::expected<std::map<std::string, Bytes>, std::string> {
            std::map<std::string, Bytes> plan;
            plan["deck.html"] = starter.at("deck.html");
            plan["deck-presented.html"] =
                platform::toBytes("presented " + platform::sha256Hex(starter.at("deck.html")));
            auto table = platform::parseJson(inputs.at("template/deck-langs.json"));
            if (!table) return std::unexpected(std::string("no language table"));
            for (const auto& [code, entry] : table->items())
                plan["notes-" + code + ".js"] = platform::toBytes("notes " + code);
            return plan;
        };
}

KitFiles smallHelpDeckKitFiles() {
    KitFiles files = helpDeckKitFiles();
    files.erase("starter/hidden-slides.js");
    files.erase("starter/assets/logo.svg");
    files.erase("starter-marks/corvantis.json");
    return files;
}

HelpDeckFixture::HelpDeckFixture(KitFiles kitFiles) : files(std::move(kitFiles)) {
    root = *platform::fs::realPath(temp.str());
    ::chmod(root.c_str(), 0700);
    profile = std::make_unique<ScopedEnv>("DUDODOZO_PROFILE_STATE_ROOT", root + "/profile");
    kit = writeRuntimeKit(kitPath(), files);
}

void HelpDeckFixture::shipDeck() {
    stdfs::create_directories(deck());
    for (const auto& [path, file] : files) {
        if (path.starts_with("starter/")) writeFile(deck() / path.substr(8), file.first);
        if (path.starts_with("template/")) writeFile(deck() / path.substr(9), file.first);
    }
    writeFile(deck() / "AGENTS.md", "# agents\n");
    writeFile(deck() / "DESIGN.md", "# design\n");
    std::map<std::string, Bytes> starter{{"deck.html", platform::toBytes(starterSource())}};
    std::map<std::string, Bytes> inputs{
        {"template/deck-langs.json",
         platform::toBytes(helpDeckKitFiles().at("template/deck-langs.json").first)}};
    const auto derived = fakeDerivation()(starter, inputs).value();
    for (const auto& [path, bytes] : derived)
        writeFile(deck() / path, platform::toString(bytes));
    NativeDeckRegistry registry(registryPath());
    auto empty = registry.snapshot();
    ASSERT_TRUE(empty) << empty.error().description();
    auto registered = registry.registerDeck("starter", deckPath(), *empty);
    ASSERT_TRUE(registered) << registered.error().description();
}

NativeDeckRegistrySnapshot HelpDeckFixture::registry() const {
    auto snapshot = NativeDeckRegistry(registryPath()).snapshot();
    EXPECT_TRUE(snapshot);
    return snapshot.value_or(NativeDeckRegistrySnapshot{});
}

NativeHelpDeckRestore::RestoreRequest HelpDeckFixture::request() const {
    NativeHelpDeckRestore::RestoreRequest r;
    r.kitRoot = kitPath();
    r.deckRoot = deckPath();
    r.registryPath = registryPath();
    r.expectedRegistrySnapshot = registry();
    r.expectedReleaseManifestSHA256 = kit.releaseSHA256;
    r.initializeDerivedWithReleaseInputs = fakeDerivation();
    return r;
}

FolderState HelpDeckFixture::deckFiles() const {
    FolderState out;
    for (auto& [path, file] : folderState(deck()))
        if (!path.starts_with(".dudodozo-")) out[path] = file;
    return out;
}

std::vector<std::string> HelpDeckFixture::recoveryFolders() const {
    std::vector<std::string> out;
    for (const auto& name : entryNames(root + "/decks"))
        if (name.starts_with("demo slideshow cleared ")) out.push_back(name);
    return out;
}

}  // namespace dudodozo::testing
