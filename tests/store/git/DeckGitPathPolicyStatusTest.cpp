#include <gtest/gtest.h>

#include <string>

#include "store/git/DeckGitPathPolicy.h"

namespace dudodozo {
namespace {

using Policy = DeckGitPathPolicy;
using namespace std::string_literals;

TEST(DeckGitPathPolicyStatus, AutoCheckInUntrackedMaterial) {
    struct Case {
        std::string path;
        bool taken;
    } cases[] = {
        {"deck.html", true},  // the selected source
        {"deck.config.json", true},
        {"deck-langs.json", true},
        {"hidden-slides.js", true},
        {"review.md", true},
        {"presenter-notes-EN.md", true},
        {"presenter-notes-pt-BR.md", true},
        {"presenter-notes-english.md", false},
        {"assets/img/a.PNG", true},
        {"assets/a.heic", true},
        {"assets/.cache/a.png", false},
        {"assets//a.png", false},
        {"assets/a", false},
        {"assets/notes.md", false},
        {"notes.md", false},
        {"other.html", false},
        {"feedback/open.md", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Policy::isAutoCheckInUntrackedMaterial(c.path, "deck.html"), c.taken) << c.path;
    }
}

TEST(DeckGitPathPolicyStatus, CheckinWorthyAndMaterialChanges) {
    struct Case {
        std::string status;
        bool worthy;
        bool material;
    } cases[] = {
        {"", false, false},
        {" M deck.html\n", true, true},
        {"?? scratch.txt\n", false, false},
        {"?? style.css\n", true, true},
        {"M", true, true},  // too short to read
        {" M .dudodozo-publication.lock\n", false, false},
        {" M README\n", true, false},
        {"?? assets/x.bin\n", true, true},
        {"XM deck.html\n", true, true},
        {"R  new.html\0old.txt\0"s, true, true},
        {"R  new.html\0"s, true, true},  // a rename without its second record
        {"R  notes.txt\0old.txt\0"s, true, false},
        {" M README\0?? scratch.txt\0"s, true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Policy::hasCheckinWorthyChanges(c.status), c.worthy) << c.status;
        EXPECT_EQ(Policy::hasDeckMaterialChanges(c.status), c.material) << c.status;
    }
}

TEST(DeckGitPathPolicyStatus, AITurnBaselineChanges) {
    struct Case {
        std::string status;
        std::string source;
        bool changed;
    } cases[] = {
        {"", "deck.html", false},
        {" M deck.html", "deck.html", true},  // not ended by a NUL
        {"?? scratch/\0"s, "deck.html", false},
        {"?? notes.md\0"s, "deck.html", false},
        {"?? deck.html\0"s, "deck.html", true},
        {"UU deck.html\0"s, "deck.html", true},
        {"?? ../x.html\0"s, "deck.html", true},
        {"?? x.html\0"s, "decks/a.html", true},
        {" M README\0"s, "deck.html", false},
        {" M deck.html\0"s, "deck.html", true},
        {"XY deck.html\0"s, "deck.html", true},  // not a known pair
        {"R  new.html\0old.html\0"s, "deck.html", true},
        {"R  new.txt\0"s, "deck.html", true},  // the former path is missing
        {"R  new.txt\0old.txt\0"s, "deck.html", false},
        {" M a//b.html\0"s, "deck.html", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Policy::hasAITurnBaselineChanges(c.status, c.source), c.changed)
            << c.status << " / " << c.source;
    }
}

}  // namespace
}  // namespace dudodozo
