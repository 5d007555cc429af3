// ViewController and WindowController: the owners of a view tree and of a window, as
// NSViewController and NSWindowController.
//
// A view controller makes its view on first use (loadView, then viewDidLoad) and sits in the
// responder chain right after its view. The appearance hooks run when its view joins or leaves a
// window that is on screen.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Responder.h"
#include "platform/ui/View.h"

namespace dudodozo::platform::ui {

class Window;

class ViewController : public Responder, public std::enable_shared_from_this<ViewController> {
  public:
    ViewController() = default;
    ~ViewController() override;

    // The view, made by loadView on first use.
    const std::shared_ptr<View>& view();
    void setView(std::shared_ptr<View> view);
    bool isViewLoaded() const { return view_ != nullptr; }
    // Makes the view; the default makes a plain View.
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear() {}
    virtual void viewDidAppear() {}
    virtual void viewWillDisappear() {}
    virtual void viewDidDisappear() {}
    virtual void viewWillLayout() {}
    virtual void viewDidLayout() {}

    const std::string& title() const { return title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    std::any representedObject;
    Size preferredContentSize() const { return preferredContentSize_; }
    void setPreferredContentSize(Size size) { preferredContentSize_ = size; }

    void addChild(std::shared_ptr<ViewController> child);
    void removeFromParent();
    const std::vector<std::shared_ptr<ViewController>>& children() const { return children_; }
    ViewController* parent() const { return parent_; }

    Responder* nextResponder() const override;

  private:
    std::shared_ptr<View> view_;
    std::string title_;
    Size preferredContentSize_;
    std::vector<std::shared_ptr<ViewController>> children_;
    ViewController* parent_ = nullptr;
};

class WindowController : public Responder {
  public:
    explicit WindowController(std::shared_ptr<Window> window = nullptr);
    ~WindowController() override;

    const std::shared_ptr<Window>& window() const { return window_; }
    void setWindow(std::shared_ptr<Window> window);
    virtual void windowDidLoad() {}
    // Orders the window front and makes it key.
    void showWindow();
    void close();
    ViewController* contentViewController() const;
    void setContentViewController(std::shared_ptr<ViewController> controller);
    Responder* nextResponder() const override;

  private:
    std::shared_ptr<Window> window_;
};

}  // namespace dudodozo::platform::ui
