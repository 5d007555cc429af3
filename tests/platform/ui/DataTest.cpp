// Pasteboards, drag destinations and animations against a manual clock.
#include <gtest/gtest.h>

#include "UiFixture.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Pasteboard.h"
#include "platform/ui/Screen.h"

namespace dudodozo::platform::ui {
namespace {

TEST(UiPasteboard, CountsChangesAndAnswersByType) {
    Pasteboard& board = Pasteboard::named("corvantis.test.copy");
    EXPECT_NE(&board, &Pasteboard::general());
    EXPECT_EQ(&board, &Pasteboard::named("corvantis.test.copy"));
    int start = board.changeCount();
    EXPECT_EQ(board.clearContents(), start + 1);
    PasteboardItem item;
    item.setString("slide 3", PasteboardType::string);
    item.setString("<p>slide 3</p>", PasteboardType::html);
    PasteboardItem file;
    file.setString("file:///tmp/a.png", PasteboardType::fileURL);
    board.writeObjects({item, file});
    EXPECT_EQ(board.changeCount(), start + 2);
    EXPECT_EQ(board.types(), (std::vector<std::string>{PasteboardType::string, PasteboardType::html,
                                                       PasteboardType::fileURL}));
    EXPECT_EQ(board.string(), "slide 3");
    EXPECT_EQ(board.string(PasteboardType::fileURL), "file:///tmp/a.png");
    EXPECT_EQ(board.availableType({PasteboardType::png, PasteboardType::html}),
              PasteboardType::html);
    EXPECT_FALSE(board.string(PasteboardType::png));

    struct Mirror : PasteboardBackend {
        int changes = 0;
        std::optional<std::string> outside;
        void contentsChanged(Pasteboard&) override { ++changes; }
        void willRead(Pasteboard& p) override {
            if (!outside) return;
            PasteboardItem i;
            i.setString(*outside, PasteboardType::string);
            p.takeOutsideContents({i});
            outside.reset();
        }
    };
    auto mirror = std::make_shared<Mirror>();
    board.setBackend(mirror);
    board.clearContents();
    board.setString("ours");
    EXPECT_EQ(mirror->changes, 2);
    mirror->outside = "from another application";
    int before = board.changeCount();
    EXPECT_EQ(board.string(), "from another application");
    EXPECT_EQ(board.changeCount(), before + 1);
    EXPECT_EQ(mirror->changes, 2);  // outside data is not echoed back
    board.setBackend(nullptr);
}

class DropView : public View {
  public:
    using View::View;
    std::vector<std::string> log;
    DragOperation offer = DragOperation::copy;
    DragOperation draggingEntered(const DraggingInfo&) override {
        log.push_back("entered");
        return offer;
    }
    DragOperation draggingUpdated(const DraggingInfo&) override { return offer; }
    void draggingExited(const DraggingInfo*) override { log.push_back("exited"); }
    bool performDragOperation(const DraggingInfo& info) override {
        log.push_back("perform " + info.pasteboard->string(PasteboardType::fileURL).value_or(""));
        return true;
    }
    void concludeDragOperation(const DraggingInfo*) override { log.push_back("conclude"); }
};

TEST_F(UiTest, DropsReachTheViewRegisteredForTheirType) {
    auto target = make<DropView>(Rect{100, 0, 100, 100});
    target->registerForDraggedTypes({PasteboardType::fileURL});
    auto child = make<View>(Rect{10, 10, 20, 20});  // drops on it go to its registered parent
    target->addSubview(child);
    content().addSubview(target);
    Pasteboard& drag = Pasteboard::drag();
    drag.clearContents();
    drag.setString("just text");
    auto d = driver();
    EXPECT_FALSE(d.drop(drag, {10, 10}, {150, 50}));
    EXPECT_TRUE(target->log.empty());
    drag.clearContents();
    drag.setString("file:///tmp/deck.html", PasteboardType::fileURL);
    // The source allows only moving: a copy-only destination refuses.
    EXPECT_FALSE(d.drop(drag, {10, 10}, {115, 15}, DragOperation::move));
    EXPECT_EQ(target->log, (std::vector<std::string>{"entered", "exited"}));
    target->log.clear();
    EXPECT_TRUE(d.drop(drag, {10, 10}, {115, 15}));
    EXPECT_EQ(target->log,
              (std::vector<std::string>{"entered", "perform file:///tmp/deck.html", "conclude"}));
    target->log.clear();
    // Passing over and leaving again.
    DraggingInfo info{&drag, {150, 50}};
    window->draggingUpdated(info);
    info.draggingLocation = {20, 20};
    EXPECT_EQ(window->draggingUpdated(info), DragOperation::none);
    EXPECT_EQ(target->log, (std::vector<std::string>{"entered", "exited"}));
}

TEST_F(UiTest, AnimationsChangeTheModelAtOnceAndThePresentationOverTime) {
    ManualClock clock;
    Clock::setCurrent(&clock);
    window->setBackgroundColor(Color::whiteColor());
    auto v = make<View>(Rect{0, 0, 50, 50});
    v->setWantsLayer(true);
    v->layer().backgroundColor = Rgba{0, 0, 0, 1};
    content().addSubview(v);
    int completions = 0;
    AnimationContext::runAnimationGroup(
        [&](AnimationContext& ctx) {
            ctx.duration = 1;
            ctx.timingFunction = TimingFunction::linear;
            animator(*v).setAlphaValue(0);
            animator(*v).setFrameOrigin({100, 0});
        },
        [&] { ++completions; });
    EXPECT_EQ(v->alphaValue(), 0);
    EXPECT_EQ(v->frame().origin, (Point{100, 0}));
    EXPECT_EQ(window->viewAt({110, 10}), v.get());  // hit testing follows the model
    clock.advance(0.25);
    EXPECT_NEAR(AnimationContext::presentationAlpha(*v), 0.75, 1e-9);
    EXPECT_EQ(AnimationContext::presentationFrame(*v).origin, (Point{25, 0}));
    Bitmap image = window->renderToImage();
    EXPECT_TRUE(image.colorAt({40, 75}).nearlyEquals({0.25, 0.25, 0.25, 1}, 1.5 / 255));
    EXPECT_EQ(completions, 0);
    // Starting again from where it shows.
    AnimationContext::runAnimationGroup([&](AnimationContext& ctx) {
        ctx.duration = 2;
        ctx.timingFunction = TimingFunction::easeInEaseOut;
        animator(*v).setAlphaValue(1);
    });
    EXPECT_EQ(completions, 0);  // the frame still moves
    clock.advance(1);
    EXPECT_EQ(completions, 1);  // interrupted alpha and finished frame: the group is done
    EXPECT_NEAR(AnimationContext::presentationAlpha(*v), 0.875, 1e-6);  // halfway, symmetric curve
    clock.advance(1);
    EXPECT_FALSE(AnimationContext::hasRunningAnimations());
    EXPECT_EQ(AnimationContext::presentationAlpha(*v), 1);

    Workspace::setReduceMotion(true);
    bool done = false;
    AnimationContext::runAnimationGroup(
        [&](AnimationContext& ctx) {
            ctx.duration = 5;
            animator(*v).setAlphaValue(0.5);
        },
        [&] { done = true; });
    Workspace::setReduceMotion(false);
    EXPECT_TRUE(done);
    EXPECT_EQ(AnimationContext::presentationAlpha(*v), 0.5);
    EXPECT_NEAR(timingProgress(TimingFunction::easeIn, 0.5), 0.3153, 1e-3);
}

}  // namespace
}  // namespace dudodozo::platform::ui
