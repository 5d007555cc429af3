// SavePanel and OpenPanel: choosing where to save and what to open, as NSSavePanel and
// NSOpenPanel.
//
// On screen a backend shows its native file chooser (ApplicationBackend::runModal) and fills in
// the answer; headless, the modal answerer fills it (setURL / setURLs) and answers
// ModalResponse::ok, and without an answerer the panel is cancelled. Paths are plain file
// system paths.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace dudodozo::platform::ui {

class Window;

class SavePanel {
  public:
    virtual ~SavePanel() = default;

    std::string title;
    std::string message;
    std::string prompt;
    std::string nameFieldLabel;
    std::string nameFieldStringValue;
    // The folder shown first.
    std::string directoryURL;
    // File name extensions allowed ("pdf", "html"); empty allows all.
    std::vector<std::string> allowedContentTypes;
    bool canCreateDirectories = true;
    bool showsHiddenFiles = false;
    bool isExtensionHidden = false;

    // The chosen path after ModalResponse::ok: the folder and the name, with an allowed
    // extension added when the name has none.
    std::string url() const;
    void setURL(const std::string& path);

    int runModal();
    void beginSheetModal(Window& window, std::function<void(int)> completion);

  protected:
    virtual bool isOpenPanel() const { return false; }
};

class OpenPanel : public SavePanel {
  public:
    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool allowsMultipleSelection = false;
    bool resolvesAliases = true;

    const std::vector<std::string>& urls() const { return urls_; }
    void setURLs(std::vector<std::string> paths) { urls_ = std::move(paths); }

  protected:
    bool isOpenPanel() const override { return true; }

  private:
    std::vector<std::string> urls_;
};

}  // namespace dudodozo::platform::ui
