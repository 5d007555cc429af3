// WebLLMProblem: a problem the web-chat turn plan reports about a chat's reply or snapshot: a
// kebab-case code, the reply field it is about ("$" for the whole reply) and the technical detail,
// with the sentence the person reads. The coordinator core passes it through with its own code and
// field; the web-chat subsystems make it.
#pragma once

#include <string>

namespace dudodozo {

struct WebLLMProblem {
    std::string code;
    std::string field = "$";
    std::string detail;
    // The whole sentence for the person; the maker fills it.
    std::string userDescription;
    bool operator==(const WebLLMProblem&) const = default;
};

}  // namespace dudodozo
