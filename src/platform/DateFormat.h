// DateFormat: the application's date texts, always in the fixed locale "en_US_POSIX" (Western
// digits, English month and day names, the Gregorian calendar), whatever the user's locale.
//
// - ISO 8601 internet date-times, as written and read by the system's ISO 8601 formatter:
//   "2026-12-17T18:53:47Z", or with fractional seconds "2026-12-17T18:53:47.123Z".
// - Fixed patterns in ICU's date pattern syntax ("yyyyMMdd-HHmmss", "HH:mm", "d MMM"), in UTC or
//   in the local time zone.
//
// Every function is stateless and safe to call from any thread. The local time zone is the one
// the process would see now: the TZ environment variable, else the system's configured zone.
#pragma once

#include "platform/Error.h"

#include <chrono>
#include <string>
#include <string_view>

namespace dudodozo::platform {

// Whether an ISO 8601 text carries fractional seconds.
enum class FractionalSeconds { none, milliseconds };

enum class DateZone { utc, local };

struct DateFormat {
    using TimePoint = std::chrono::system_clock::time_point;

    // `time` in UTC as "yyyy-MM-ddTHH:mm:ssZ", with milliseconds before the "Z" when asked for.
    // Digits below the unit written are dropped (never rounded up), so the text never names a
    // moment later than `time`.
    static std::string iso8601(TimePoint time,
                               FractionalSeconds fraction = FractionalSeconds::none);

    // Reads an internet date-time: "yyyy-MM-dd", "T", "HH:mm:ss", then "Z" or an offset "+HH:MM" /
    // "-HH:MM". With FractionalSeconds::none the seconds must be whole; with milliseconds a
    // fraction of one or more digits is required after the seconds (as the system formatter does:
    // each mode refuses the other's texts). Nothing may precede or follow.
    // On success, the moment. On failure, an Error naming the text.
    static Result<TimePoint> parseISO8601(std::string_view text,
                                          FractionalSeconds fraction = FractionalSeconds::none);

    // `time` formatted with the ICU date pattern `pattern` in `zone`.
    // On failure (a pattern ICU refuses), an Error.
    static Result<std::string> format(TimePoint time, std::string_view pattern, DateZone zone);

    // `time` in the user's locale (the process's default locale) in the local time zone, with the
    // long date style and the short time style ("January 5, 2026 at 3:04 PM" in en_US).
    static std::string localizedLongDateShortTime(TimePoint time);
    // Reads `text` written with the ICU date pattern `pattern` in `zone`, strictly: the whole text
    // must be consumed and every field must be in range.
    // On success, the moment (to the millisecond). On failure, an Error naming the text.
    static Result<TimePoint> parse(std::string_view text, std::string_view pattern, DateZone zone);
};

}  // namespace dudodozo::platform
