// A window of the headless interface for each test, and the application returned to its first
// state around it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/ui/Application.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/Driver.h"

namespace dudodozo::platform::ui {

class UiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Application::shared().reset();
        window = std::make_shared<Window>(Rect{100, 100, 200, 100});
        window->makeKeyAndOrderFront();
    }
    void TearDown() override { Application::shared().reset(); }

    View& content() { return *window->contentView(); }
    testing::Driver driver() { return testing::Driver(*window); }

    std::shared_ptr<Window> window;
};

// A view that records what reaches it.
class RecordingView : public View {
  public:
    using View::View;
    std::vector<std::string> log;
    bool takesFocus = false;
    bool flipped = false;
    bool isFlipped() const override { return flipped; }
    bool acceptsFirstResponder() const override { return takesFocus; }
    void mouseDown(const Event&) override { log.push_back("down"); }
    void mouseDragged(const Event&) override { log.push_back("dragged"); }
    void mouseUp(const Event&) override { log.push_back("up"); }
    void mouseEntered(const Event& e) override {
        log.push_back("entered " + std::to_string(e.trackingNumber));
    }
    void mouseExited(const Event& e) override {
        log.push_back("exited " + std::to_string(e.trackingNumber));
    }
    void mouseMoved(const Event&) override { log.push_back("moved"); }
    void keyDown(const Event& e) override {
        bool plain = !has(e.modifierFlags, ModifierFlags::command) &&
                     !has(e.modifierFlags, ModifierFlags::control);
        if (takesFocus && plain && e.keyCode != KeyCode::tab && e.keyCode != KeyCode::returnKey &&
            e.keyCode != KeyCode::escape) {
            log.push_back("key " + e.characters);
            return;
        }
        View::keyDown(e);
    }
};

}  // namespace dudodozo::platform::ui
