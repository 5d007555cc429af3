// The interface layer: one layout pass and one full render of a window of 500 views laid out by
// constraints and stack views, beside cairo filling the same 500 rectangles itself.
//
// The window holds a column (a vertical stack view) of 50 rows; each row is a horizontal stack
// view of a label, seven coloured boxes with intrinsic sizes and a button: 1 + 50 x 10 = 501
// views. A layout pass is timed after a width change (every row and box moves); a render draws
// the whole window into an image at scale 1. The cairo baseline fills the rectangles the views
// occupy, read from the laid-out tree, on a surface of the same size.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/StackView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"

namespace {

using namespace dudodozo::platform::ui;

class Swatch : public View {
  public:
    explicit Swatch(double width) : width_(width) {
        setTranslatesAutoresizingMaskIntoConstraints(false);
        setWantsLayer(true);
        layer().backgroundColor = Rgba{0.2, 0.4, 0.8, 1};
        layer().cornerRadius = 3;
    }
    Size intrinsicContentSize() const override { return {width_, 18}; }

  private:
    double width_;
};

struct Scene {
    std::shared_ptr<Window> window;
    std::shared_ptr<StackView> column;
    int views = 0;

    Scene() {
        window = std::make_shared<Window>(Rect{0, 0, 900, 1400});
        column = std::make_shared<StackView>();
        column->setOrientation(Orientation::vertical);
        column->setAlignment(LayoutAttribute::leading);
        column->setSpacing(4);
        column->setEdgeInsets({8, 8, 8, 8});
        column->setTranslatesAutoresizingMaskIntoConstraints(false);
        View& content = *window->contentView();
        content.addSubview(column);
        LayoutConstraint::activate(
            {column->leadingAnchor().constraint(content.leadingAnchor()),
             column->topAnchor().constraint(content.topAnchor()),
             column->trailingAnchor().constraintLessThanOrEqual(content.trailingAnchor())});
        views = 1;
        for (int r = 0; r < 50; ++r) {
            auto row = std::make_shared<StackView>();
            row->setSpacing(6);
            auto label = TextField::labelWithString("Slide " + std::to_string(r + 1));
            row->addArrangedSubview(label);
            for (int i = 0; i < 7; ++i)
                row->addArrangedSubview(std::make_shared<Swatch>(20 + 10 * ((r + i) % 5)));
            row->addArrangedSubview(Button::withTitle("Open"));
            column->addArrangedSubview(row);
            views += 10;
        }
        window->layoutIfNeeded();
    }
};

void collect(View& v, std::vector<Rect>& out) {
    out.push_back(v.convertTo(v.bounds(), nullptr));
    for (auto& s : v.subviews())
        collect(*s, out);
}

void BM_LayoutPass(benchmark::State& state) {
    Scene scene;
    bool wide = false;
    for (auto _ : state) {
        scene.column->setEdgeInsets({8, wide ? 8.0 : 20.0, 8, 8});
        wide = !wide;
        scene.window->layoutIfNeeded();
    }
    state.counters["views"] = scene.views;
}
BENCHMARK(BM_LayoutPass)->Unit(benchmark::kMillisecond);

void BM_FullRender(benchmark::State& state) {
    Scene scene;
    for (auto _ : state) {
        Bitmap image = scene.window->renderToImage(1);
        benchmark::DoNotOptimize(image.surface());
    }
}
BENCHMARK(BM_FullRender)->Unit(benchmark::kMillisecond);

void BM_CairoFillSameRectangles(benchmark::State& state) {
    Scene scene;
    std::vector<Rect> rects;
    collect(*scene.window->contentView(), rects);
    for (auto _ : state) {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 900, 1400);
        cairo_t* cr = cairo_create(s);
        cairo_translate(cr, 0, 1400);
        cairo_scale(cr, 1, -1);
        for (const Rect& r : rects) {
            cairo_rectangle(cr, r.minX(), r.minY(), r.width(), r.height());
            cairo_set_source_rgba(cr, 0.2, 0.4, 0.8, 1);
            cairo_fill(cr);
        }
        cairo_destroy(cr);
        benchmark::DoNotOptimize(s);
        cairo_surface_destroy(s);
    }
    state.counters["rects"] = static_cast<double>(rects.size());
}
BENCHMARK(BM_CairoFillSameRectangles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
