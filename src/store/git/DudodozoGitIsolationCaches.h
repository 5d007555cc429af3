// Internal to DudodozoGitIsolation: the verdict caches shared by the settings verdict and the
// nested-repository verdict, and the look-up of a name in a deck root given either as an open
// descriptor or as a path.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Fs.h"

namespace dudodozo::git_isolation_detail {

// Guards settingsVerdicts, userHooks and indexVerdicts; never held while git runs or files are
// examined.
std::mutex& verdictLock();

struct SettingsEntry {
    std::vector<std::int64_t> stamp;
    bool admitted = false;
    std::vector<std::string> hooks;
};
std::map<std::string, SettingsEntry>& settingsVerdicts();
std::map<std::string, std::vector<std::string>>& userHooks();

struct IndexEntry {
    std::vector<std::int64_t> stamp;
    bool gitlink = false;
};
std::map<std::string, IndexEntry>& indexVerdicts();

// A cache keyed by deck root is bounded by emptying it, never by evicting single entries.
inline constexpr std::size_t kRootCacheThreshold = 255;

// fstatat of name without following a final link: relative to directory when it is 0 or more,
// else under root followed by "/".
platform::Result<platform::fs::FileStatus> statInRoot(const std::string& root, int directory,
                                                      const std::string& name);

// The identity numbers of a status: device, inode, then, with full, size, modification and
// status-change times.
void appendStamp(std::vector<std::int64_t>& stamp, const platform::fs::FileStatus& status,
                 bool full);

}  // namespace dudodozo::git_isolation_detail
