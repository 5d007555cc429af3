/* tickwell: the Node-API addon through which the plug-in's Node helpers read the continuous clock,
 * in nanoseconds, as a BigInt. It keeps no state: every call reads the clock afresh. */
#define NAPI_VERSION 8
#include <node_api.h>

#include <time.h>

#include "clockaddon/TickwellClock.h"

static const char kFailure[] =
    "Dudodozo could not check whether this request is still current. Reconnect your AI tool and "
    "try again.";

/* CLOCK_BOOTTIME counts nanoseconds. */
static const uint32_t kTimeBaseNumerator = 1;
static const uint32_t kTimeBaseDenominator = 1;

static napi_value fail(napi_env env) {
    napi_throw_error(env, NULL, kFailure);
    return NULL;
}

static napi_value continuous_nanoseconds(napi_env env, napi_callback_info info) {
    size_t count = 1;
    napi_value argument;
    if (napi_get_cb_info(env, info, &count, &argument, NULL, NULL) != napi_ok || count != 0) {
        return fail(env);
    }
    struct timespec now;
    uint64_t ticks = 0;
    uint64_t reading = 0;
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0 ||
        !tickwell_ticks((int64_t)now.tv_sec, (int64_t)now.tv_nsec, &ticks) ||
        !tickwell_scale(ticks, kTimeBaseNumerator, kTimeBaseDenominator, &reading)) {
        return fail(env);
    }
    napi_value result;
    if (napi_create_bigint_uint64(env, reading, &result) != napi_ok) return fail(env);
    return result;
}

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) {
    return 8;
}

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
    napi_value function;
    napi_value domain;
    if (napi_create_function(env, "continuousNanoseconds", NAPI_AUTO_LENGTH, continuous_nanoseconds,
                             NULL, &function) != napi_ok ||
        napi_create_string_utf8(env, "mach_continuous_time_ns_v1", NAPI_AUTO_LENGTH, &domain) !=
            napi_ok) {
        return fail(env);
    }
    const napi_property_descriptor properties[] = {
        {"continuousNanoseconds", NULL, NULL, NULL, NULL, function, napi_enumerable, NULL},
        {"clockDomain", NULL, NULL, NULL, NULL, domain, napi_enumerable, NULL},
    };
    if (napi_define_properties(env, exports, 2, properties) != napi_ok ||
        napi_object_freeze(env, exports) != napi_ok) {
        return fail(env);
    }
    return exports;
}
