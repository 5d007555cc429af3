// Ui: the headless record of what the interface showed — alerts and sheets (platform/ui/Alert.h
// is the one alert model; this header adds its record and the calls made before any window
// exists), brief notices, and "show in the file manager".
//
// Every alert answered (Alert::runModal, Alert::beginSheetModal, or the calls below) is recorded
// with its response. A test scripts answers with setResponder (a modal answerer that answers
// alerts); unscripted, an alert is answered as a user dismissing it would: by its button titled
// "Cancel" when it has one, else by its first (default) button. Responses follow AppKit's
// numbering from 1000.
//
// A process may also echo every alert and notice to a descriptor (the application echoes them to
// standard error), so that a headless run still tells its user what it would have shown.
//
// Thread safety: alerts and sheets are shown from the interface's (main) thread; notices,
// revealed paths, echoing and the records may be used from any thread (one lock keeps them).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Alert.h"

namespace dudodozo::platform::ui {

// What the headless interface recorded for one alert or sheet.
struct ShownAlert {
    Alert alert;
    bool asSheet = false;
    int response = kFirstButtonResponse;
};

// Installs (or, with nullptr, removes) scripted answers to alerts: nullopt leaves the default.
// It is the application's modal answerer (Application::setModalAnswerer), for alerts only.
void setResponder(std::function<std::optional<int>(const Alert&)> responder);

// Runs the alert modally and answers the chosen button's response.
int runModal(const Alert& alert);

// Shows the alert as a sheet of the key (or main) window and calls completion(response) on the
// main queue once answered; without a window it is answered at once, as runModal. Answers false
// (and never calls completion) when sheets cannot be shown; see setSheetsAvailable.
bool beginSheet(const Alert& alert, std::function<void(int)> completion);

// Whether beginSheet can show sheets; true unless a test says otherwise.
void setSheetsAvailable(bool available);

// Shows a short, transient notice (a status line); recorded in order.
void showNotice(const std::string& text);

// Opens the file manager on the folder holding path, with path selected; recorded.
void revealInFileManager(const std::string& path);

// Opens a web address in the user's browser; recorded.
void openURL(const std::string& url);
std::vector<std::string> openedURLs();

// Where revealInFileManager and openURL hand their request to the desktop, after recording it;
// an on-screen backend sets it. Without one (headless, tests) requests are only recorded.
struct DesktopHandoff {
    std::function<void(const std::string& path)> reveal;
    std::function<void(const std::string& url)> openURL;
};
void setDesktopHandoff(DesktopHandoff handoff);

// Echoes every alert and notice as text lines to the descriptor; -1 stops echoing.
void echoTo(int fd);

// Records one answered alert (Alert calls this).
void recordAlert(const Alert& alert, bool asSheet, int response);

// The records, oldest first, and a way to start afresh.
std::vector<ShownAlert> shownAlerts();
std::vector<std::string> notices();
std::vector<std::string> revealedPaths();
void clearRecords();

}  // namespace dudodozo::platform::ui
