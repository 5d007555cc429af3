// The inspections of an AI agent's deck change ("agent-mutation" bodies) that the fenced write and
// the unified-history write make before running it through the deck runtime: all the markup a
// mutation would put into the deck, whether it deletes or reorders slides, and the replaceable
// check that an attached SVG picture has the one canonical form the core accepts. Beside them,
// the process-wide comparison that tells whether a change keeps every word (installed at launch).
//
// The inspections are pure. The two replaceable predicates are set once, before the first write,
// and only read afterwards; they may be read from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/Bytes.h"
#include "platform/Json.h"

namespace dudodozo::CoordinatorCore {

// Every "html", every "src" of a "place-overlay" object and every "css" of a "set-deck-style"
// object, wherever nested, in key order, joined by line feeds (empty pieces kept).
std::string agentMutationMarkup(const platform::Json& value);

// True when the body is an "agent-mutation" whose "change" has an operation "delete-slides" or
// "move-slides".
bool agentChangeReorders(const platform::Json& body);

using AgentSVGVerifier = std::function<bool(platform::ByteView)>;
// The default: UTF-8 that starts with the XML declaration, a line feed and an svg element in the
// SVG namespace, holds no "<!" and exactly one "<?".
bool defaultAgentSVGCheck(platform::ByteView bytes);
AgentSVGVerifier agentSVGVerifier();
// An empty function restores the default.
void setAgentSVGVerifier(AgentSVGVerifier verifier);

// (deck before, deck after, notes before, notes after) to the words or notes that changed; empty
// when no word changed.
using LookOnlyWords = std::function<std::vector<std::string>(
    const std::string&, const std::string&, const std::map<std::string, std::string>&,
    const std::map<std::string, std::string>&)>;
// The installed comparison, or an empty function.
LookOnlyWords lookOnlyWords();
void setLookOnlyWords(LookOnlyWords comparison);

}  // namespace dudodozo::CoordinatorCore
