// The plug-in bridge and Claude connection types the application delegate keeps.
//
// Not built yet: the bridge frame, read admission, the Claude connection protocol and the
// plug-in's file transport. These types only hold their initial state; no connection is ever
// made.
#pragma once

#include <string>

namespace dudodozo {

struct NativeMCPReadController {};
struct NativeMCPAppConnection {};
struct NativeMCPClaudeConnection {};

namespace NativeMCPInstanceDirectory {
// This copy's claim as Claude read owner; empty when it holds none.
struct ClaudeReadOwnerSlot {
    std::string claim;
};
}  // namespace NativeMCPInstanceDirectory

namespace NativeMCPFileLiveness {
struct Directory {
    std::string path;
};
struct SendLifetime {
    std::string sendID;
};
}  // namespace NativeMCPFileLiveness

namespace NativeMCPSelectedContext {
struct Runtime {
    std::string deckRoot;
};
}  // namespace NativeMCPSelectedContext

struct DudodozoNativeMCPSendTarget {
    std::string deck;
};
struct DudodozoNativeMCPSendOrigin {
    std::string deck;
};
struct DudodozoNativeMCPEditRound {
    std::string scope;
};

}  // namespace dudodozo
