// The periodic-timer entry the idle timer is armed with, for builds in which the timer
// module does not provide it yet; it goes once the timer module declares it in vumo.h.
#pragma once

#include <stdint.h>

#include "vumo.h"

typedef int32_t vumo_timer_t;
typedef void(__cdecl* vumo_timer_f)(vumo_timer_t timer, const vumo_ts_t* now, uintptr_t argc,
                                    uintptr_t argv[]);
typedef void(__cdecl* vumo_timer_dtor_f)(uintptr_t argc, uintptr_t argv[]);

extern "C" vumo_timer_t __cdecl vumo_mpq_set_timer(int interval, vumo_timer_f f,
                                                   vumo_timer_dtor_f dtor, uintptr_t argc,
                                                   ...);
