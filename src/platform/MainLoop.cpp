#include "platform/MainLoop.h"

#include <glib.h>

#include <algorithm>

#include "platform/Dispatch.h"

namespace dudodozo::platform::MainLoop {
namespace {

gint timeoutMilliseconds(std::optional<std::chrono::nanoseconds> due) {
    if (!due) return -1;
    // Round up: waking a little early would only spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*due).count();
    return static_cast<gint>(std::min<long long>(ms, G_MAXINT));
}

gboolean prepare(GSource*, gint* timeout) {
    const auto due = MainQueue::shared().timeUntilDue();
    *timeout = timeoutMilliseconds(due);
    return due && due->count() == 0;
}

gboolean check(GSource*) {
    const auto due = MainQueue::shared().timeUntilDue();
    return due && due->count() == 0;
}

gboolean dispatch(GSource*, GSourceFunc, gpointer) {
    MainQueue::shared().runOnce();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs sourceFuncs = {prepare, check, dispatch, nullptr, nullptr, nullptr};

}  // namespace

void attachMainQueue() {
    static bool attached = false;
    if (attached) return;
    attached = true;
    GSource* source = g_source_new(&sourceFuncs, sizeof(GSource));
    g_source_set_name(source, "platform::MainQueue");
    g_source_set_can_recurse(source, TRUE);
    g_source_attach(source, nullptr);
    g_source_unref(source);
    MainQueue::shared().setWakeHandler([] { g_main_context_wakeup(nullptr); });
}

bool runUntil(const std::function<bool()>& predicate, std::chrono::nanoseconds timeout) {
    attachMainQueue();
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto deadline =
        timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
    while (!predicate()) {
        const auto left = deadline - Clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return predicate();
        // A timeout source bounds the blocking iteration by the deadline.
        bool expired = false;
        const guint timer = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(timeoutMilliseconds(left)),
            [](gpointer data) {
                *static_cast<bool*>(data) = true;
                return G_SOURCE_REMOVE;
            },
            &expired, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        if (!expired) g_source_remove(timer);
    }
    return true;
}

}  // namespace dudodozo::platform::MainLoop
