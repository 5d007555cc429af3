#include "platform/ui/OpenPanel.h"

#include "platform/Dispatch.h"
#include "platform/ui/Application.h"

namespace dudodozo::platform::ui {

std::string SavePanel::url() const {
    if (nameFieldStringValue.empty()) return "";
    std::string name = nameFieldStringValue;
    if (!allowedContentTypes.empty() && name.find('.') == std::string::npos)
        name += "." + allowedContentTypes.front();
    if (directoryURL.empty()) return name;
    return directoryURL.back() == '/' ? directoryURL + name : directoryURL + "/" + name;
}

void SavePanel::setURL(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        nameFieldStringValue = path;
        return;
    }
    directoryURL = path.substr(0, slash == 0 ? 1 : slash);
    nameFieldStringValue = path.substr(slash + 1);
}

int SavePanel::runModal() {
    ModalRequest request;
    if (auto* open = dynamic_cast<OpenPanel*>(this)) {
        request.kind = ModalRequest::Kind::openPanel;
        request.openPanel = open;
    } else {
        request.kind = ModalRequest::Kind::savePanel;
        request.savePanel = this;
    }
    return Application::shared().runModalRequest(request, ModalResponse::cancel);
}

void SavePanel::beginSheetModal(Window& window, std::function<void(int)> completion) {
    ModalRequest request;
    request.sheetParent = &window;
    if (auto* open = dynamic_cast<OpenPanel*>(this)) {
        request.kind = ModalRequest::Kind::openPanel;
        request.openPanel = open;
    } else {
        request.kind = ModalRequest::Kind::savePanel;
        request.savePanel = this;
    }
    int response = Application::shared().runModalRequest(request, ModalResponse::cancel);
    // As AppKit, the completion runs after the panel has gone, on the main queue.
    MainQueue::shared().post([completion = std::move(completion), response] {
        if (completion) completion(response);
    });
}

}  // namespace dudodozo::platform::ui
