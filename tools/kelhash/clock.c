/* The monotonic clock (see clock.h). */
#if !defined(_WIN32)
#  define _POSIX_C_SOURCE 200809L
#endif

#include "clock.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <time.h>
#endif

/* Seconds from a monotonic source; the Windows tick count is in milliseconds, hence the division
   by 1000. */
double clock_seconds(void) {
#if defined(_WIN32)
    return (double)GetTickCount64() / 1000.0;
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    /* Nanoseconds scaled in: tv_sec 5 and tv_nsec 250000000 give 5.25. */
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
#endif
}
