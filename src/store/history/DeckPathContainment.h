// DeckPathContainment: the canonical form of a path and the containment test that keeps a deck
// folder and the application's private folders apart. The transaction history store answers the
// same questions as DeckTransactionHistoryStore::canonical and ::pathsIntersect: it derives from
// this type so that one implementation serves both stores.
//
// Pure functions of their arguments and the file system; any thread.
#pragma once

#include <string>
#include <string_view>

namespace dudodozo {

struct DeckPathContainment {
    // A leading tilde expanded, a relative path taken against the current folder, "." and ".."
    // removed, symbolic links resolved as far as the path exists; no trailing "/" ("/" for the
    // root folder).
    static std::string canonical(std::string_view path);

    // True when the canonical forms are equal or one lies inside the other ("a" and "a/b"); two
    // siblings whose names share a prefix ("talk", "talk2") do not intersect.
    static bool pathsIntersect(std::string_view a, std::string_view b);
};

}  // namespace dudodozo
