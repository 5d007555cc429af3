// GraphicsContext, BezierPath, Gradient, Shadow: drawing on a cairo surface in AppKit's terms.
//
// A GraphicsContext wraps a cairo_t that someone else owns (the headless renderer, the on-screen
// canvas of a backend, an offscreen image). It knows whether its current space is flipped (y
// grows downward): text and images are always drawn upright, in flipped and unflipped spaces.
// Drawing code finds the context it draws into with GraphicsContext::current(), which the
// renderer sets around each view's draw(); code that needs cairo itself asks cairo().
//
// Every call leaves no path and no current point behind in cairo: a stroke followed by text
// never moves the text.
//
// Thread safety: a context is used by one thread at a time; current() is per thread.
#pragma once

#include <optional>
#include <vector>

#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"

typedef struct _cairo cairo_t;

namespace dudodozo::platform::ui {

struct Shadow {
    // Visual offset: positive height moves the shadow up on screen, whatever the flip.
    Size offset{0, -1};
    double blurRadius = 0;
    Color color = Color::black().withAlphaComponent(1.0 / 3);
};

class GraphicsContext {
  public:
    // Wraps `cr` (not owned). `flipped` tells whether user space grows downward in `cr` now;
    // `backingScale` is the device pixels per point.
    GraphicsContext(cairo_t* cr, bool flipped, double backingScale = 1);
    GraphicsContext(const GraphicsContext&) = delete;
    GraphicsContext& operator=(const GraphicsContext&) = delete;

    // The context being drawn into on this thread, or nullptr.
    static GraphicsContext* current();
    // Makes a context current until the scope ends.
    class Scope {
      public:
        explicit Scope(GraphicsContext& context);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        GraphicsContext* outer_;
    };

    // The seam for drawing that needs cairo directly; keep its state balanced (save/restore).
    cairo_t* cairo() const { return cr_; }
    bool isFlipped() const;
    double backingScale() const { return scale_; }

    void saveGraphicsState();
    void restoreGraphicsState();
    void translate(double x, double y);
    void scale(double sx, double sy);
    void concat(const AffineTransform& transform);
    // Flips the space vertically about a rectangle of height `height` (what a flipped view does).
    void flip(double height);
    void clip(const Rect& rect);

    // Group opacity: everything drawn until endTransparencyLayer is composited with `alpha`.
    void beginTransparencyLayer(double alpha);
    void endTransparencyLayer();

    // The shadow cast by later fills and strokes until the state is restored; nullopt for none.
    void setShadow(std::optional<Shadow> shadow);
    const std::optional<Shadow>& shadow() const;

    void fill(const Rect& rect, const Color& color);
    void strokeRect(const Rect& rect, const Color& color, double lineWidth = 1);

    // Maps a point of the current user space to device pixels of the surface.
    Point userToDevice(Point p) const;

    // Moves the drawing to `next`, a cairo_t whose device space is the same as the current one's
    // (the next segment of a backend's frame, drawn after a native widget). The saved states,
    // transforms, clips and open transparency layers carry over: open layers are composited into
    // the old cairo_t and opened again in `next`, so each segment gets the group's opacity. The
    // old cairo_t is left with its state unwound; the caller still owns both.
    // REQUIRES: no cairo state of the caller's own is open (what the renderer's hooks see).
    void switchTo(cairo_t* next);
    // The product of the open transparency layers' opacities (what a native widget drawn at this
    // point of the order must be composited with).
    double layerOpacity() const;

    ~GraphicsContext();

  private:
    friend class BezierPath;
    // What switchTo replays: each cairo state pushed through this context, with the transform
    // current when it was pushed.
    struct StateEntry {
        enum class Kind { save, clip, layer } kind;
        double matrix[6];
        void* path = nullptr;  // cairo_path_t of a clip, owned
        bool evenOdd = false;
        double alpha = 1;
    };
    void pushEntry(StateEntry::Kind kind, double alpha = 1);
    void popEntriesThrough(StateEntry::Kind kind);

    cairo_t* cr_;
    double scale_;
    std::vector<std::optional<Shadow>> shadows_;
    std::vector<double> layerAlphas_;
    std::vector<StateEntry> journal_;
};

class BezierPath {
  public:
    enum class LineCap { butt, round, square };
    enum class LineJoin { miter, round, bevel };

    BezierPath() = default;
    static BezierPath rect(const Rect& rect);
    static BezierPath roundedRect(const Rect& rect, double xRadius, double yRadius);
    static BezierPath ovalIn(const Rect& rect);

    void moveTo(Point p);
    void lineTo(Point p);
    void curveTo(Point end, Point control1, Point control2);
    // An arc of a circle around `center`, angles in degrees, counter-clockwise in a y-up space.
    void appendArc(Point center, double radius, double startAngle, double endAngle,
                   bool clockwise = false);
    void appendRect(const Rect& rect);
    void appendRoundedRect(const Rect& rect, double xRadius, double yRadius);
    void appendOval(const Rect& rect);
    void append(const BezierPath& other);
    void close();
    void transform(const AffineTransform& t);
    void removeAllPoints() { elements_.clear(); }
    bool isEmpty() const { return elements_.empty(); }

    double lineWidth = 1;
    LineCap lineCapStyle = LineCap::butt;
    LineJoin lineJoinStyle = LineJoin::miter;
    std::vector<double> dashPattern;
    bool evenOddFill = false;

    // The rectangle holding every point, control points included.
    Rect bounds() const;
    // Whether the filled path holds `p` (using the winding rule of the path).
    bool contains(Point p) const;

    // Fill, stroke and clip in `context` (the current one when omitted) with its shadow.
    void fill(const Color& color, GraphicsContext* context = nullptr) const;
    void stroke(const Color& color, GraphicsContext* context = nullptr) const;
    void addClip(GraphicsContext* context = nullptr) const;

    // Adds the path to a cairo_t (the seam used by gradients and layers).
    void appendTo(cairo_t* cr) const;

  private:
    struct Element {
        enum class Kind { move, line, curve, close } kind;
        Point p[3];
    };
    std::vector<Element> elements_;
};

class Gradient {
  public:
    // Colours spread evenly from 0 to 1.
    explicit Gradient(std::vector<Color> colors);
    Gradient(std::vector<Color> colors, std::vector<double> locations);

    // Linear, across `rect` at `angle` degrees (0: from minX to maxX; 90: from minY to maxY).
    void draw(const Rect& rect, double angle, GraphicsContext* context = nullptr) const;
    void draw(const BezierPath& path, double angle, GraphicsContext* context = nullptr) const;
    void draw(Point from, Point to, GraphicsContext* context = nullptr) const;
    // Radial, from the centre of `rect` to its nearest side.
    void drawRadial(const Rect& rect, GraphicsContext* context = nullptr) const;

    // The colour at `location` (0...1) for the current appearance.
    Rgba interpolated(double location) const;

  private:
    std::vector<Color> colors_;
    std::vector<double> locations_;
};

// Paints the shadow of `path` (already in user space of `cr`) as `shadow` describes.
void drawShadow(cairo_t* cr, const BezierPath& path, const Shadow& shadow, bool stroke = false,
                double lineWidth = 1);

}  // namespace dudodozo::platform::ui
