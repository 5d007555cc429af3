#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "install/ManagedFirstRunSetup.h"
#include "platform/Crypto.h"
#include "platform/Json.h"
#include "platform/Log.h"
#include "platform/Process.h"
#include "support/TempDir.h"

namespace dudodozo {
namespace {

namespace stdfs = std::filesystem;
using testing::readText;
using testing::TempDir;
using testing::writeText;
using Op = ManagedSetupOperation;

class StarterSetup : public ::testing::Test {
  protected:
    TempDir dir{"starter"};
    std::string kit = dir.str() + "/kit";
    std::string decks = dir.str() + "/Decks";
    std::string deck = decks + "/starter";
    std::string registry = dir.str() + "/registry.json";
    std::string marker = deck + "/.dudodozo-managed-setup-incomplete";

    void SetUp() override {
        (void)liveGit();
        writeText(stdfs::path(kit) / "template/deck.css", "css");
        writeText(stdfs::path(kit) / "template/kit-manifest.json", "{}");
        writeText(stdfs::path(kit) / "template/tool.py", "py");
        writeText(stdfs::path(kit) / "starter/deck.html", "<section class=\"slide\"></section>");
        writeText(stdfs::path(kit) / "starter/presenter-notes-EN.md", "en");
        writeText(stdfs::path(kit) / "starter/presenter-notes-SK.md", "sk");
        writeText(stdfs::path(kit) / "starter/hidden-slides.js", "window.DECK_HIDDEN = [\"x\"];\n");
        writeText(stdfs::path(kit) / "starter/.hidden", "not copied");
        writeText(stdfs::path(kit) / "starter/assets/logo.svg", "<svg/>");
        writeText(stdfs::path(kit) / "AGENTS.md", "agents");
        writeText(stdfs::path(kit) / "profile-docs/mac/AGENTS.md", "mac agents");
        writeText(stdfs::path(kit) / "DESIGN.md", "design");
        ManagedFirstRunSetup::newDeckRefusal() = [](const std::string&) {
            return std::optional<std::string>();
        };
        ManagedFirstRunSetup::git() = {};
    }
    void TearDown() override { ManagedFirstRunSetup::git() = liveGit(); }

    // The deck git service's own runner, as the application uses it.
    static const ManagedFirstRunSetup::Git& liveGit() {
        static const ManagedFirstRunSetup::Git live = ManagedFirstRunSetup::git();
        return live;
    }

    ManagedSetupResult install(bool force = false, const std::string& agents = "AGENTS.md",
                               std::function<void(const std::string&)> marks = {}) {
        return ManagedFirstRunSetup::installStarter(kit, decks, registry, force, agents, marks);
    }

