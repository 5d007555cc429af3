#include "platform/ui/Animation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "platform/ui/Screen.h"
#include "platform/ui/View.h"

namespace dudodozo::platform::ui {
namespace {

class SystemClock : public Clock {
  public:
    double now() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
};

Clock*& installed() {
    static Clock* clock = nullptr;
    return clock;
}

struct Group {
    std::function<void()> completion;
    int remaining = 0;
};

enum class Property { alpha, frame, boundsOrigin };

struct Running {
    std::weak_ptr<View> view;
    const View* key;
    Property property;
    Rect from;
    Rect to;
    double start;
    double duration;
    TimingFunction timing;
    std::shared_ptr<Group> group;
};

std::vector<Running>& running() {
    static std::vector<Running> list;
    return list;
}

std::vector<AnimationContext*>& contexts() {
    static std::vector<AnimationContext*> stack;
    return stack;
}

// The group of the innermost context being built.
std::vector<std::shared_ptr<Group>>& groups() {
    static std::vector<std::shared_ptr<Group>> stack;
    return stack;
}

double bezier(double a, double b, double t) {
    // One coordinate of a cubic from 0 to 1 with control values a and b.
    double u = 1 - t;
    return 3 * u * u * t * a + 3 * u * t * t * b + t * t * t;
}

double cubic(double x1, double y1, double x2, double y2, double x) {
    double lo = 0, hi = 1, t = x;
    for (int i = 0; i < 40; ++i) {
        double v = bezier(x1, x2, t);
        if (std::fabs(v - x) < 1e-7) break;
        (v < x ? lo : hi) = t;
        t = (lo + hi) / 2;
    }
    return bezier(y1, y2, t);
}

void finishGroup(const std::shared_ptr<Group>& g) {
    if (!g) return;
    if (--g->remaining == 0 && g->completion) {
        auto completion = std::move(g->completion);
        g->completion = nullptr;
        completion();
    }
}

Rect lerp(const Rect& a, const Rect& b, double p) {
    return {a.minX() + (b.minX() - a.minX()) * p, a.minY() + (b.minY() - a.minY()) * p,
            a.width() + (b.width() - a.width()) * p, a.height() + (b.height() - a.height()) * p};
}

std::optional<Rect> presentation(const View& view, Property property) {
    double now = Clock::current().now();
    for (const auto& r : running()) {
        if (r.key != &view || r.property != property) continue;
        double f = r.duration > 0 ? std::clamp((now - r.start) / r.duration, 0.0, 1.0) : 1.0;
        return lerp(r.from, r.to, timingProgress(r.timing, f));
    }
    return std::nullopt;
}

void animate(View& view, Property property, Rect from, Rect to) {
    AnimationContext* ctx = AnimationContext::current();
    double duration = ctx ? ctx->duration : 0.25;
    TimingFunction timing = ctx ? ctx->timingFunction : TimingFunction::defaultTiming;
    if (Workspace::accessibilityDisplayShouldReduceMotion()) duration = 0;
    // A new animation of the same property starts from what shows now.
    auto& list = running();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->key == &view && it->property == property) {
            auto g = it->group;
            list.erase(it);
            finishGroup(g);
            break;
        }
    }
    if (duration <= 0 || from == to) return;
    std::shared_ptr<Group> group = groups().empty() ? std::make_shared<Group>() : groups().back();
    ++group->remaining;
    list.push_back({view.weak_from_this(), &view, property, from, to, Clock::current().now(),
                    duration, timing, group});
}

}  // namespace

Clock& Clock::current() {
    static SystemClock system;
    return installed() ? *installed() : system;
}

void Clock::setCurrent(Clock* clock) {
    installed() = clock;
}

void ManualClock::advance(double seconds) {
    now_ += seconds;
    AnimationContext::tick();
}

double timingProgress(TimingFunction function, double x) {
    x = std::clamp(x, 0.0, 1.0);
    switch (function) {
        case TimingFunction::linear:
            return x;
        case TimingFunction::easeIn:
            return cubic(0.42, 0, 1, 1, x);
        case TimingFunction::easeOut:
            return cubic(0, 0, 0.58, 1, x);
        case TimingFunction::easeInEaseOut:
            return cubic(0.42, 0, 0.58, 1, x);
        case TimingFunction::defaultTiming:
            return cubic(0.25, 0.1, 0.25, 1, x);
    }
    return x;
}

void AnimationContext::runAnimationGroup(const std::function<void(AnimationContext&)>& changes,
                                         std::function<void()> completion) {
    AnimationContext context;
    auto group = std::make_shared<Group>();
    group->completion = std::move(completion);
    group->remaining = 1;  // held while the changes run
    contexts().push_back(&context);
    groups().push_back(group);
    changes(context);
    contexts().pop_back();
    groups().pop_back();
    finishGroup(group);
}

AnimationContext* AnimationContext::current() {
    return contexts().empty() ? nullptr : contexts().back();
}

void AnimationContext::tick() {
    double now = Clock::current().now();
    std::vector<std::shared_ptr<Group>> done;
    auto& list = running();
    for (auto it = list.begin(); it != list.end();) {
        bool gone = it->view.expired();
        if (gone || now >= it->start + it->duration) {
            if (auto v = it->view.lock()) v->setNeedsDisplay(true);
            done.push_back(it->group);
            it = list.erase(it);
        } else {
            if (auto v = it->view.lock()) v->setNeedsDisplay(true);
            ++it;
        }
    }
    for (auto& g : done)
        finishGroup(g);
}

bool AnimationContext::hasRunningAnimations() {
    return !running().empty();
}

void AnimationContext::finishAll() {
    auto list = std::move(running());
    running().clear();
    for (auto& r : list)
        finishGroup(r.group);
}

double AnimationContext::presentationAlpha(const View& view) {
    auto r = presentation(view, Property::alpha);
    return r ? r->minX() : view.alphaValue();
}

Rect AnimationContext::presentationFrame(const View& view) {
    auto r = presentation(view, Property::frame);
    return r ? *r : view.frame();
}

Point AnimationContext::presentationBoundsOrigin(const View& view) {
    auto r = presentation(view, Property::boundsOrigin);
    return r ? r->origin : view.bounds().origin;
}

void Animator::setAlphaValue(double alpha) {
    double from = AnimationContext::presentationAlpha(*view_);
    view_->setAlphaValue(alpha);
    animate(*view_, Property::alpha, Rect{from, 0, 0, 0}, Rect{view_->alphaValue(), 0, 0, 0});
}

void Animator::setFrame(const Rect& frame) {
    Rect from = AnimationContext::presentationFrame(*view_);
    view_->setFrame(frame);
    animate(*view_, Property::frame, from, frame);
}

void Animator::setFrameOrigin(Point origin) {
    setFrame(Rect{origin, view_->frame().size});
}

void Animator::setFrameSize(Size size) {
    setFrame(Rect{view_->frame().origin, size});
}

void Animator::setBoundsOrigin(Point origin) {
    Point from = AnimationContext::presentationBoundsOrigin(*view_);
    view_->setBoundsOrigin(origin);
    animate(*view_, Property::boundsOrigin, Rect{from, {}}, Rect{origin, {}});
}

}  // namespace dudodozo::platform::ui
