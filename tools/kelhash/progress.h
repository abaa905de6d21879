/* The progress line of a batch on standard error: sources done of the
 * total, and for MD5 the bytes per second. It is drawn only where asked
 * (by default, when standard error is a terminal), redrawn at most a few
 * times a second, and taken away before anything else is written to the
 * terminal it is on. It shows numbers only: no name reaches it. */
#ifndef KELHASH_TOOL_PROGRESS_H
#define KELHASH_TOOL_PROGRESS_H

#include <stdint.h>

#include <stdio.h>

/* Seconds on a clock that only goes forward: the line's rate, and the
 * transfers' timeouts. */
double clock_seconds(void);

/* Whether the stream (standard error, standard output) is a terminal. */
int progress_is_terminal(FILE *f);

/* Starts the line for total sources (rate: show MD5's bytes per second).
 * Nothing is drawn unless this was called. */
void progress_start(int64_t total, int rate);

/* Another source is done. */
void progress_done(void);

/* MD5 went through n more bytes; may redraw. */
void progress_bytes(uint64_t n);

/* Takes the line away, if it is drawn, before a message or a result is
 * written where it stands; the next update draws it again. */
void progress_hide(void);

/* Takes the line away for good. */
void progress_end(void);

#endif
