// Frame autosave: a named window keeps its frame in the user defaults and takes it back.
#include <gtest/gtest.h>

#include "platform/Defaults.h"
#include "platform/Dispatch.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

namespace dudodozo::platform::ui {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "NSWindow Frame test.frame";

class FrameAutosave : public ::testing::Test {
  protected:
    void SetUp() override {
        Screen::setScreens({Screen({0, 0, 1440, 900}, {0, 0, 1440, 875}, 1, "Built-in", 1u)});
        (void)UserDefaults::standard().remove(kKey);
    }
    void TearDown() override {
        Screen::setScreens({});
        (void)UserDefaults::standard().remove(kKey);
    }
    std::shared_ptr<Window> make() { return std::make_shared<Window>(Rect{100, 100, 400, 300}); }
    bool keptIs(const std::string& prefix) {
        return MainQueue::shared().runUntil(
            [&] {
                auto text = UserDefaults::standard().getString(kKey);
                return text && text->starts_with(prefix);
            },
            5s);
    }
};

TEST_F(FrameAutosave, AWindowKeepsItsFrameAndTheNextWindowOfThatNameTakesIt) {
    auto first = make();
    ASSERT_TRUE(first->setFrameAutosaveName("test.frame"));
    // One window per name.
    auto other = make();
    EXPECT_FALSE(other->setFrameAutosaveName("test.frame"));
    EXPECT_EQ(other->frameAutosaveName(), "");

    first->setFrame({150, 160, 500, 350});
    first->setFrame({160, 170, 520, 360});
    ASSERT_TRUE(keptIs("160 170 520 360 0 0 1440 900"));

    // The name is free again once the window is gone; a new window takes the kept frame.
    first.reset();
    auto second = make();
    ASSERT_TRUE(second->setFrameAutosaveName("test.frame"));
    EXPECT_EQ(second->frame(), (Rect{160, 170, 520, 360}));
}

TEST_F(FrameAutosave, AFrameThatCannotBeUsedIsNotTaken) {
    for (const char* kept :
         {"3000 3000 400 300 0 0 1440 900 ", "damaged", "10 10 0 300 ", "10 10 nan 300 "}) {
        SCOPED_TRACE(kept);
        ASSERT_TRUE(UserDefaults::standard().setString(kKey, kept));
        auto window = make();
        const Rect initial = window->frame();
        ASSERT_TRUE(window->setFrameAutosaveName("test.frame"));
        EXPECT_EQ(window->frame(), initial);
    }
}

}  // namespace
}  // namespace dudodozo::platform::ui
