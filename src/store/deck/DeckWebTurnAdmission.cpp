#include "store/deck/DeckWebTurnAdmission.h"

#include <limits>
#include <set>

#include "platform/Crypto.h"
#include "platform/HexText.h"

namespace dudodozo {
namespace {

using platform::Json;
using Failure = DeckWebTurnAdmission::Failure;
using Admission = DeckWebTurnAdmission;

constexpr std::uint64_t kMaximum64 = std::numeric_limits<std::uint64_t>::max();

std::unexpected<Failure> failure(Failure f) {
    return std::unexpected(f);
}

bool lowerAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A stem of 1 to `maximum` characters of a-z, 0-9 and "-", not starting with "-".
bool stem(std::string_view text, std::size_t maximum) {
    if (text.empty() || text.size() > maximum || !lowerAlnum(text.front())) return false;
    for (char c : text) {
        if (!lowerAlnum(c) && c != '-') return false;
    }
    return true;
}

bool pictureName(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string_view extension = name.substr(dot + 1);
    if (extension != "png" && extension != "jpg" && extension != "jpeg" && extension != "gif") {
        return false;
    }
    return stem(name.substr(0, dot), 91);
}

std::string writeCanonical(const Json& value) {
    auto text = platform::writeCanonicalJson(value);
    return text ? *text : std::string();
}

// Typed reading of the stored form; any missing member or wrong type is invalid.
std::optional<std::string> stringAt(const Json& object, const char* key) {
    return platform::stringMember(object, key);
}

std::optional<Admission::Binding> bindingFrom(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    Admission::Binding binding;
    auto sessionID = stringAt(object, "sessionID");
    auto turnID = stringAt(object, "turnID");
    auto deckID = stringAt(object, "deckID");
    auto proposal = stringAt(object, "proposalSHA256");
    auto assets = object.find("assetSHA256");
    if (!sessionID || !turnID || !deckID || !proposal || assets == object.end() ||
        !assets->is_object()) {
        return std::nullopt;
    }
    for (const auto& [name, value] : assets->items()) {
        if (!value.is_string()) return std::nullopt;
        binding.assetSHA256[name] = value.get<std::string>();
    }
    binding.sessionID = *sessionID;
    binding.turnID = *turnID;
    binding.deckID = *deckID;
    binding.proposalSHA256 = *proposal;
    return binding;
}

std::optional<Admission::Entry> entryFrom(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    auto ticket = object.find("ticket");
    auto state = stringAt(object, "state");
    if (ticket == object.end() || !ticket->is_object() || !state) return std::nullopt;
    auto parsedState = Admission::parseState(*state);
    auto binding = ticket->find("binding");
    if (!parsedState || binding == ticket->end()) return std::nullopt;
    auto parsedBinding = bindingFrom(*binding);
    auto rootDevice = stringAt(*ticket, "rootDevice");
    auto rootInode = stringAt(*ticket, "rootInode");
    auto rootEpoch = stringAt(*ticket, "rootEpoch");
    auto generation = stringAt(*ticket, "generation");
    auto attemptID = stringAt(*ticket, "attemptID");
    if (!parsedBinding || !rootDevice || !rootInode || !rootEpoch || !generation || !attemptID) {
        return std::nullopt;
    }
    return Admission::Entry{
        {*rootDevice, *rootInode, *rootEpoch, *generation, *attemptID, *parsedBinding},
        *parsedState};
}

std::optional<Admission::Envelope> envelopeFrom(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    Admission::Envelope envelope;
    std::pair<const char*, std::string*> fields[] = {
        {"schema", &envelope.schema},       {"rootDevice", &envelope.rootDevice},
        {"rootInode", &envelope.rootInode}, {"deckID", &envelope.deckID},
        {"rootEpoch", &envelope.rootEpoch}, {"version", &envelope.version},
        {"highWater", &envelope.highWater},
    };
    for (auto& [key, target] : fields) {
        auto value = stringAt(object, key);
        if (!value) return std::nullopt;
        *target = *value;
    }
    auto sessions = object.find("sessions");
    if (sessions == object.end() || !sessions->is_object()) return std::nullopt;
    for (const auto& [key, value] : sessions->items()) {
        auto entry = entryFrom(value);
        if (!entry) return std::nullopt;
        envelope.sessions.emplace(key, std::move(*entry));
    }
    return envelope;
}

Json bindingJSON(const Admission::Binding& binding) {
    Json assets = Json::object();
    for (const auto& [name, digest] : binding.assetSHA256)
        assets[name] = digest;
    return Json{{"assetSHA256", assets},
                {"deckID", binding.deckID},
                {"proposalSHA256", binding.proposalSHA256},
                {"sessionID", binding.sessionID},
                {"turnID", binding.turnID}};
}

// The ticket given in a mutation matches the session's entry exactly, binding included.
const Admission::Entry* matching(const Admission::Envelope& envelope,
                                 const Admission::Ticket& ticket) {
    auto found = envelope.sessions.find(ticket.binding.sessionID);
    if (found == envelope.sessions.end() || !(found->second.ticket == ticket)) return nullptr;
    return &found->second;
}

}  // namespace

std::string DeckWebTurnAdmission::toString(State state) {
    switch (state) {
        case State::issued:
            return "issued";
        case State::started:
            return "started";
        case State::notStarted:
            return "notStarted";
        case State::applied:
            return "applied";
    }
    return "issued";
}

std::optional<DeckWebTurnAdmission::State> DeckWebTurnAdmission::parseState(std::string_view text) {
    if (text == "issued") return State::issued;
    if (text == "started") return State::started;
    if (text == "notStarted") return State::notStarted;
    if (text == "applied") return State::applied;
    return std::nullopt;
}

bool DeckWebTurnAdmission::identifier(std::string_view text) {
    return stem(text, 96);
}

bool DeckWebTurnAdmission::uuid(std::string_view text) {
    return platform::isUUIDText(text);
}

bool DeckWebTurnAdmission::digest(std::string_view text) {
    return platform::isHexText(text, 64);
}

std::string DeckWebTurnAdmission::rootDigest(std::string_view text) {
    return platform::sha256Hex(text);
}

DeckWebTurnAdmission::Result<std::uint64_t> DeckWebTurnAdmission::integer(std::string_view text,
                                                                          std::uint64_t maximum,
                                                                          bool zero) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return failure(Failure::invalid);
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return failure(Failure::invalid);
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kMaximum64 - digit) / 10) return failure(Failure::invalid);
        value = value * 10 + digit;
    }
    if (value > maximum || (value == 0 && !zero)) return failure(Failure::invalid);
    return value;
}

