// ServerDeckDocumentAddress: checks and extracts one deck's document address from the local deck
// server's /ping reply. A deck page is only ever loaded from a loopback origin of its own (another
// port than the server's control address) at the fixed path of its slug.
//
// Pure functions: safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/Bytes.h"

namespace dudodozo::ServerDeckDocumentAddress {

// The address "http://127.0.0.1:<port>/<encoded slug>/deck.html" that the reply names for slug,
// when the reply maps slug to exactly pathSHA256, the address is on a port other than
// controlBase's and carries no user, password, query or fragment, and it prints back as exactly
// the text the server sent. Nothing otherwise.
std::optional<std::string> decode(const std::optional<platform::Bytes>& data,
                                  const std::string& slug, const std::string& pathSHA256,
                                  const std::string& controlBase);

}  // namespace dudodozo::ServerDeckDocumentAddress
