// fs, volumes: what the file system holding a path is (canonical paths: FsInspect.h). No state; safe from
// any thread; nothing here changes the file system.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Error.h"

namespace dudodozo::platform::fs {

struct VolumeInfo {
    std::uint64_t device = 0;    // st_dev of the path (links followed)
    std::string fileSystemType;  // the mount's type name ("ext4", "tmpfs", "vfat"), at most 16
                                 // bytes; empty when the mount table does not list the device
    std::string mountPoint;      // where that mount is attached; empty likewise
    bool readOnlyMount = false;  // statfs reports ST_RDONLY
};

// Examines the volume of path: stat (following links), statfs, and the process's mount table
// (/proc/self/mountinfo) for the mount whose device is the path's. On failure of stat or statfs
// answers the error; a mount table that cannot be read leaves the type and mount point empty.
Result<VolumeInfo> volumeOf(const std::string& path);

}  // namespace dudodozo::platform::fs