    platform::Json registryJson() { return *platform::parseJson(readText(registry)); }
};

TEST_F(StarterSetup, AFreshUserGetsTheDeckAndOneRegistryEntry) {
    auto r = install();
    ASSERT_TRUE(r) << r.error().description();
    EXPECT_EQ(registryJson(), platform::Json({{"starter", deck}}));
    EXPECT_FALSE(stdfs::exists(marker));
    EXPECT_EQ(readText(stdfs::path(deck) / "deck.css"), "css");
    EXPECT_TRUE(stdfs::exists(stdfs::path(deck) / "kit-manifest.json"));
    EXPECT_EQ(readText(stdfs::path(deck) / "AGENTS.md"), "agents");
    EXPECT_EQ(readText(stdfs::path(deck) / "DESIGN.md"), "design");
    EXPECT_EQ(readText(stdfs::path(deck) / "assets/logo.svg"), "<svg/>");
    // The toolkit's hidden-slides.js is copied; the seed does not replace it.
    EXPECT_EQ(readText(stdfs::path(deck) / "hidden-slides.js"), "window.DECK_HIDDEN = [\"x\"];\n");
    EXPECT_EQ(readText(stdfs::path(deck) / "notes-en.js"),
              "window.DECK_LANGS = window.DECK_LANGS || {};\nwindow.DECK_LANGS[\"en\"] = { label: "
              "\"English\", fields: [], notes: {} };\n");
    EXPECT_FALSE(stdfs::exists(stdfs::path(deck) / ".hidden"));
}

TEST_F(StarterSetup, AnIntactUnregisteredDeckIsAdoptedUntouched) {
    ASSERT_TRUE(install());
    stdfs::remove(registry);
    writeText(stdfs::path(deck) / "deck.html", "my own edits");
    ASSERT_TRUE(install());
    EXPECT_EQ(registryJson(), platform::Json({{"starter", deck}}));
    EXPECT_EQ(readText(stdfs::path(deck) / "deck.html"), "my own edits");
}

TEST_F(StarterSetup, AStarterRegisteredElsewhereIsLeftAlone) {
    writeText(registry, "{\"starter\":\"/elsewhere\",\"talk\":\"/decks/talk\"}");
    ASSERT_TRUE(install());
    EXPECT_FALSE(stdfs::exists(deck));
    EXPECT_EQ(readText(registry), "{\"starter\":\"/elsewhere\",\"talk\":\"/decks/talk\"}");
}

TEST_F(StarterSetup, AnUnusableRegistryStopsTheSetUp) {
    struct Case {
        std::string content;
        std::string detail;  // empty: the JSON reader's text
    };
    const Case cases[] = {
        {"{\"starter\": 1}", "existing registry is not a string-to-string JSON object"},
        {"[\"starter\"]", "existing registry is not a string-to-string JSON object"},
        {"", ""},
    };
    for (const auto& c : cases) {
        writeText(registry, c.content);
        auto r = install();
        ASSERT_FALSE(r) << c.content;
        EXPECT_EQ(r.error().operation, Op::registry);
        EXPECT_EQ(r.error().member, registry);
        if (!c.detail.empty()) {
            EXPECT_EQ(r.error().detail, c.detail);
        }
    }
    EXPECT_FALSE(stdfs::exists(deck));
}

TEST_F(StarterSetup, AnInterruptedSetUpIsRepeatedAndAMissingSourceKeepsTheMarker) {
    stdfs::remove(stdfs::path(kit) / "DESIGN.md");
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              (ManagedSetupFailure{Op::starter, kit + "/DESIGN.md", "required source is missing"}));
    EXPECT_TRUE(stdfs::exists(marker));
    EXPECT_TRUE(stdfs::exists(stdfs::path(deck) / "deck.html"));
    EXPECT_FALSE(stdfs::exists(registry));

    // The marker makes the next run do the whole set-up although the core files are there.
    writeText(stdfs::path(kit) / "DESIGN.md", "design");
    ASSERT_TRUE(install());
    EXPECT_FALSE(stdfs::exists(marker));
    EXPECT_EQ(readText(stdfs::path(deck) / "DESIGN.md"), "design");
}

TEST_F(StarterSetup, ForceReplacesTheDeckButKeepsTheUsersSeeds) {
    ASSERT_TRUE(install());
    writeText(stdfs::path(deck) / "deck.html", "edited");
    writeText(stdfs::path(deck) / "notes-en.js", "mine");
    writeText(stdfs::path(deck) / "assets/extra.png", "x");
    ASSERT_TRUE(install(true));
    EXPECT_EQ(readText(stdfs::path(deck) / "deck.html"), "<section class=\"slide\"></section>");
    EXPECT_EQ(readText(stdfs::path(deck) / "notes-en.js"), "mine");
    EXPECT_FALSE(stdfs::exists(stdfs::path(deck) / "assets/extra.png"));
}

TEST_F(StarterSetup, ADriveThatCannotHoldDecksIsRefusedFirst) {
    writeText(registry, "not json");
    ManagedFirstRunSetup::newDeckRefusal() = [](const std::string&) {
        return std::optional<std::string>("no decks here.");
    };
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ManagedSetupFailure{Op::decksDrive, decks, "no decks here."}));
    EXPECT_FALSE(stdfs::exists(decks));
}

TEST_F(StarterSetup, TheNativeProfileFiltersTheTemplateAndAddsMarks) {
    std::string marked;
    auto r =
        install(false, "profile-docs/mac/AGENTS.md", [&](const std::string& d) { marked = d; });
    ASSERT_TRUE(r) << r.error().description();
    EXPECT_EQ(readText(stdfs::path(deck) / "AGENTS.md"), "mac agents");
    EXPECT_FALSE(stdfs::exists(stdfs::path(deck) / "kit-manifest.json"));
    EXPECT_FALSE(stdfs::exists(stdfs::path(deck) / "tool.py"));
    EXPECT_TRUE(stdfs::exists(stdfs::path(deck) / "deck.css"));
    EXPECT_EQ(marked, deck);

    auto unsupported = install(false, "docs/AGENTS.md");
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().detail, "unsupported profile agent-instructions source");
}

TEST_F(StarterSetup, ShippedMarksThatCannotBeWrittenAreOnlyLogged) {
    platform::log::setCapture(true);
    ManagedFirstRunSetup::shippedMarks(kit)(deck);
    auto lines = platform::log::captured();
    platform::log::setCapture(false);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(
                  "corvantis diagnostic: [demo-example-marks-missing] phase=first-run code=", 0),
              0u);
}

