#include "app/kit/DudodozoPrivateWindowPlacement.h"

#include <algorithm>

namespace dudodozo::DudodozoPrivateWindowPlacement {

using platform::ui::Rect;

namespace {

// The area two rectangles share, 0 unless both its width and height are positive.
double sharedArea(const Rect& a, const Rect& b) {
    const double width = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
    const double height = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
    return width > 0 && height > 0 ? width * height : 0;
}

}  // namespace

Rect clamped(const Rect& frame, const Rect& visible) {
    Rect r = frame;
    r.size.width = std::min(r.width(), visible.width());
    r.size.height = std::min(r.height(), visible.height());
    r.origin.x = std::clamp(r.minX(), visible.minX(), visible.maxX() - r.width());
    r.origin.y = std::clamp(r.minY(), visible.minY(), visible.maxY() - r.height());
    return r;
}

std::optional<Rect> privateFrame(const Rect& frame, const std::vector<Screen>& screens,
                                 std::optional<std::uint32_t> main,
                                 std::optional<std::uint32_t> audience,
                                 bool preservingCurrentScreen, bool reconciling,
                                 bool recoveringDisconnectedDisplays) {
    if (reconciling) {
        if (!recoveringDisconnectedDisplays) return std::nullopt;
        for (const auto& screen : screens) {
            if (sharedArea(screen.frame, frame) > 0) return std::nullopt;
        }
    }
    const Screen* target = nullptr;
    if (preservingCurrentScreen) {
        // The display holding most of the window, even the audience's.
        const Screen* best = nullptr;
        double bestArea = 0;
        for (const auto& screen : screens) {
            const double area = sharedArea(screen.frame, frame);
            if (area > bestArea) best = &screen, bestArea = area;
        }
        if (best && best->identifier) target = best;
    }
    if (!target) {
        std::vector<std::uint32_t> identified;
        for (const auto& screen : screens) {
            if (screen.identifier) identified.push_back(*screen.identifier);
        }
        std::vector<std::uint32_t> candidates;
        for (auto id : identified) {
            if (identified.size() == 1 || id != audience) candidates.push_back(id);
        }
        if (candidates.empty()) return std::nullopt;
        const bool mainIsCandidate =
            main && std::find(candidates.begin(), candidates.end(), *main) != candidates.end();
        const std::uint32_t wanted = mainIsCandidate ? *main : candidates.front();
        auto found = std::find_if(screens.begin(), screens.end(),
                                  [&](const Screen& s) { return s.identifier == wanted; });
        if (found == screens.end()) return std::nullopt;
        target = &*found;
    }
    Rect placed = frame;
    if (!preservingCurrentScreen) {
        const Rect& v = target->visibleFrame;
        placed.origin = {v.midX() - frame.width() / 2, v.midY() - frame.height() / 2};
    }
    return clamped(placed, target->visibleFrame);
}

}  // namespace dudodozo::DudodozoPrivateWindowPlacement
