// The export types the application delegate keeps while an export runs.
//
// Not built yet: the export pipeline and its routes; no export ever runs.
#pragma once

#include <cstdint>
#include <string>

namespace dudodozo {

struct NativeExportSession {};
struct NativeExportRoute {
    std::string kind;
};
struct NativeExportRouteTicket {
    std::int64_t id = 0;
    bool operator==(const NativeExportRouteTicket&) const = default;
};

}  // namespace dudodozo
