// The Work on Files and house-style types the application delegate keeps.
//
// Not built yet: Work on Files, the new-slides inbox and house styles. These types only hold
// their initial state.
#pragma once

#include <string>

namespace dudodozo {

struct DudodozoApplyStyleSheet {};
struct DudodozoApplyStyleRecord {
    std::string style;
    std::string roundID;
};
struct DudodozoHouseStyleAIController {};
struct WorkOnFilesController {};

}  // namespace dudodozo