TEST_F(StarterSetup, TheDeckGitServiceMakesTheFirstCheckIn) {
    std::string config = dir.str() + "/gitconfig";
    writeText(config, "[user]\n\tname = t\n\temail = t@example.com\n");
    testing::ScopedEnv global("GIT_CONFIG_GLOBAL", config);
    testing::ScopedEnv nosystem("GIT_CONFIG_NOSYSTEM", "1");
    ManagedFirstRunSetup::git() = liveGit();
    ASSERT_TRUE(install());
    platform::ProcessOptions log;
    log.arguments = {"/usr/bin/git", "-c", "safe.directory=*", "log", "--format=%s"};
    log.workingDirectory = deck;
    auto subjects = platform::Process::run(log);
    ASSERT_TRUE(subjects);
    EXPECT_EQ(platform::toString(subjects->output.bytes), "starter deck (dudodozo self-install)\n");
}

TEST_F(StarterSetup, WithGitTheDeckIsCheckedInForItsPaths) {
    std::string emptyConfig = dir.str() + "/gitconfig";
    writeText(emptyConfig, "");
    auto& git = ManagedFirstRunSetup::git();
    git.promptFreeExecutable = [] { return std::optional<std::string>("/usr/bin/git"); };
    git.run = [&](const std::string& exe, const std::vector<std::string>& args,
                  const std::string& folder,
                  platform::Clock::MonotonicInstant deadline) -> std::optional<int> {
        platform::ProcessOptions options;
        options.arguments = {exe};
        options.arguments.insert(options.arguments.end(), args.begin(), args.end());
        options.workingDirectory = folder;
        options.environment =
            std::map<std::string, std::string>{{"GIT_CONFIG_GLOBAL", emptyConfig},
                                               {"GIT_CONFIG_NOSYSTEM", "1"},
                                               {"GIT_AUTHOR_NAME", "t"},
                                               {"GIT_AUTHOR_EMAIL", "t@example.com"},
                                               {"GIT_COMMITTER_NAME", "t"},
                                               {"GIT_COMMITTER_EMAIL", "t@example.com"},
                                               {"HOME", dir.str()},
                                               {"PATH", "/usr/bin:/bin"}};
        options.deadline = deadline;
        auto result = platform::Process::run(options);
        if (!result || result->timedOut || !result->status.exited()) return std::nullopt;
        return result->status.code;
    };
    writeText(stdfs::path(kit) / "starter/extra.md", "extra");
    ASSERT_TRUE(install());
    platform::ProcessOptions ls;
    ls.arguments = {"/usr/bin/git", "-c", "safe.directory=*", "ls-files"};
    ls.workingDirectory = deck;
    ls.environment =
        std::map<std::string, std::string>{{"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", dir.str()}};
    auto files = platform::Process::run(ls);
    ASSERT_TRUE(files);
    EXPECT_EQ(
        platform::toString(files->output.bytes),
        "AGENTS.md\nDESIGN.md\nassets/logo.svg\ndeck.css\ndeck.html\nextra.md\nhidden-slides.js\n"
        "kit-manifest.json\nnotes-en.js\nnotes-sk.js\npresenter-notes-EN.md\npresenter-notes-SK."
        "md\n"
        "tool.py\n");
}

class SkillInstall : public ::testing::Test {
  protected:
    TempDir dir{"skill"};
    std::string kit = dir.str() + "/kit";
    std::string claude = dir.str() + "/home/.claude";
    std::string target = claude + "/skills/dudodozo/SKILL.md";
    std::string macSkill = "mac skill v2\n";

    void SetUp() override {
        writeText(stdfs::path(kit) / "skill/SKILL.md", "first-run skill\n");
        ::chmod((kit + "/skill/SKILL.md").c_str(), 0640);
        writeText(stdfs::path(kit) / "profile-docs/mac/skill/SKILL.md", macSkill);
        ManagedFirstRunSetup::earlierShippedSkillDigests() = {sha256("mac skill v1\n")};
    }
    void TearDown() override { ManagedFirstRunSetup::earlierShippedSkillDigests().clear(); }

    static std::string sha256(const std::string& text) { return platform::sha256Hex(text); }

    ManagedSetupResult firstRun() {
        return ManagedFirstRunSetup::installClaudeSkillIfPresent(kit, claude, std::nullopt);
    }
    ManagedSetupResult native() {
        return ManagedFirstRunSetup::installClaudeSkillIfPresent(kit, claude, sha256(macSkill));
    }
    std::set<std::string> skillFolder() {
        std::set<std::string> names;
        for (const auto& e : stdfs::directory_iterator(claude + "/skills/dudodozo"))
            names.insert(e.path().filename());
        return names;
    }
};