DeckWebTurnAdmission::Result<> DeckWebTurnAdmission::validate(const Binding& binding) {
    if (!identifier(binding.sessionID) || !identifier(binding.turnID) || !digest(binding.deckID) ||
        !digest(binding.proposalSHA256) || binding.assetSHA256.size() > maximumPictures) {
        return failure(Failure::invalid);
    }
    for (const auto& [name, value] : binding.assetSHA256) {
        if (!pictureName(name) || !digest(value)) return failure(Failure::invalid);
    }
    return {};
}

DeckWebTurnAdmission::Result<> DeckWebTurnAdmission::validate(const Envelope& envelope) {
    if (envelope.schema != schema || !digest(envelope.deckID) || !uuid(envelope.rootEpoch) ||
        envelope.sessions.size() > maximumSessions) {
        return failure(Failure::invalid);
    }
    auto device = integer(envelope.rootDevice, kMaximum64, false);
    auto inode = integer(envelope.rootInode, kMaximum64, false);
    auto version = integer(envelope.version, kMaximum64, false);
    auto highWater = integer(envelope.highWater, maximumCounter, true);
    if (!device || !inode || !version || !highWater || *highWater >= *version) {
        return failure(Failure::invalid);
    }
    std::set<std::uint64_t> generations;
    std::set<std::string> attempts;
    for (const auto& [key, entry] : envelope.sessions) {
        const Ticket& ticket = entry.ticket;
        if (!validate(ticket.binding)) return failure(Failure::invalid);
        auto generation = integer(ticket.generation, maximumCounter, false);
        if (!generation || key != ticket.binding.sessionID ||
            ticket.binding.deckID != envelope.deckID || ticket.rootEpoch != envelope.rootEpoch ||
            ticket.rootDevice != envelope.rootDevice || ticket.rootInode != envelope.rootInode ||
            *generation > *highWater || !uuid(ticket.attemptID) ||
            !generations.insert(*generation).second || !attempts.insert(ticket.attemptID).second ||
            encoded(entry).size() > maximumEntryBytes) {
            return failure(Failure::invalid);
        }
    }
    return {};
}

