/* The progress line (see progress.h). */
#if !defined(_WIN32)
#  define _POSIX_C_SOURCE 200809L
#endif

#include "progress.h"

#include <inttypes.h>
#include <stdio.h>

#if defined(_WIN32)
#  include <io.h>
#  include <windows.h>
#else
#  include <time.h>
#  include <unistd.h>
#endif

/* Redraws at most this often: a terminal that is written to for every
 * small file slows the batch down. */
#define REDRAW_SECONDS 0.1

static struct {
    int on;
    int rate;
    int64_t total;
    int64_t done;
    uint64_t bytes;
    double started;
    double drawn_at;
    size_t drawn; /* the characters on the line now; 0: none */
} line;

double clock_seconds(void) {
#if defined(_WIN32)
    return (double)GetTickCount64() / 1000.0;
#else
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
#endif
}

int progress_is_terminal(FILE *f) {
#if defined(_WIN32)
    return _isatty(_fileno(f));
#else
    return isatty(fileno(f));
#endif
}

/* Overwrites what stands on the line with text (the line is cleared with
 * spaces rather than an escape sequence, which not every console knows). */
static void put_line(const char *text, size_t len) {
    size_t i;
    fputc('\r', stderr);
    fputs(text, stderr);
    for (i = len; i < line.drawn; ++i) fputc(' ', stderr);
    if (len < line.drawn) {
        fputc('\r', stderr);
        fputs(text, stderr);
    }
    line.drawn = len;
    fflush(stderr);
}

static void draw(double at) {
    char text[96];
    int n;
    if (line.rate) {
        const double seconds = at - line.started;
        const double mib = seconds > 0 ? (double)line.bytes / seconds / 1048576.0 : 0;
        n = snprintf(text, sizeof text, "kelhash: %" PRId64 "/%" PRId64 " done, %.1f MiB/s",
                     line.done, line.total, mib);
    } else {
        n = snprintf(text, sizeof text, "kelhash: %" PRId64 "/%" PRId64 " done", line.done,
                     line.total);
    }
    if (n < 0) return;
    line.drawn_at = at;
    put_line(text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
}

/* Draws when the line is not there, or is older than REDRAW_SECONDS. */
static void update(int force) {
    double at;
    if (!line.on) return;
    at = clock_seconds();
    if (force || line.drawn == 0 || at - line.drawn_at >= REDRAW_SECONDS) draw(at);
}

void progress_start(int64_t total, int rate) {
    line.on = 1;
    line.rate = rate;
    line.total = total;
    line.done = 0;
    line.bytes = 0;
    line.started = clock_seconds();
    line.drawn = 0;
    update(1);
}

void progress_done(void) {
    if (!line.on) return;
    ++line.done;
    update(line.done == line.total);
}

void progress_bytes(uint64_t n) {
    if (!line.on) return;
    line.bytes += n;
    update(0);
}

void progress_hide(void) {
    if (!line.on || line.drawn == 0) return;
    put_line("", 0);
}

void progress_end(void) {
    progress_hide();
    line.on = 0;
}