TEST_F(SkillInstall, NoClaudeFolderMeansNothingToDo) {
    ASSERT_TRUE(firstRun());
    EXPECT_FALSE(stdfs::exists(dir.str() + "/home"));
}

TEST_F(SkillInstall, TheFirstRunPublishesWithTheSourceModeAndNeverReplaces) {
    stdfs::create_directories(claude);
    ASSERT_TRUE(firstRun());
    EXPECT_EQ(readText(target), "first-run skill\n");
    EXPECT_EQ(stdfs::status(target).permissions(), stdfs::perms(0640));
    EXPECT_EQ(stdfs::status(claude + "/skills/dudodozo").permissions(), stdfs::perms(0755));
    EXPECT_EQ(skillFolder(), (std::set<std::string>{"SKILL.md"}));
    writeText(target, "the user's own\n");
    ASSERT_TRUE(firstRun());
    EXPECT_EQ(readText(target), "the user's own\n");
}

TEST_F(SkillInstall, TheNativeProfileReplacesOnlyAnEarlierShippedFile) {
    stdfs::create_directories(claude + "/skills/dudodozo");
    writeText(target, "mac skill v1\n");
    auto r = native();
    ASSERT_TRUE(r) << r.error().description();
    EXPECT_EQ(readText(target), macSkill);
    EXPECT_EQ(skillFolder(), (std::set<std::string>{"SKILL.md"}));

    writeText(target, "edited by the user\n");
    ASSERT_TRUE(native());
    EXPECT_EQ(readText(target), "edited by the user\n");
}

TEST_F(SkillInstall, LinksAreNeverFollowed) {
    stdfs::create_directories(claude + "/skills/dudodozo");
    writeText(dir.str() + "/elsewhere.md", "mac skill v1\n");
    stdfs::create_symlink(dir.str() + "/elsewhere.md", target);
    ASSERT_TRUE(native());
    EXPECT_TRUE(stdfs::is_symlink(target));
    EXPECT_EQ(readText(dir.str() + "/elsewhere.md"), "mac skill v1\n");

    TempDir other("skill");
    std::string linkedClaude = other.str() + "/.claude";
    stdfs::create_directories(other.str() + "/real/skills");
    stdfs::create_directory_symlink(other.str() + "/real", linkedClaude);
    auto r = ManagedFirstRunSetup::installClaudeSkillIfPresent(kit, linkedClaude, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().operation, Op::claudeSkill);
    EXPECT_EQ(r.error().member, linkedClaude);
    EXPECT_FALSE(stdfs::exists(other.str() + "/real/skills/dudodozo"));

    stdfs::create_directories(claude);
    stdfs::remove_all(claude + "/skills");
    stdfs::create_directories(other.str() + "/skills-target");
    stdfs::create_directory_symlink(other.str() + "/skills-target", claude + "/skills");
    ASSERT_FALSE(firstRun());
    EXPECT_TRUE(stdfs::is_empty(other.str() + "/skills-target"));
}

TEST_F(SkillInstall, MacSkillBytesMustMatchTheVerifiedKit) {
    stdfs::create_directories(claude);
    writeText(stdfs::path(kit) / "profile-docs/mac/skill/SKILL.md", "tampered\n");
    auto r = native();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (ManagedSetupFailure{Op::claudeSkill, "profile-docs/mac/skill/SKILL.md",
                                              "Mac skill bytes do not match the verified kit"}));
    EXPECT_FALSE(stdfs::exists(target));
    EXPECT_EQ(skillFolder(), std::set<std::string>{});
}

TEST_F(SkillInstall, TheNativeSkillDigestComesFromTheExactRecord) {
    std::string record =
        "{\"runtimeManifest\":{\"files\":{\"profile-docs/mac/skill/SKILL.md\":{\"sha256\":\"" +
        sha256(macSkill) + "\",\"mode\":420}}}}";
    writeText(stdfs::path(kit) / "dudodozo-release.json", record);
    EXPECT_EQ(ManagedFirstRunSetup::verifiedNativeClaudeSkill(kit, sha256(record)),
              sha256(macSkill));
    EXPECT_EQ(ManagedFirstRunSetup::verifiedNativeClaudeSkill(kit, sha256(record + " ")),
              std::nullopt);
}

}  // namespace
}  // namespace dudodozo
