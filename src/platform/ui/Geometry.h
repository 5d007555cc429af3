// Geometry: the plane values of the interface layer, in points (1 pt = 1 px at scale 1).
//
// Rect follows AppKit: an origin and a size, never normalised on its own; minY is the smaller y
// whatever the orientation of the space it lives in. Plain values; safe from any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

namespace dudodozo::platform::ui {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct EdgeInsets {
    double top = 0;
    double left = 0;
    double bottom = 0;
    double right = 0;
    bool operator==(const EdgeInsets&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    constexpr Rect() = default;
    constexpr Rect(Point o, Size s) : origin(o), size(s) {}
    constexpr Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}
    bool operator==(const Rect&) const = default;

    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
    double midX() const { return origin.x + size.width / 2; }
    double midY() const { return origin.y + size.height / 2; }
    double width() const { return size.width; }
    double height() const { return size.height; }

    // Empty: no area (a zero or negative side).
    bool isEmpty() const { return size.width <= 0 || size.height <= 0; }
    // Half-open on the max edges, as AppKit's mouse(_:in:) in an unflipped space.
    bool contains(Point p) const {
        return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
    }
    bool contains(const Rect& r) const {
        return r.minX() >= minX() && r.maxX() <= maxX() && r.minY() >= minY() && r.maxY() <= maxY();
    }
    bool intersects(const Rect& r) const { return !intersection(r).isEmpty(); }
    Rect intersection(const Rect& r) const {
        double x0 = std::max(minX(), r.minX()), y0 = std::max(minY(), r.minY());
        double x1 = std::min(maxX(), r.maxX()), y1 = std::min(maxY(), r.maxY());
        if (x1 <= x0 || y1 <= y0) return Rect{};
        return Rect{x0, y0, x1 - x0, y1 - y0};
    }
    Rect unionWith(const Rect& r) const {
        if (isEmpty()) return r;
        if (r.isEmpty()) return *this;
        double x0 = std::min(minX(), r.minX()), y0 = std::min(minY(), r.minY());
        double x1 = std::max(maxX(), r.maxX()), y1 = std::max(maxY(), r.maxY());
        return Rect{x0, y0, x1 - x0, y1 - y0};
    }
    Rect insetBy(double dx, double dy) const {
        return Rect{origin.x + dx, origin.y + dy, size.width - 2 * dx, size.height - 2 * dy};
    }
    Rect offsetBy(double dx, double dy) const {
        return Rect{origin.x + dx, origin.y + dy, size.width, size.height};
    }
    // The smallest rectangle of whole points holding this one.
    Rect integral() const {
        double x0 = std::floor(minX()), y0 = std::floor(minY());
        return Rect{x0, y0, std::ceil(maxX()) - x0, std::ceil(maxY()) - y0};
    }
};

// Insets in a space whose y grows downward (top is minY); see insetFlipped for the other.
inline Rect inset(const Rect& r, const EdgeInsets& e, bool flipped) {
    double top = flipped ? e.top : e.bottom;
    double bottom = flipped ? e.bottom : e.top;
    return Rect{r.minX() + e.left, r.minY() + top, r.width() - e.left - e.right,
                r.height() - top - bottom};
}

// An affine map [a b 0; c d 0; tx ty 1] applied as x' = a x + c y + tx, y' = b x + d y + ty.
// A side of a rectangle, as NSRectEdge.
enum class RectEdge { minX, minY, maxX, maxY };

struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
    bool operator==(const AffineTransform&) const = default;

    static AffineTransform translation(double x, double y) { return {1, 0, 0, 1, x, y}; }
    static AffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    static AffineTransform rotation(double radians) {
        double c = std::cos(radians), s = std::sin(radians);
        return {c, s, -s, c, 0, 0};
    }
    // This transform followed by `then`.
    AffineTransform concatenating(const AffineTransform& then) const {
        const auto& t = then;
        return {a * t.a + b * t.c, a * t.b + b * t.d,          c * t.a + d * t.c,
                c * t.b + d * t.d, tx * t.a + ty * t.c + t.tx, tx * t.b + ty * t.d + t.ty};
    }
    Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    // Answers the identity when the transform cannot be inverted.
    AffineTransform inverted() const {
        double det = a * d - b * c;
        if (det == 0) return {};
        return {
            d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det};
    }
    bool isIdentity() const { return *this == AffineTransform{}; }
};

// AppKit's "no intrinsic metric" marker for one side of an intrinsic content size.
inline constexpr double kNoIntrinsicMetric = -1;

// Equal within a thousandth of a point: layout answers are compared this way.
inline bool nearlyEqual(double a, double b, double tolerance = 1e-3) {
    return std::fabs(a - b) <= tolerance;
}

}  // namespace dudodozo::platform::ui
