// The symbol table: the system symbol names the interface asks for, drawn as our own paths in a
// 16 x 16 box whose y grows downward. Strokes are 1.5 pt with round ends; "fill" names are filled.
#include <map>
#include <string>

#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Image.h"

namespace dudodozo::platform::ui {
namespace {

struct Symbol {
    bool filled;
    void (*build)(BezierPath&);
};

void chevron(BezierPath& p, Point a, Point b, Point c) {
    p.moveTo(a);
    p.lineTo(b);
    p.lineTo(c);
}

void rect(BezierPath& p, double x, double y, double w, double h, double r = 1.5) {
    p.appendRoundedRect({x, y, w, h}, r, r);
}

const std::map<std::string, Symbol>& table() {
    static const std::map<std::string, Symbol> symbols = {
        {"xmark",
         {false,
          [](BezierPath& p) {
              p.moveTo({4, 4});
              p.lineTo({12, 12});
              p.moveTo({12, 4});
              p.lineTo({4, 12});
          }}},
        {"checkmark",
         {false,
          [](BezierPath& p) {
              chevron(p, {3, 8.5}, {6.5, 12}, {13, 4});
          }}},
        {"plus",
         {false,
          [](BezierPath& p) {
              p.moveTo({8, 3});
              p.lineTo({8, 13});
              p.moveTo({3, 8});
              p.lineTo({13, 8});
          }}},
        {"minus",
         {false,
          [](BezierPath& p) {
              p.moveTo({3, 8});
              p.lineTo({13, 8});
          }}},
        {"chevron.down",
         {false,
          [](BezierPath& p) {
              chevron(p, {4, 6}, {8, 10}, {12, 6});
          }}},
        {"chevron.up",
         {false,
          [](BezierPath& p) {
              chevron(p, {4, 10}, {8, 6}, {12, 10});
          }}},
        {"chevron.right",
         {false,
          [](BezierPath& p) {
              chevron(p, {6, 4}, {10, 8}, {6, 12});
          }}},
        {"chevron.left",
         {false,
          [](BezierPath& p) {
              chevron(p, {10, 4}, {6, 8}, {10, 12});
          }}},
        {"chevron.up.chevron.down",
         {false,
          [](BezierPath& p) {
              chevron(p, {5, 6}, {8, 3}, {11, 6});
              chevron(p, {5, 10}, {8, 13}, {11, 10});
          }}},
        {"return",
         {false,
          [](BezierPath& p) {
              p.moveTo({13, 3});
              p.lineTo({13, 10});
              p.lineTo({3, 10});
              chevron(p, {6, 7}, {3, 10}, {6, 13});
          }}},
        {"stop.fill", {true, [](BezierPath& p) { rect(p, 3, 3, 10, 10); }}},
        {"play.fill",
         {true,
          [](BezierPath& p) {
              p.moveTo({4, 2.5});
              p.lineTo({13.5, 8});
              p.lineTo({4, 13.5});
              p.close();
          }}},
        {"pause.fill",
         {true,
          [](BezierPath& p) {
              rect(p, 3.5, 3, 3, 10, 1);
              rect(p, 9.5, 3, 3, 10, 1);
          }}},
        {"circle",
         {false,
          [](BezierPath& p) {
              p.appendOval({2, 2, 12, 12});
          }}},
        {"circle.fill",
         {true,
          [](BezierPath& p) {
              p.appendOval({2, 2, 12, 12});
          }}},
        {"checkmark.circle",
         {false,
          [](BezierPath& p) {
              p.appendOval({1.5, 1.5, 13, 13});
              chevron(p, {5, 8.5}, {7, 10.5}, {11, 5.5});
          }}},
        {"info.circle",
         {false,
          [](BezierPath& p) {
              p.appendOval({1.5, 1.5, 13, 13});
              p.moveTo({8, 7});
              p.lineTo({8, 11.5});
              p.moveTo({8, 4.6});
              p.lineTo({8, 4.9});
          }}},
        {"questionmark.circle",
         {false,
          [](BezierPath& p) {
              p.appendOval({1.5, 1.5, 13, 13});
              p.moveTo({6, 6.2});
              p.curveTo({8, 4.5}, {6, 5.2}, {7, 4.5});
              p.curveTo({9.8, 6.3}, {9.2, 4.5}, {9.8, 5.3});
              p.curveTo({8, 9.2}, {9.8, 7.8}, {8, 8});
              p.moveTo({8, 11.3});
              p.lineTo({8, 11.6});
          }}},
        {"exclamationmark.triangle.fill",
         {true,
          [](BezierPath& p) {
              p.moveTo({8, 1.5});
              p.lineTo({15, 14});
              p.lineTo({1, 14});
              p.close();
              p.appendRect({7.25, 5.5, 1.5, 5});
              p.appendRect({7.25, 11.5, 1.5, 1.5});
              p.evenOddFill = true;
          }}},
        {"ellipsis",
         {true,
          [](BezierPath& p) {
              p.appendOval({1.5, 6.5, 3, 3});
              p.appendOval({6.5, 6.5, 3, 3});
              p.appendOval({11.5, 6.5, 3, 3});
          }}},
        {"folder",
         {false,
          [](BezierPath& p) {
              p.moveTo({1.5, 4});
              p.lineTo({6, 4});
              p.lineTo({7.5, 5.5});
              p.lineTo({14.5, 5.5});
              p.lineTo({14.5, 13});
              p.lineTo({1.5, 13});
              p.close();
          }}},
        {"doc",
         {false,
          [](BezierPath& p) {
              p.moveTo({3.5, 1.5});
              p.lineTo({9.5, 1.5});
              p.lineTo({12.5, 4.5});
              p.lineTo({12.5, 14.5});
              p.lineTo({3.5, 14.5});
              p.close();
          }}},
        {"trash",
         {false,
          [](BezierPath& p) {
              p.moveTo({2, 4});
              p.lineTo({14, 4});
              p.moveTo({6, 4});
              p.lineTo({6, 2});
              p.lineTo({10, 2});
              p.lineTo({10, 4});
              p.moveTo({3.5, 4});
              p.lineTo({4.5, 14});
              p.lineTo({11.5, 14});
              p.lineTo({12.5, 4});
          }}},
        {"paperclip",
         {false,
          [](BezierPath& p) {
              p.moveTo({10, 4});
              p.lineTo({10, 11});
              p.appendArc({8, 11}, 2, 0, 180);
              p.lineTo({6, 3.5});
              p.appendArc({8.5, 3.5}, 2.5, 180, 360);
              p.lineTo({11, 10});
          }}},
        {"pencil",
         {false,
          [](BezierPath& p) {
              p.moveTo({3, 13});
              p.lineTo({3.5, 10.5});
              p.lineTo({11, 3});
              p.lineTo({13, 5});
              p.lineTo({5.5, 12.5});
              p.close();
          }}},
        {"square.and.pencil",
         {false,
          [](BezierPath& p) {
              p.moveTo({8, 2.5});
              p.lineTo({2.5, 2.5});
              p.lineTo({2.5, 13.5});
              p.lineTo({13.5, 13.5});
              p.lineTo({13.5, 8});
              p.moveTo({7, 9});
              p.lineTo({13, 3});
          }}},
        {"square.and.arrow.down",
         {false,
          [](BezierPath& p) {
              p.moveTo({5, 6});
              p.lineTo({2.5, 6});
              p.lineTo({2.5, 14});
              p.lineTo({13.5, 14});
              p.lineTo({13.5, 6});
              p.lineTo({11, 6});
              p.moveTo({8, 1.5});
              p.lineTo({8, 10});
              chevron(p, {5.5, 7.5}, {8, 10}, {10.5, 7.5});
          }}},
        {"arrow.uturn.backward",
         {false,
          [](BezierPath& p) {
              chevron(p, {5.5, 3}, {2.5, 6}, {5.5, 9});
              p.moveTo({2.5, 6});
              p.lineTo({10, 6});
              p.appendArc({10, 9.5}, 3.5, 270, 90, false);
              p.lineTo({6, 13});
          }}},
        {"rectangle.on.rectangle",
         {false,
          [](BezierPath& p) {
              rect(p, 1.5, 5, 10, 8);
              p.moveTo({4.5, 3});
              p.lineTo({14.5, 3});
              p.lineTo({14.5, 10});
          }}},
        {"rectangle.stack",
         {false,
          [](BezierPath& p) {
              rect(p, 1.5, 6, 13, 8);
              p.moveTo({3, 4});
              p.lineTo({13, 4});
              p.moveTo({4.5, 2});
              p.lineTo({11.5, 2});
          }}},
        {"sidebar.right",
         {false,
          [](BezierPath& p) {
              rect(p, 1.5, 2.5, 13, 11);
              p.moveTo({10, 2.5});
              p.lineTo({10, 13.5});
          }}},
        {"sidebar.left",
         {false,
          [](BezierPath& p) {
              rect(p, 1.5, 2.5, 13, 11);
              p.moveTo({6, 2.5});
              p.lineTo({6, 13.5});
          }}},
        {"photo",
         {false,
          [](BezierPath& p) {
              rect(p, 1.5, 2.5, 13, 11);
              p.moveTo({1.5, 12});
              p.lineTo({6, 7.5});
              p.lineTo({9.5, 11});
              p.lineTo({11, 9.5});
              p.lineTo({14.5, 13});
          }}},
        {"magnifyingglass",
         {false,
          [](BezierPath& p) {
              p.appendOval({2, 2, 8.5, 8.5});
              p.moveTo({9.3, 9.3});
              p.lineTo({14, 14});
          }}},
        {"gearshape",
         {false,
          [](BezierPath& p) {
              p.appendOval({5, 5, 6, 6});
              p.appendOval({2, 2, 12, 12});
          }}},
        {"sparkles",
         {true,
          [](BezierPath& p) {
              p.moveTo({7, 1});
              p.lineTo({8.5, 5.5});
              p.lineTo({13, 7});
              p.lineTo({8.5, 8.5});
              p.lineTo({7, 13});
              p.lineTo({5.5, 8.5});
              p.lineTo({1, 7});
              p.lineTo({5.5, 5.5});
              p.close();
          }}},
        {"text.alignleft",
         {false,
          [](BezierPath& p) {
              for (double y : {3.0, 6.5, 10.0, 13.5}) {
                  p.moveTo({2, y});
                  p.lineTo({y == 6.5 || y == 13.5 ? 10.0 : 14.0, y});
              }
          }}},
        {"slider.horizontal.3",
         {false,
          [](BezierPath& p) {
              for (double y : {3.5, 8.0, 12.5}) {
                  p.moveTo({1.5, y});
                  p.lineTo({14.5, y});
              }
          }}},
        {"hand.raised",
         {false,
          [](BezierPath& p) {
              rect(p, 4, 5, 8, 9.5, 3);
              p.moveTo({6, 6});
              p.lineTo({6, 2});
              p.moveTo({8, 6});
              p.lineTo({8, 1.5});
              p.moveTo({10, 6});
              p.lineTo({10, 2});
          }}},
        {"viewfinder",
         {false,
          [](BezierPath& p) {
              chevron(p, {2, 5}, {2, 2}, {5, 2});
              chevron(p, {11, 2}, {14, 2}, {14, 5});
              chevron(p, {14, 11}, {14, 14}, {11, 14});
              chevron(p, {5, 14}, {2, 14}, {2, 11});
          }}},
        {"paintpalette",
         {false,
          [](BezierPath& p) {
              p.appendOval({1.5, 2, 13, 12});
              p.appendOval({4, 5, 2, 2});
              p.appendOval({8, 4, 2, 2});
          }}},
        {"terminal",
         {false,
          [](BezierPath& p) {
              rect(p, 1.5, 2.5, 13, 11);
              chevron(p, {4, 6}, {6.5, 8}, {4, 10});
              p.moveTo({8, 10.5});
              p.lineTo({11.5, 10.5});
          }}},
        {"timer",
         {false,
          [](BezierPath& p) {
              p.appendOval({2, 3, 12, 12});
              p.moveTo({8, 9});
              p.lineTo({8, 6});
              p.moveTo({6.5, 1.5});
              p.lineTo({9.5, 1.5});
          }}},
        {"waveform",
         {false,
          [](BezierPath& p) {
              double hs[] = {2, 6, 10, 5, 8, 3};
              for (int i = 0; i < 6; ++i) {
                  double x = 2.5 + i * 2.2;
                  p.moveTo({x, 8 - hs[i] / 2});
                  p.lineTo({x, 8 + hs[i] / 2});
              }
          }}},
        {"rectangle.dashed",
         {false,
          [](BezierPath& p) {
              rect(p, 1.5, 3, 13, 10);
              p.dashPattern = {2, 2};
          }}},
        {"rectangle.bottomthird.inset.filled",
         {true,
          [](BezierPath& p) {
              rect(p, 1.5, 2.5, 13, 11);
              p.appendRect({3, 9.5, 10, 2.5});
              p.appendRect({3, 4, 10, 4.5});
              p.evenOddFill = true;
          }}},
    };
    return symbols;
}

}  // namespace

bool Image::hasSymbol(const std::string& name) {
    return table().contains(name);
}

std::shared_ptr<Image> Image::systemSymbol(const std::string& name,
                                           const std::string& accessibilityDescription) {
    auto it = table().find(name);
    if (it == table().end()) return nullptr;
    Symbol symbol = it->second;
    auto image = drawn({16, 16}, true, [symbol](const Rect&) {
        BezierPath path;
        symbol.build(path);
        if (symbol.filled) {
            path.fill(Color::black());
        } else {
            path.lineWidth = 1.5;
            path.lineCapStyle = BezierPath::LineCap::round;
            path.lineJoinStyle = BezierPath::LineJoin::round;
            path.stroke(Color::black());
        }
    });
    image->template_ = true;
    image->symbol_ = name;
    image->description_ = accessibilityDescription;
    return image;
}

}  // namespace dudodozo::platform::ui
