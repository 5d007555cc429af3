// The feedback types the application delegate keeps: the feedback strip under the slide, the
// feedback model of each deck, its panel, previews, changes list, send records and replies.
//
// Not built yet: the feedback store, capture and sending, replies, private marks, the panel,
// the changes list and the reader for AI answers. The strip is a real, empty view that the main
// window lays out at height 0; every other type only holds its initial state.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/View.h"

namespace dudodozo {

// The feedback strip under the slide; not an accessibility element while empty.
class DudodozoFeedbackStripView : public platform::ui::View {};

// The feedback state of one deck window's deck, by deck path.
struct DudodozoFeedbackModel {
    std::string deckPath;
};

struct DudodozoFeedbackPanel {
    bool shown = false;
};

// Draws slide pictures for previews, rounds and thumbnails.
struct DudodozoFeedbackPreviewRenderer {
    std::string deckPath;
};

struct DudodozoFeedbackPreviewSelection {
    std::string slideID;
    bool operator==(const DudodozoFeedbackPreviewSelection&) const = default;
};

struct DudodozoFeedbackTabs {
    std::string selected = "feedback";
};

class DudodozoChangesListView : public platform::ui::View {};

struct DudodozoChangesWindowDelegate {};

// A landed feedback item change waiting to be marked.
struct DudodozoFeedbackLanding {
    std::string itemID;
    std::string roundID;
};

// A feedback item and what became of it.
struct DudodozoFeedbackItemTick {
    std::string itemID;
    std::string note;
};

struct DudodozoFeedbackChange {
    std::string slideID;
    std::string summary;
};

// Where each deck's feedback goes, kept in the user defaults.
struct DudodozoFeedbackAddressStore {};

struct DudodozoFeedbackAddressDoor {
    std::string id;
};

namespace DudodozoFeedbackAddress {
struct Push {
    std::string door;
};
}  // namespace DudodozoFeedbackAddress

namespace DudodozoSendFollowUp {
enum class Intent { none, review, apply };
}

namespace DudodozoSendProgress {
struct Door {
    std::string id;
};
struct Card {
    std::string title;
};
struct RoleRefusal {
    std::string role;
    std::string reason;
};
}  // namespace DudodozoSendProgress

class DudodozoSecondOpinionButton : public platform::ui::View {};

struct DudodozoSecondOpinionArrival {
    std::string id;
};

namespace DudodozoWebReplyArrival {
// Times per session kept in the user defaults under `key`.
struct SendTimes {
    std::string key;
};
struct History {
    std::vector<std::string> lines;
};
}  // namespace DudodozoWebReplyArrival

namespace DudodozoCheckedReplies {
struct Wait {
    std::string replyID;
    int tries = 0;
};
}  // namespace DudodozoCheckedReplies

// Web replies the user undid, kept in the user defaults.
struct DudodozoWebRepliesUndone {};

// A hold of feedback on a chat.
struct DudodozoChatFeedbackHold {
    std::string deck;
};

}  // namespace dudodozo