Json DeckWebTurnAdmission::toJSON(const Entry& entry) {
    const Ticket& t = entry.ticket;
    return Json{{"state", toString(entry.state)},
                {"ticket", Json{{"attemptID", t.attemptID},
                                {"binding", bindingJSON(t.binding)},
                                {"generation", t.generation},
                                {"rootDevice", t.rootDevice},
                                {"rootEpoch", t.rootEpoch},
                                {"rootInode", t.rootInode}}}};
}

Json DeckWebTurnAdmission::toJSON(const Envelope& envelope) {
    Json sessions = Json::object();
    for (const auto& [key, entry] : envelope.sessions)
        sessions[key] = toJSON(entry);
    return Json{{"deckID", envelope.deckID},
                {"highWater", envelope.highWater},
                {"rootDevice", envelope.rootDevice},
                {"rootEpoch", envelope.rootEpoch},
                {"rootInode", envelope.rootInode},
                {"schema", envelope.schema},
                {"sessions", sessions},
                {"version", envelope.version}};
}

std::string DeckWebTurnAdmission::encoded(const Entry& entry) {
    return writeCanonical(toJSON(entry));
}

std::string DeckWebTurnAdmission::encoded(const Envelope& envelope) {
    return writeCanonical(toJSON(envelope));
}

DeckWebTurnAdmission::Result<Json> DeckWebTurnAdmission::row(const Envelope& envelope) {
    if (auto valid = validate(envelope); !valid) return failure(valid.error());
    auto parsed = platform::parseJson(encoded(envelope));
    if (!parsed) return failure(Failure::invalid);
    return Json{{"receiptID", std::string(receiptID)},
                {"writer", std::string(writer)},
                {std::string(privateKey), std::move(*parsed)}};
}

DeckWebTurnAdmission::Result<DeckWebTurnAdmission::Envelope> DeckWebTurnAdmission::decode(
    const Json& row) {
    if (!row.is_object()) return failure(Failure::invalid);
    for (const auto& [key, value] : row.items()) {
        if (key != "receiptID" && key != "writer" && key != "updatedAt" && key != privateKey) {
            return failure(Failure::invalid);
        }
    }
    auto id = platform::stringMember(row, "receiptID");
    auto rowWriter = platform::stringMember(row, "writer");
    auto stored = row.find(std::string(privateKey));
    if (id != receiptID || rowWriter != writer || stored == row.end() || !stored->is_object()) {
        return failure(Failure::invalid);
    }
    auto envelope = envelopeFrom(*stored);
    if (!envelope) return failure(Failure::invalid);
    // What the envelope encodes to must be exactly what is stored: no extra key at any depth,
    // no value of another type.
    auto reparsed = platform::parseJson(encoded(*envelope));
    if (!reparsed || *reparsed != *stored) return failure(Failure::invalid);
    auto whole = platform::writeJson(row);
    if (!whole || whole->size() > maximumBytes) return failure(Failure::invalid);
    if (auto valid = validate(*envelope); !valid) return failure(valid.error());
    return *envelope;
}

bool DeckWebTurnAdmission::isAuthority(const Json& row) {
    return row.is_object() && row.contains(std::string(privateKey));
}

