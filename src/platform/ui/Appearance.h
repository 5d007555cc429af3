// Appearance: light or dark, and the current drawing appearance that dynamic colours resolve
// against.
//
// The current drawing appearance is per thread. It is the default appearance (what the
// application answers as its effective appearance) unless an AppearanceScope says otherwise; the
// view tree opens a scope with a view's effective appearance while it draws the view and while it
// runs the view's appearance hook, so code there resolves colours for that view.
#pragma once

#include <string>

namespace dudodozo::platform::ui {

class Appearance {
  public:
    enum class Name { aqua, darkAqua };

    constexpr Appearance() = default;
    constexpr explicit Appearance(Name name) : name_(name) {}
    static constexpr Appearance light() { return Appearance(Name::aqua); }
    static constexpr Appearance dark() { return Appearance(Name::darkAqua); }

    Name name() const { return name_; }
    bool isDark() const { return name_ == Name::darkAqua; }
    // AppKit's names: "NSAppearanceNameAqua", "NSAppearanceNameDarkAqua".
    std::string nameString() const;
    bool operator==(const Appearance&) const = default;

    // The current drawing appearance of the calling thread.
    static Appearance current();
    // The appearance current() answers outside every scope (the application's). The interface
    // runs on the main thread; set this from there.
    static void setDefault(Appearance appearance);
    static Appearance defaultAppearance();

  private:
    Name name_ = Name::aqua;
};

// Makes `appearance` the current drawing appearance until the scope ends; scopes nest.
class AppearanceScope {
  public:
    explicit AppearanceScope(Appearance appearance);
    ~AppearanceScope();
    AppearanceScope(const AppearanceScope&) = delete;
    AppearanceScope& operator=(const AppearanceScope&) = delete;

  private:
    bool hadOuter_;
    Appearance outer_;
};

}  // namespace dudodozo::platform::ui
