// MainLoop: GLib's default main context as the main thread's run loop, with platform::MainQueue
// drained inside it.
//
// GTK and WebKit need GLib's main context iterated; the rest of the application posts to
// MainQueue. attachMainQueue() adds one GSource to the default context that runs MainQueue's due
// items, wakes the context when work is posted from any thread, and sleeps until the next delayed
// item; from then on iterating the context (runUntil, a nested modal loop, GTK's own loop) runs
// both. The source may recurse, so that a work item may itself run a nested loop.
//
// Main thread only.
#pragma once

#include <chrono>
#include <functional>

namespace dudodozo::platform::MainLoop {

// Adds MainQueue's source to GLib's default main context; later calls do nothing.
void attachMainQueue();

// Iterates the default main context (attaching MainQueue first) until `predicate` holds or
// `timeout` has passed; answers the predicate's last value. May be called from inside a work item
// or a GLib callback (a nested loop).
bool runUntil(const std::function<bool()>& predicate, std::chrono::nanoseconds timeout);

}  // namespace dudodozo::platform::MainLoop
