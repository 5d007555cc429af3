// The web-chat types the application delegate keeps: the web-chat controller and its commands
// and enrollments in flight, and Google Drive sign-in.
//
// Not built yet: the web-chat exchange, turn protocol, Drive, the controller and the reply
// application. These types only hold their initial state; no controller is ever created.
#pragma once

#include <functional>
#include <string>

namespace dudodozo {

struct WebLLMController {
    // Called when the window's active deck changes.
    std::function<void()> activeDeckChanged;
};

struct WebLLMDeckBinding {
    std::string deckPath;
};

struct NativeWebLLMEnrollmentHostCapture {
    std::string root;
};

struct DudodozoWebReviewArrival {
    std::string id;
};

namespace DudodozoGoogleDrive {
// A Drive sign-in under way; cancel() ends it.
struct Activity {
    std::function<void()> cancel;
};
}  // namespace DudodozoGoogleDrive

}  // namespace dudodozo
