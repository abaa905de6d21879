/* Seconds on a clock that only goes forward: the transfers' timeouts and
 * the progress line's rate. */
#ifndef KELHASH_TOOL_CLOCK_H
#define KELHASH_TOOL_CLOCK_H

double clock_seconds(void);

#endif
