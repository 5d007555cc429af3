#include "platform/DateFormat.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace dudodozo::platform {
namespace {

using namespace std::chrono;
using TimePoint = DateFormat::TimePoint;

TimePoint at(long long unixSeconds, nanoseconds extra = nanoseconds(0)) {
    return TimePoint(duration_cast<system_clock::duration>(seconds(unixSeconds) + extra));
}

// 2026-12-17T18:53:47Z, a Thursday.
const TimePoint kDecember = at(1797533627);
// 2026-07-01T12:00:00Z, in daylight-saving time in New York.
const TimePoint kJuly = at(1782907200);

TEST(DateFormatIso8601, FormatsInUtc) {
    struct Case {
        TimePoint time;
        FractionalSeconds fraction;
        const char* text;
    };
    const std::vector<Case> cases = {
        {at(0), FractionalSeconds::none, "1970-01-01T00:00:00Z"},
        {kDecember, FractionalSeconds::none, "2026-12-17T18:53:47Z"},
        {kDecember, FractionalSeconds::milliseconds, "2026-12-17T18:53:47.000Z"},
        {at(1797533627, milliseconds(123)), FractionalSeconds::none, "2026-12-17T18:53:47Z"},
        {at(1797533627, milliseconds(123)), FractionalSeconds::milliseconds,
         "2026-12-17T18:53:47.123Z"},
        // Dropped, not rounded: never a later second or millisecond than the moment.
        {at(1797533627, nanoseconds(999'999'999)), FractionalSeconds::milliseconds,
         "2026-12-17T18:53:47.999Z"},
        {at(0, milliseconds(-1)), FractionalSeconds::milliseconds, "1969-12-31T23:59:59.999Z"},
        {at(0, milliseconds(-1)), FractionalSeconds::none, "1969-12-31T23:59:59Z"},
        {at(1709251199), FractionalSeconds::none, "2024-02-29T23:59:59Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DateFormat::iso8601(c.time, c.fraction), c.text);
    }
}

TEST(DateFormatIso8601, ParsesInternetDateTimesStrictly) {
    constexpr auto whole = FractionalSeconds::none;
    constexpr auto ms = FractionalSeconds::milliseconds;
    struct Case {
        const char* text;
        FractionalSeconds fraction;
        std::optional<TimePoint> time;
    };
    const std::vector<Case> cases = {
        {"2026-12-17T18:53:47Z", whole, kDecember},
        {"2026-12-17T19:53:47+01:00", whole, kDecember},
        {"2026-12-17T13:23:47-05:30", whole, kDecember},
        {"2026-12-18T00:00:00+05:06", whole, at(1797533640)},
        {"2026-12-17T18:53:47.123Z", ms, at(1797533627, milliseconds(123))},
        {"2026-12-17T18:53:47.5Z", ms, at(1797533627, milliseconds(500))},
        {"2026-12-17T18:53:47.123456789Z", ms, at(1797533627, nanoseconds(123456789))},
        {"2024-02-29T00:00:00Z", whole, at(1709164800)},
        // Each mode refuses the other's texts.
        {"2026-12-17T18:53:47.123Z", whole, std::nullopt},
        {"2026-12-17T18:53:47Z", ms, std::nullopt},
        {"2026-12-17T18:53:47.Z", ms, std::nullopt},
        // Out of range.
        {"2026-02-29T00:00:00Z", whole, std::nullopt},
        {"2026-13-01T00:00:00Z", whole, std::nullopt},
        {"2026-12-17T24:00:00Z", whole, std::nullopt},
        {"2026-12-17T18:60:00Z", whole, std::nullopt},
        {"2026-12-17T18:53:60Z", whole, std::nullopt},
        {"2026-12-17T18:53:47+24:00", whole, std::nullopt},
        // Malformed.
        {"", whole, std::nullopt},
        {"2026-12-17T18:53:47", whole, std::nullopt},
        {"2026-12-17 18:53:47Z", whole, std::nullopt},
        {"2026-12-17t18:53:47Z", whole, std::nullopt},
        {"2026-12-17T18:53:47z", whole, std::nullopt},
        {"2026-12-17T18:53Z", whole, std::nullopt},
        {"26-12-17T18:53:47Z", whole, std::nullopt},
        {"2026-12-17T18:53:47+0100", whole, std::nullopt},
        {" 2026-12-17T18:53:47Z", whole, std::nullopt},
        {"2026-12-17T18:53:47Z ", whole, std::nullopt},
        {"2026-12-17T18:53:47Z\n", whole, std::nullopt},
    };
    for (const Case& c : cases) {
        auto parsed = DateFormat::parseISO8601(c.text, c.fraction);
        if (c.time) {
            ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
            EXPECT_EQ(*parsed, *c.time) << c.text;
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.text;
            EXPECT_NE(parsed.error().message.find(c.text), std::string::npos);
        }
    }
}

TEST(DateFormatIso8601, RoundTripsToTheUnitWritten) {
    for (const TimePoint t : {at(0), kDecember, kJuly, at(-86401, milliseconds(250)),
                              at(1797533627, nanoseconds(987'654'321))}) {
        EXPECT_EQ(DateFormat::parseISO8601(DateFormat::iso8601(t)), floor<seconds>(t));
        EXPECT_EQ(DateFormat::parseISO8601(DateFormat::iso8601(t, FractionalSeconds::milliseconds),
                                           FractionalSeconds::milliseconds),
                  floor<milliseconds>(t));
    }
}

TEST(DateFormatPattern, FormatsInUtcAndInTheLocalZone) {
    struct Case {
        TimePoint time;
        const char* pattern;
        std::optional<const char*> tz;  // absent: UTC; else the local zone under this TZ
        const char* text;
    };
    const std::vector<Case> cases = {
        {kDecember, "yyyyMMdd-HHmmss", std::nullopt, "20261217-185347"},
        {at(1797533627, milliseconds(123)), "yyyy-MM-dd'T'HH:mm:ss.SSS", std::nullopt,
         "2026-12-17T18:53:47.123"},
        {kDecember, "EEEE h a", std::nullopt, "Thursday 6 PM"},
        {at(1797533627, nanoseconds(999'999'999)), "HH:mm:ss.SSS", std::nullopt, "18:53:47.999"},
        {at(1741356300), "d MMM", std::nullopt, "7 Mar"},
        {kDecember, "yyyyMMdd-HHmmss", "UTC", "20261217-185347"},
        {kDecember, "yyyy-MM-dd HH.mm", "Asia/Tokyo", "2026-12-18 03.53"},
        {kDecember, "HH:mm", "America/New_York", "13:53"},
        {kJuly, "HH:mm", "America/New_York", "08:00"},  // daylight-saving time
        {kDecember, "yyyy-MM-dd HH:mm", "Asia/Kathmandu", "2026-12-18 00:38"},
        {kDecember, "d MMM", "Pacific/Pago_Pago", "17 Dec"},
    };
    for (const Case& c : cases) {
        std::optional<testing::ScopedEnv> tz;
        if (c.tz) tz.emplace("TZ", std::string(*c.tz));
        auto text = DateFormat::format(c.time, c.pattern, c.tz ? DateZone::local : DateZone::utc);
        ASSERT_TRUE(text.has_value()) << c.pattern;
        EXPECT_EQ(*text, c.text) << c.pattern << " in " << c.tz.value_or("UTC");
    }
}

TEST(DateFormatPattern, ParsesTheWholeTextStrictly) {
    EXPECT_EQ(DateFormat::parse("20261217-185347", "yyyyMMdd-HHmmss", DateZone::utc), kDecember);
    {
        testing::ScopedEnv tz("TZ", "Asia/Tokyo");
        EXPECT_EQ(DateFormat::parse("2026-12-18 03.53", "yyyy-MM-dd HH.mm", DateZone::local),
                  kDecember - seconds(47));
    }
    for (const char* bad : {"", "20261317-185347", "20261232-185347", "20261217-245347",
                            "20261217-185347x", "20261217 185347", "2026I217-185347"}) {
        auto parsed = DateFormat::parse(bad, "yyyyMMdd-HHmmss", DateZone::utc);
        EXPECT_FALSE(parsed.has_value()) << bad;
    }
}

TEST(DateFormatLocalized, LongDateAndShortTimeInTheLocalZone) {
    testing::ScopedEnv tz("TZ", "UTC");
    const std::string text = DateFormat::localizedLongDateShortTime(kDecember);
    // The words depend on the user's locale; the year and the minutes are there in any of them.
    EXPECT_NE(text.find("2026"), std::string::npos) << text;
    EXPECT_NE(text.find("53"), std::string::npos) << text;
    EXPECT_EQ(text.find("47"), std::string::npos) << text;  // no seconds in the short time
}

}  // namespace
}  // namespace dudodozo::platform
