#include "platform/DateFormat.h"

#include "platform/Text.h"

#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cstdio>
#include <memory>
#include <optional>

namespace dudodozo::platform {
namespace {

using namespace std::chrono;

// A strict left-to-right reader of the fixed ISO 8601 layout.
class IsoReader {
  public:
    explicit IsoReader(std::string_view text) : text_(text) {}

    std::optional<int> digits(std::size_t count) {
        if (pos_ + count > text_.size()) return std::nullopt;
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const char c = text_[pos_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        pos_ += count;
        return value;
    }
    bool literal(char c) {
        if (pos_ >= text_.size() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    std::optional<char> peek() const {
        return pos_ < text_.size() ? std::optional<char>(text_[pos_]) : std::nullopt;
    }
    // A fraction of one or more digits, as nanoseconds; digits past the ninth are dropped.
    std::optional<nanoseconds> fraction() {
        const std::size_t start = pos_;
        long long value = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            if (pos_ - start < 9) value = value * 10 + (text_[pos_] - '0');
            ++pos_;
        }
        const std::size_t count = pos_ - start;
        if (count == 0) return std::nullopt;
        for (std::size_t i = count; i < 9; ++i)
            value *= 10;
        return nanoseconds(value);
    }
    bool atEnd() const { return pos_ == text_.size(); }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

std::optional<DateFormat::TimePoint> readIso8601(std::string_view text, FractionalSeconds mode) {
    IsoReader r(text);
    const auto year = r.digits(4);
    if (!year || !r.literal('-')) return std::nullopt;
    const auto month = r.digits(2);
    if (!month || !r.literal('-')) return std::nullopt;
    const auto day = r.digits(2);
    if (!day || !r.literal('T')) return std::nullopt;
    const auto hour = r.digits(2);
    if (!hour || !r.literal(':')) return std::nullopt;
    const auto minute = r.digits(2);
    if (!minute || !r.literal(':')) return std::nullopt;
    const auto second = r.digits(2);
    if (!second) return std::nullopt;
    nanoseconds sub{0};
    if (mode == FractionalSeconds::milliseconds) {
        if (!r.literal('.')) return std::nullopt;
        const auto f = r.fraction();
        if (!f) return std::nullopt;
        sub = *f;
    }
    minutes offset{0};
    if (!r.literal('Z')) {
        const auto sign = r.peek();
        if (sign != '+' && sign != '-') return std::nullopt;
        r.literal(*sign);
        const auto oh = r.digits(2);
        if (!oh || !r.literal(':')) return std::nullopt;
        const auto om = r.digits(2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offset = hours(*oh) + minutes(*om);
        if (sign == '-') offset = -offset;
    }
    if (!r.atEnd()) return std::nullopt;

    const year_month_day date{std::chrono::year(*year), std::chrono::month(*month),
                              std::chrono::day(*day)};
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    const auto local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + sub;
    return time_point_cast<system_clock::duration>(local - offset);
}

std::unique_ptr<icu::TimeZone> zoneFor(DateZone zone) {
    if (zone == DateZone::utc)
        return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone("UTC"));
    // Detected afresh each time, so that a change of TZ is seen; an unknown zone behaves as UTC.
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::detectHostTimeZone());
}

Result<std::unique_ptr<icu::SimpleDateFormat>> formatterFor(std::string_view pattern,
                                                            DateZone zone) {
    const std::u16string units = Text::toUtf16(pattern);
    UErrorCode status = U_ZERO_ERROR;
    auto f = std::make_unique<icu::SimpleDateFormat>(
        icu::UnicodeString(units.data(), static_cast<int32_t>(units.size())),
        icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) {
        return fail(Error::other("invalid date pattern \"" + std::string(pattern) +
                                 "\": " + u_errorName(status)));
    }
    f->adoptTimeZone(zoneFor(zone).release());
    return f;
}

}  // namespace

std::string DateFormat::iso8601(TimePoint time, FractionalSeconds fraction) {
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<system_clock::duration> clock{time - day};
    const int y = static_cast<int>(date.year());
    char text[64];
    int n = std::snprintf(
        text, sizeof text, "%s%04d-%02u-%02uT%02d:%02d:%02d", y < 0 ? "-" : "", y < 0 ? -y : y,
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()));
    if (fraction == FractionalSeconds::milliseconds) {
        n += std::snprintf(
            text + n, sizeof text - n, ".%03d",
            static_cast<int>(duration_cast<milliseconds>(clock.subseconds()).count()));
    }
    std::snprintf(text + n, sizeof text - n, "Z");
    return text;
}

Result<DateFormat::TimePoint> DateFormat::parseISO8601(std::string_view text,
                                                       FractionalSeconds fraction) {
    if (auto time = readIso8601(text, fraction)) return *time;
    return fail(Error::other(
        "not an ISO 8601 date-time" +
        std::string(fraction == FractionalSeconds::milliseconds ? " with fractional seconds" : "") +
        ": \"" + std::string(text) + "\""));
}

Result<std::string> DateFormat::format(TimePoint time, std::string_view pattern, DateZone zone) {
    auto f = formatterFor(pattern, zone);
    if (!f) return fail(f.error());
    const auto ms = floor<milliseconds>(time.time_since_epoch()).count();
    icu::UnicodeString out;
    (*f)->format(static_cast<UDate>(ms), out);
    return Text::fromUtf16(std::u16string_view(out.getBuffer(), out.length()));
}

std::string DateFormat::localizedLongDateShortTime(TimePoint time) {
    std::unique_ptr<icu::DateFormat> f(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kLong, icu::DateFormat::kShort, icu::Locale::getDefault()));
    // ICU always has a formatter for its root locale; without one, the ISO form still says when.
    if (!f) return iso8601(time);
    f->adoptTimeZone(zoneFor(DateZone::local).release());
    const auto ms = floor<milliseconds>(time.time_since_epoch()).count();
    icu::UnicodeString out;
    f->format(static_cast<UDate>(ms), out);
    return Text::fromUtf16(std::u16string_view(out.getBuffer(), out.length()));
}

Result<DateFormat::TimePoint> DateFormat::parse(std::string_view text, std::string_view pattern,
                                                DateZone zone) {
    auto f = formatterFor(pattern, zone);
    if (!f) return fail(f.error());
    (*f)->setLenient(false);
    const std::u16string units = Text::toUtf16(text);
    const icu::UnicodeString source(units.data(), static_cast<int32_t>(units.size()));
    icu::ParsePosition position(0);
    const UDate ms = (*f)->parse(source, position);
    // ICU reports a failure by not moving the position, which an empty text cannot show.
    if (source.isEmpty() || position.getErrorIndex() >= 0 ||
        position.getIndex() != source.length()) {
        return fail(Error::other("\"" + std::string(text) +
                                 "\" does not read as a date of pattern \"" + std::string(pattern) +
                                 "\""));
    }
    return TimePoint(
        duration_cast<system_clock::duration>(milliseconds(static_cast<long long>(ms))));
}

}  // namespace dudodozo::platform
