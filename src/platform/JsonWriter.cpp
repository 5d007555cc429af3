// writeJson: Foundation's JSON byte form (see Json.h). nlohmann's own dump() differs in the places
// that matter (pretty layout, "\/", number text), so the bytes are produced here.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/Json.h"

namespace dudodozo::platform {
namespace {

// Length of the well-formed UTF-8 sequence at text[i] (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when there is none.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) -> unsigned {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x100;
    };
    auto continuation = [&](std::size_t k, unsigned low = 0x80, unsigned high = 0xbf) {
        unsigned b = byte(k);
        return b >= low && b <= high;
    };
    unsigned lead = byte(0);
    if (lead < 0x80) return 1;
    if (lead >= 0xc2 && lead <= 0xdf) return continuation(1) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        unsigned low = lead == 0xe0 ? 0xa0 : 0x80;
        unsigned high = lead == 0xed ? 0x9f : 0xbf;
        return continuation(1, low, high) && continuation(2) ? 3 : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        unsigned low = lead == 0xf0 ? 0x90 : 0x80;
        unsigned high = lead == 0xf4 ? 0x8f : 0xbf;
        return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
    }
    return 0;
}

// Swift's Double description (the shortest digits that read back to x; plain decimal notation
// unless the decimal exponent is below -4 or |x| exceeds 2^54), less the ".0" of integral values.
// REQUIRES: x is finite.
std::string formatDouble(double x) {
    if (x == 0) return std::signbit(x) ? "-0" : "0";
    char buffer[64];
    // Shortest round-trip digits, as "-d.ddde+XX".
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
    int count = static_cast<int>(digits.size());

    std::string out = negative ? "-" : "";
    if (exponent < -4 || std::fabs(x) > 0x1.0p54) {
        out += digits[0];
        if (count > 1) out += '.' + digits.substr(1);
        out += exponent < 0 ? "e-" : "e+";
        int magnitude = std::abs(exponent);
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    } else if (exponent >= 0) {
        if (count <= exponent + 1) {
            out += digits + std::string(static_cast<std::size_t>(exponent + 1 - count), '0');
        } else {
            out += digits.substr(0, static_cast<std::size_t>(exponent + 1)) + '.' +
                   digits.substr(static_cast<std::size_t>(exponent + 1));
        }
    } else {
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    return out;
}

class Writer {
  public:
    explicit Writer(JsonWriteOptions options) : options_(options) {}

    Result<std::string> run(const Json& value) {
        if (Result<void> written = write(value, 0); !written) return fail(written.error());
        return std::move(out_);
    }

  private:
    // level: how many containers enclose value.
    Result<void> write(const Json& value, int level) {
        switch (value.type()) {
            case Json::value_t::null:
                out_ += "null";
                return {};
            case Json::value_t::boolean:
                out_ += value.get<bool>() ? "true" : "false";
                return {};
            case Json::value_t::number_integer:
                out_ += std::to_string(value.get<std::int64_t>());
                return {};
            case Json::value_t::number_unsigned:
                out_ += std::to_string(value.get<std::uint64_t>());
                return {};
            case Json::value_t::number_float: {
                double x = value.get<double>();
                if (!std::isfinite(x)) {
                    return fail(Error::other("JSON cannot hold the number " +
                                             std::string(std::isnan(x) ? "NaN" : "infinity")));
                }
                out_ += formatDouble(x);
                return {};
            }
            case Json::value_t::string:
                return writeString(value.get_ref<const std::string&>());
            case Json::value_t::array:
                return writeArray(value.get_ref<const Json::array_t&>(), level);
            case Json::value_t::object:
                return writeObject(value.get_ref<const Json::object_t&>(), level);
            case Json::value_t::binary:
                return fail(Error::other("JSON cannot hold binary data"));
            case Json::value_t::discarded:
                break;
        }
        return fail(Error::other("JSON cannot hold a discarded value"));
    }

    Result<void> enter(int level) {
        if (level + 1 > kJsonMaximumDepth) {
            return fail(Error::other("JSON nests arrays and objects deeper than " +
                                     std::to_string(kJsonMaximumDepth) + " levels"));
        }
        return {};
    }

    void openContainer(char bracket) {
        out_ += bracket;
        if (options_.prettyPrinted) out_ += '\n';
    }

    void separate(bool first, int level) {
        if (!first) out_ += options_.prettyPrinted ? ",\n" : ",";
        if (options_.prettyPrinted) out_.append(2 * static_cast<std::size_t>(level + 1), ' ');
    }

    void closeContainer(char bracket, int level) {
        if (options_.prettyPrinted) {
            out_ += '\n';
            out_.append(2 * static_cast<std::size_t>(level), ' ');
        }
        out_ += bracket;
    }

    Result<void> writeArray(const Json::array_t& array, int level) {
        if (Result<void> ok = enter(level); !ok) return ok;
        if (array.empty() && !options_.prettyPrinted) {
            out_ += "[]";
            return {};
        }
        openContainer('[');
        bool first = true;
        for (const Json& element : array) {
            separate(first, level);
            first = false;
            if (Result<void> ok = write(element, level + 1); !ok) return ok;
        }
        closeContainer(']', level);
        return {};
    }

    Result<void> writeObject(const Json::object_t& object, int level) {
        if (Result<void> ok = enter(level); !ok) return ok;
        if (object.empty() && !options_.prettyPrinted) {
            out_ += "{}";
            return {};
        }
        openContainer('{');
        bool first = true;
        // object_t is ordered by key bytes, which is the sorted order.
        for (const auto& [key, member] : object) {
            separate(first, level);
            first = false;
            if (Result<void> ok = writeString(key); !ok) return ok;
            out_ += options_.prettyPrinted ? " : " : ":";
            if (Result<void> ok = write(member, level + 1); !ok) return ok;
        }
        closeContainer('}', level);
        return {};
    }

    Result<void> writeString(const std::string& text) {
        static constexpr char kHex[] = "0123456789abcdef";
        out_ += '"';
        for (std::size_t i = 0; i < text.size();) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c >= 0x80) {
                std::size_t length = utf8SequenceLength(text, i);
                if (length == 0) {
                    return fail(Error::other("JSON string is not valid UTF-8 at byte " +
                                             std::to_string(i)));
                }
                out_.append(text, i, length);
                i += length;
                continue;
            }
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '/':
                    out_ += options_.escapeSlashes ? "\\/" : "/";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                default:
                    if (c < 0x20) {
                        out_ += "\\u00";
                        out_ += kHex[c >> 4];
                        out_ += kHex[c & 0x0f];
                    } else {
                        out_ += static_cast<char>(c);
                    }
            }
            ++i;
        }
        out_ += '"';
        return {};
    }

    JsonWriteOptions options_;
    std::string out_;
};

}  // namespace

Result<std::string> writeJson(const Json& value, JsonWriteOptions options) {
    try {
        return Writer(options).run(value);
    } catch (const std::bad_alloc&) {
        return fail(Error::other("JSON writer ran out of memory"));
    }
}

Result<std::string> writeCanonicalJson(const Json& value) {
    return writeJson(value, {.prettyPrinted = false, .escapeSlashes = false});
}

}  // namespace dudodozo::platform
