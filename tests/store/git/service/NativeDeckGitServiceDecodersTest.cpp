#include <gtest/gtest.h>

#include <string>

#include "platform/Bytes.h"
#include "store/git/service/NativeDeckGitService.h"

namespace dudodozo {
namespace {

using Service = NativeDeckGitService;
using Kind = Service::Failure::Kind;
using platform::toBytes;
using namespace std::string_literals;

const std::string kA(40, 'a');
const std::string kB(40, 'b');

TEST(NativeDeckGitServiceDecoders, ValidCommit) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {kA, true},
        {std::string(64, 'f'), true},
        {std::string(39, 'a'), false},
        {std::string(39, 'a') + "A", false},
        {kA + "\n", false},
        {" " + kA.substr(1), false},
        {"HEAD", false},
        {std::string(41, '0'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NativeDeckHistorySnapshot::validCommit(c.text), c.valid) << c.text;
    }
}

TEST(NativeDeckGitServiceDecoders, LogRows) {
    struct Case {
        std::string name;
        std::string output;
        std::optional<std::vector<Service::LogRow>> rows;  // none: the failure text below
        std::string failure;
    } cases[] = {
        {"empty", "", std::vector<Service::LogRow>{}, ""},
        {"two rows", kA + "\0"s + "10\0first\0\n"s + kB + "\0"s + "20\0second\0\n"s,
         std::vector<Service::LogRow>{{kA, 10, "first"}, {kB, 20, "second"}}, ""},
        {"empty last subject", kA + "\0"s + "10\0first\0\n"s + kB + "\0"s + "-5\0\0\n"s,
         std::vector<Service::LogRow>{{kA, 10, "first"}, {kB, -5, ""}}, ""},
        {"four fields", kA + "\0"s + "10\0first\0\n"s + kB + "\0"s, std::nullopt,
         "git log returned an incomplete row"},
        {"letter in time", kA + "\0"s + "1x\0s\0"s, std::nullopt,
         "git log returned an invalid commit row"},
        {"empty time", kA + "\0\0s\0"s, std::nullopt, "git log returned an invalid commit row"},
        {"short commit",
         "abc\0"
         "1\0s\0"s,
         std::nullopt, "git log returned an invalid commit row"},
        {"not UTF-8", kA + "\0"s + "1\0\xff\0"s, std::nullopt, "Git returned non-UTF-8 text"},
    };
    for (const auto& c : cases) {
        auto rows = Service::decodeLog(toBytes(c.output));
        if (c.rows) {
            ASSERT_TRUE(rows) << c.name << ": " << rows.error().description();
            EXPECT_EQ(*rows, *c.rows) << c.name;
        } else {
            ASSERT_FALSE(rows) << c.name;
            EXPECT_EQ(rows.error().kind, Kind::invalidOutput) << c.name;
            EXPECT_EQ(rows.error().description(), c.failure) << c.name;
        }
    }
}

TEST(NativeDeckGitServiceDecoders, TreeAndIndexListings) {
    const std::string blob = kA;
    struct Case {
        std::string name;
        std::string output;
        bool index;
        std::optional<std::set<std::string>> selection;
        std::optional<std::vector<std::string>> paths;  // none: the failure below
        Kind kind = Kind::invalidOutput;
        std::string failure;
    } cases[] = {
        {"tree", "100644 blob " + blob + "\tdeck.html\0"s + "100755 blob " + blob + "\trun.sh\0"s,
         false, std::nullopt, std::vector<std::string>{"deck.html", "run.sh"}, Kind::invalidOutput,
         ""},
        {"index", "100644 " + blob + " 0\tdeck.html\0"s, true, std::nullopt,
         std::vector<std::string>{"deck.html"}, Kind::invalidOutput, ""},
        {"conflict stage", "100644 " + blob + " 2\tdeck.html\0"s, true, std::nullopt, std::nullopt,
         Kind::unsafeTree, "Git index has unresolved entries for deck.html"},
        {"same path twice", "100644 " + blob + " 0\ta\0"s + "100644 " + blob + " 0\ta\0"s, true,
         std::nullopt, std::nullopt, Kind::unsafeTree, "Git index has unresolved entries for a"},
        {"submodule unselected",
         "160000 commit " + blob + "\tsub\0"s + "100644 blob " + blob + "\ta\0"s, false,
         std::set<std::string>{"a"}, std::vector<std::string>{"a"}, Kind::invalidOutput, ""},
        {"submodule selected", "160000 commit " + blob + "\tsub\0"s, false,
         std::set<std::string>{"sub"}, std::nullopt, Kind::unsafeTree,
         "Git history contains a non-regular object"},
        {"submodule in full listing", "160000 commit " + blob + "\tsub\0"s, false, std::nullopt,
         std::nullopt, Kind::unsafeTree, "Git history contains a non-regular object"},
        {"link", "120000 blob " + blob + "\tl\0"s, false, std::nullopt, std::nullopt,
         Kind::unsafeTree, "Git history contains a non-regular object"},
        {"dot-dot even unselected", "100644 blob " + blob + "\ta/../b\0"s, false,
         std::set<std::string>{"x"}, std::nullopt, Kind::invalidOutput,
         "Git returned an invalid tree entry"},
        {"empty component", "100644 blob " + blob + "\ta//b\0"s, false, std::nullopt, std::nullopt,
         Kind::invalidOutput, "Git returned an invalid tree entry"},
        {"no tab", "100644 blob " + blob + " a\0"s, false, std::nullopt, std::nullopt,
         Kind::invalidOutput, "Git returned an invalid tree entry"},
        {"two words", "100644 " + blob + "\ta\0"s, false, std::nullopt, std::nullopt,
         Kind::invalidOutput, "Git returned an incomplete tree entry"},
    };
    for (const auto& c : cases) {
        auto tree = Service::decodeTree(toBytes(c.output), c.index, c.selection);
        if (c.paths) {
            ASSERT_TRUE(tree) << c.name << ": " << tree.error().description();
            std::vector<std::string> paths;
            for (const auto& [path, entry] : *tree) {
                paths.push_back(path);
                EXPECT_EQ(entry.object, blob);
            }
            EXPECT_EQ(paths, *c.paths) << c.name;
        } else {
            ASSERT_FALSE(tree) << c.name;
            EXPECT_EQ(tree.error().kind, c.kind) << c.name;
            EXPECT_EQ(tree.error().description(), c.failure) << c.name;
        }
    }
}

TEST(NativeDeckGitServiceDecoders, DiagnosticAndRefusalCutByCharacters) {
    Service::GitResult run;
    run.standardError = toBytes(std::string(2000, 'a') + std::string(1000, 'b') + "\n");
    EXPECT_EQ(Service::diagnostic(run, "fallback"), std::string(1000, 'b'));
    EXPECT_EQ(Service::diagnostic(Service::GitResult{}, "fallback"), "fallback");
    run.standardError.clear();
    run.standardOutput = toBytes("  out \n");
    EXPECT_EQ(Service::diagnostic(run, "fallback"), "out");

    auto response = Service::refusal("code", std::string(500, 'x') + std::string(2000, 'y'), 409);
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(response.body["detail"], std::string(2000, 'y'));
    EXPECT_EQ(response.body.size(), 6u);
    EXPECT_EQ(response.body["source"], "refused");
    EXPECT_TRUE(response.wrote.empty());
    // "é" is two bytes; the cut keeps whole characters.
    std::string accents;
    for (int i = 0; i < 2100; ++i)
        accents += "\u00e9";
    auto cut = Service::refusal("code", accents, 409).body["detail"].get<std::string>();
    EXPECT_EQ(cut.size(), 4000u);
}

TEST(NativeDeckGitServiceDecoders, UntrackedPathsAndNULFields) {
    auto paths = Service::untrackedPaths(toBytes("?? new.png\0?? folder/\0 M deck.html\0"s));
    ASSERT_TRUE(paths);
    EXPECT_EQ(*paths, std::vector<std::string>{"new.png"});

    auto fields = Service::utf8NULFields(toBytes("\0a\0\0b\0"s));
    ASSERT_TRUE(fields);
    EXPECT_EQ(*fields, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(Service::utf8NULFields(toBytes("a\0\xc3\0"s)));
}

}  // namespace
}  // namespace dudodozo
