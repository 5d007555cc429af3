#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Crypto.h"
#include "store/git/service/ServiceFixture.h"

namespace dudodozo {
namespace {

using Service = NativeDeckGitService;
using Kind = Service::Failure::Kind;
namespace stdfs = std::filesystem;

std::string sha(const std::string& text) {
    return platform::hexEncode(platform::Sha256::digest(text));
}

class NativeDeckGitServiceContentCommit : public testing::DeckGitServiceTest {
  protected:
    Service::ContentClaim claim(std::map<std::string, std::string> expected,
                                const std::string& message = "turn") {
        auto pinned = root();
        return {message, std::move(expected), pinned.device, pinned.inode, std::nullopt, false};
    }
    // The verified commit of a search that must not fail.
    std::optional<std::string> verify(const Service::ContentClaim& c) {
        auto result = service().verifiedContentCommit(c);
        EXPECT_TRUE(result) << result.error().description();
        return result.value_or(std::nullopt);
    }
};

TEST_F(NativeDeckGitServiceContentCommit, FindsTheOneCommitThatHoldsTheClaim) {
    write("deck.html", "v1");
    write("old.md", "gone soon");
    const std::string initial = commitAll("start");
    write("deck.html", "v2");
    stdfs::remove(deck_ / "old.md");
    const std::string turn = commitAll("turn");

    EXPECT_EQ(verify(claim({{"deck.html", sha("v2")}, {"old.md", "missing"}})),
              std::optional<std::string>(turn));
    // All "missing": the commit that deleted exactly those paths.
    write("deck.html", "v3");
    commitAll("other");
    stdfs::remove(deck_ / "deck.html");
    const std::string deletion = commitAll("delete");
    EXPECT_EQ(verify(claim({{"deck.html", "missing"}}, "delete")),
              std::optional<std::string>(deletion));

    // A retained hint is the only candidate; one that does not exist verifies nothing.
    auto hinted = claim({{"deck.html", sha("v2")}, {"old.md", "missing"}});
    hinted.commitHint = turn;
    EXPECT_EQ(verify(hinted), std::optional<std::string>(turn));
    hinted.commitHint = std::string(40, '1');
    EXPECT_EQ(verify(hinted), std::optional<std::string>());

    // The first commit only with requireInitial.
    auto first = claim({{"deck.html", sha("v1")}, {"old.md", sha("gone soon")}}, "start");
    first.requireInitial = true;
    EXPECT_EQ(verify(first), std::optional<std::string>(initial));
    auto notFirst = claim({{"deck.html", sha("v2")}, {"old.md", "missing"}});
    notFirst.requireInitial = true;
    EXPECT_EQ(verify(notFirst), std::optional<std::string>());
}

TEST_F(NativeDeckGitServiceContentCommit, AmbiguousOrWiderCommitsVerifyNothing) {
    write("deck.html", "a");
    commitAll("base");
    write("deck.html", "b");
    write("extra.md", "x");
    commitAll("turn");
    // The commit also changed an unclaimed path.
    EXPECT_EQ(verify(claim({{"deck.html", sha("b")}})), std::optional<std::string>());

    write("deck.html", "c");
    commitAll("twin");
    write("deck.html", "a");
    commitAll("back");
    write("deck.html", "c");
    commitAll("twin");
    // Two commits with the same subject and content.
    EXPECT_EQ(verify(claim({{"deck.html", sha("c")}}, "twin")), std::optional<std::string>());
}

TEST_F(NativeDeckGitServiceContentCommit, ALinkAtAClaimedPathFailsTheWholeSearch) {
    write("deck.html", "a");
    commitAll("base");
    stdfs::remove(deck_ / "deck.html");
    stdfs::create_symlink("elsewhere", deck_ / "deck.html");
    commitAll("turn");
    auto result = service().verifiedContentCommit(claim({{"deck.html", sha("a")}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::unsafeTree);
}

TEST_F(NativeDeckGitServiceContentCommit, InvalidClaims) {
    write("deck.html", "a");
    commitAll("base");
    std::vector<Service::ContentClaim> claims = {
        claim({}),
        claim({{"deck.html", std::string(64, 'A')}}),
        claim({{"deck.html", std::string(40, 'a')}}),
        claim({{"../deck.html", "missing"}}),
        claim({{"a//b", "missing"}}),
    };
    auto otherRoot = claim({{"deck.html", "missing"}});
    otherRoot.rootInode += 1;
    claims.push_back(otherRoot);
    for (const auto& c : claims) {
        auto result = service().verifiedContentCommit(c);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
                  Service::Failure::invalidOutput("Invalid native settlement content claim"));
    }
    auto hinted = claim({{"deck.html", "missing"}});
    hinted.commitHint = "HEAD";
    EXPECT_EQ(service().verifiedContentCommit(hinted).error(),
              Service::Failure::invalidOutput("Invalid retained commit"));
}

}  // namespace
}  // namespace dudodozo
