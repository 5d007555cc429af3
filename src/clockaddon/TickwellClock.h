/* TickwellClock: the one computation of the clock addon, kept apart from Node-API so that it can
 * be tested with any input.
 *
 * The continuous clock is CLOCK_BOOTTIME: it keeps counting while the machine sleeps and reads
 * the same in every process, the clock the application stamps its challenges with. Its ticks are
 * nanoseconds, so the time base is 1/1; the scaling still goes through an unsigned 128-bit product
 * so that no time base can make a reading wrap.
 *
 * Pure, stateless, safe from any thread. Usable from C and C++. */
#ifndef CORVANTIS_CLOCKADDON_TICKWELL_CLOCK_H
#define CORVANTIS_CLOCKADDON_TICKWELL_CLOCK_H

#include <stdbool.h>
#include <stdint.h>

/* Scales ticks by numerator / denominator, truncating. On success stores the reading in *out and
 * answers true. Answers false, storing nothing, when either part of the time base is 0 or the
 * scaled value does not fit in 64 bits. */
static inline bool tickwell_scale(uint64_t ticks, uint32_t numerator, uint32_t denominator,
                                  uint64_t* out) {
    if (numerator == 0 || denominator == 0) return false;
    unsigned __int128 scaled = (unsigned __int128)ticks * numerator / denominator;
    if ((scaled >> 64) != 0) return false;
    *out = (uint64_t)scaled;
    return true;
}

/* The ticks of a clock reading given as seconds and nanoseconds. Answers false, storing nothing,
 * for a negative or malformed reading or one beyond 64 bits of nanoseconds. */
static inline bool tickwell_ticks(int64_t seconds, int64_t nanoseconds, uint64_t* out) {
    if (seconds < 0 || nanoseconds < 0 || nanoseconds >= 1000000000) return false;
    unsigned __int128 ticks = (unsigned __int128)seconds * 1000000000u + (uint64_t)nanoseconds;
    if ((ticks >> 64) != 0) return false;
    *out = (uint64_t)ticks;
    return true;
}

#endif
