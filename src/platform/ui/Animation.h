// Animation: the animation context, animator setters and the clock they follow, as
// NSAnimationContext and view.animator().
//
// Model values change at once (frame(), alphaValue() answer the new value; hit testing and
// layout use them); presentation values follow the clock from the old value to the new over
// the duration, and the renderer draws those. A group's completion runs once its animations
// have finished (or at once when it made none, or when reduce motion is on, which makes every
// duration zero). On screen a backend ticks animations from its frame clock; tests install a
// ManualClock and advance it.
//
// Used on the interface's thread.
#pragma once

#include <functional>
#include <memory>

#include "platform/ui/Geometry.h"

namespace dudodozo::platform::ui {

class View;

class Clock {
  public:
    virtual ~Clock() = default;
    // Seconds on a monotonic scale.
    virtual double now() const = 0;
    static Clock& current();
    // Installs a clock (not owned); nullptr restores the system's monotonic clock.
    static void setCurrent(Clock* clock);
};

// A clock that moves only when told, for tests.
class ManualClock : public Clock {
  public:
    double now() const override { return now_; }
    // Moves time forward and ticks the running animations.
    void advance(double seconds);

  private:
    double now_ = 1000;
};

enum class TimingFunction { linear, easeIn, easeOut, easeInEaseOut, defaultTiming };

// The progress (0...1) a timing function gives at a fraction of the duration.
double timingProgress(TimingFunction function, double fraction);

class AnimationContext {
  public:
    // Runs `changes` with a context whose duration and timing the animator setters inside use.
    static void runAnimationGroup(const std::function<void(AnimationContext&)>& changes,
                                  std::function<void()> completion = {});
    // The context of the group being built, or nullptr.
    static AnimationContext* current();

    double duration = 0.25;
    TimingFunction timingFunction = TimingFunction::defaultTiming;
    bool allowsImplicitAnimation = false;

    // Brings the animations to the clock's time: finished ones end and completions run.
    static void tick();
    static bool hasRunningAnimations();
    // What the renderer draws for a view.
    static double presentationAlpha(const View& view);
    static Rect presentationFrame(const View& view);
    static Point presentationBoundsOrigin(const View& view);
    // Ends every animation at its model value (completions run).
    static void finishAll();
};

// The animator of a view: setters that animate.
class Animator {
  public:
    explicit Animator(View& view) : view_(&view) {}
    void setAlphaValue(double alpha);
    void setFrame(const Rect& frame);
    void setFrameOrigin(Point origin);
    void setFrameSize(Size size);
    void setBoundsOrigin(Point origin);

  private:
    View* view_;
};

inline Animator animator(View& view) {
    return Animator(view);
}

}  // namespace dudodozo::platform::ui
