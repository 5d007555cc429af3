// DudodozoTerms: the terms of use an installation may ask agreement to before first use: their
// version, the address of the full terms, the question's title and text, and the acceptance
// record "terms.json" in the profile state root (per user profile and per terms version: a new
// version voids every earlier acceptance).
//
// Main thread (the launch); the record is replaced atomically.
#pragma once

#include <chrono>
#include <string>

#include "platform/Error.h"

namespace dudodozo::DudodozoTerms {

inline constexpr const char* version = "2026-11-30";
inline constexpr const char* sheetTitle = "corvantis works with your AI apps";
// The five paragraphs joined by blank lines.
const std::string& sheetText();
// The full terms: https://<host>/terms/, the host from the installation setting
// "DudodozoTermsHost".
std::string url();

// "terms.json" in the profile state root.
std::string storeURL(const std::string& profileStateRoot);
// Whether the record at `path` accepts the current version; false for every problem (missing,
// unreadable, over 4096 bytes, not a JSON object, another or no version).
bool isAccepted(const std::string& path);
// Records acceptance of the current version at `now`: the folder made (0700) when missing, the
// record {"accepted", "version"} written atomically with sorted keys, mode 0600.
platform::Result<void> accept(const std::string& path, std::chrono::system_clock::time_point now);

}  // namespace dudodozo::DudodozoTerms
