#include "clockaddon/TickwellClock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

std::optional<std::uint64_t> scale(std::uint64_t ticks, std::uint32_t numerator,
                                   std::uint32_t denominator) {
    std::uint64_t out = 0;
    if (!tickwell_scale(ticks, numerator, denominator, &out)) return std::nullopt;
    return out;
}

TEST(TickwellClock, ScalesThroughA128BitProductAndNeverWraps) {
    constexpr std::uint64_t k2to58 = std::uint64_t{1} << 58;
    struct Case {
        std::uint64_t ticks;
        std::uint32_t numerator, denominator;
        std::optional<std::uint64_t> reading;
    };
    const Case cases[] = {
        {123456789, 1, 1, 123456789},
        {UINT64_MAX, 1, 1, UINT64_MAX},
        {3, 125, 3, 125},
        {2, 125, 3, 83},  // truncated
        // The product passes 64 bits, the quotient does not: floor(125 * 2^58 / 3).
        {k2to58, 125, 3,
         static_cast<std::uint64_t>((static_cast<unsigned __int128>(k2to58) * 125) / 3)},
        {UINT64_MAX, 2, 1, std::nullopt},
        {(UINT64_MAX / 125) * 3 + 3, 125, 3, std::nullopt},  // scaled value reaches 2^64
        {5, 0, 1, std::nullopt},
        {5, 1, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scale(c.ticks, c.numerator, c.denominator), c.reading)
            << c.ticks << " * " << c.numerator << " / " << c.denominator;
    }
}

TEST(TickwellClock, TicksOfAClockReading) {
    std::uint64_t out = 0;
    ASSERT_TRUE(tickwell_ticks(12, 345, &out));
    EXPECT_EQ(out, 12'000'000'345u);
    ASSERT_TRUE(tickwell_ticks(18'446'744'073, 709'551'615, &out));
    EXPECT_EQ(out, UINT64_MAX);
    EXPECT_FALSE(tickwell_ticks(18'446'744'073, 709'551'616, &out));
    EXPECT_FALSE(tickwell_ticks(-1, 0, &out));
    EXPECT_FALSE(tickwell_ticks(0, -1, &out));
    EXPECT_FALSE(tickwell_ticks(0, 1'000'000'000, &out));
}

}  // namespace
