// ui: alerts, sheets, brief notices and "show in the file manager", headless.
//
// Until the interface exists, nothing is drawn: every alert is recorded (style, message,
// informative text, buttons) and answered at once. A test scripts the answer with setResponder;
// without a script an alert is answered as a user dismissing it would: by its button titled
// "Cancel" when it has one, else by its first (default) button. Responses follow AppKit's
// numbering: the first button is 1000, the second 1001, and so on.
//
// A process may also echo every alert and notice to a descriptor (the application echoes them to
// standard error), so that a headless run still tells its user what it would have shown.
//
// Thread safety: every function may be called from any thread; the records are kept under one
// lock. The responder is called without that lock held, on the thread that shows the alert.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dudodozo::platform::ui {

inline constexpr int kFirstButtonResponse = 1000;

enum class AlertStyle { warning, informational, critical };

struct Alert {
    AlertStyle style = AlertStyle::warning;
    std::string messageText;
    std::string informativeText;
    // In order; an alert without buttons shows one default button titled "OK".
    std::vector<std::string> buttons;

    bool operator==(const Alert&) const = default;
};

// What the headless interface recorded for one alert or sheet.
struct ShownAlert {
    Alert alert;
    bool asSheet = false;
    int response = kFirstButtonResponse;
};

// Answers the response for an alert; nullopt leaves the default answer described above.
using Responder = std::function<std::optional<int>(const Alert&)>;

// Installs (or, with nullptr, removes) the scripted answers.
void setResponder(Responder responder);

// Runs the alert modally and answers the chosen button's response.
int runModal(const Alert& alert);

// Shows the alert as a sheet and posts completion(response) to the main queue. Answers false
// (and never calls completion) when sheets cannot be shown; see setSheetsAvailable.
bool beginSheet(const Alert& alert, std::function<void(int)> completion);

// Whether beginSheet can show sheets; true unless a test says otherwise.
void setSheetsAvailable(bool available);

// Shows a short, transient notice (a status line); recorded in order.
void showNotice(const std::string& text);

// Opens the file manager on the folder holding path, with path selected; recorded.
void revealInFileManager(const std::string& path);

// Echoes every alert and notice as text lines to the descriptor; -1 stops echoing.
void echoTo(int fd);

// The records, oldest first, and a way to start afresh.
std::vector<ShownAlert> shownAlerts();
std::vector<std::string> notices();
std::vector<std::string> revealedPaths();
void clearRecords();

}  // namespace dudodozo::platform::ui