DeckWebTurnAdmission::Result<DeckWebTurnAdmission::Envelope> DeckWebTurnAdmission::applying(
    const Mutation& mutation, const Envelope& envelope) {
    if (auto valid = validate(envelope); !valid) return failure(valid.error());
    auto version = integer(envelope.version, kMaximum64, false);
    if (!version) return failure(Failure::invalid);
    if (*version == kMaximum64) return failure(Failure::counterExhausted);

    Envelope next = envelope;
    using Kind = Mutation::Kind;
    if (mutation.kind == Kind::issue) {
        const Binding& binding = mutation.binding;
        if (!validate(binding)) return failure(Failure::invalid);
        if (binding.deckID != envelope.deckID) return failure(Failure::conflict);
        auto current = envelope.sessions.find(binding.sessionID);
        if (!mutation.ticket) {
            if (current != envelope.sessions.end()) return failure(Failure::conflict);
            if (envelope.sessions.size() >= maximumSessions) return failure(Failure::capacity);
        } else {
            if (current == envelope.sessions.end() ||
                !(current->second.ticket == *mutation.ticket) ||
                (current->second.state != State::notStarted &&
                 current->second.state != State::applied)) {
                return failure(Failure::conflict);
            }
        }
        auto highWater = integer(envelope.highWater, maximumCounter, true);
        if (!highWater) return failure(Failure::invalid);
        if (*highWater == maximumCounter) return failure(Failure::counterExhausted);
        auto attempt = platform::randomUUID();
        if (!attempt) return failure(Failure::invalid);
        const std::string generation = std::to_string(*highWater + 1);
        next.sessions[binding.sessionID] =
            Entry{{envelope.rootDevice, envelope.rootInode, envelope.rootEpoch, generation,
                   *attempt, binding},
                  State::issued};
        next.highWater = generation;
    } else {
        if (!mutation.ticket) return failure(Failure::invalid);
        const Ticket& ticket = *mutation.ticket;
        if (mutation.kind == Kind::reaffirmAcknowledgedRetirement) {
            if (!validate(ticket.binding)) return failure(Failure::invalid);
            if (envelope.sessions.contains(ticket.binding.sessionID)) {
                return failure(Failure::conflict);
            }
            if (ticket.rootDevice != envelope.rootDevice ||
                ticket.rootInode != envelope.rootInode || ticket.rootEpoch != envelope.rootEpoch ||
                ticket.binding.deckID != envelope.deckID || !uuid(ticket.attemptID)) {
                return failure(Failure::conflict);
            }
            auto generation = integer(ticket.generation, maximumCounter, false);
            if (!generation) return failure(Failure::invalid);
            auto highWater = integer(envelope.highWater, maximumCounter, true);
            if (!highWater || *generation > *highWater) return failure(Failure::conflict);
        } else {
            const Entry* entry = matching(envelope, ticket);
            if (!entry) return failure(Failure::conflict);
            auto require = [&](std::initializer_list<State> states) {
                for (State s : states) {
                    if (entry->state == s) return true;
                }
                return false;
            };
            Entry& target = next.sessions[ticket.binding.sessionID];
            switch (mutation.kind) {
                case Kind::start:
                    if (!require({State::issued})) return failure(Failure::conflict);
                    target.state = State::started;
                    break;
                case Kind::revokeIssued:
                    if (!require({State::issued})) return failure(Failure::conflict);
                    target.state = State::notStarted;
                    break;
                case Kind::reaffirmNotStarted:
                    if (!require({State::notStarted})) return failure(Failure::conflict);
                    break;
                case Kind::recordApplied:
                    if (!require({State::started})) return failure(Failure::conflict);
                    target.state = State::applied;
                    break;
                case Kind::reaffirmApplied:
                    if (!require({State::applied})) return failure(Failure::conflict);
                    break;
                case Kind::retireAcknowledged:
                    if (!require({State::notStarted, State::applied})) {
                        return failure(Failure::conflict);
                    }
                    next.sessions.erase(ticket.binding.sessionID);
                    break;
                default:
                    return failure(Failure::conflict);
            }
        }
    }
    next.version = std::to_string(*version + 1);
    if (!validate(next)) return failure(Failure::invalid);
    return next;
}

}  // namespace dudodozo
