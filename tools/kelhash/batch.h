/* Hashing the sources of a run with several in flight, the results and
 * messages coming out in the sources' order, as one after another would
 * write them.
 *
 * Every source is read and hashed on this one thread, as one after
 * another would (the library's result buffers are process-wide, and the
 * messages come in order); what overlaps is the waiting. Files: the
 * system is asked to read ahead the ranges of the next files
 * (posix_fadvise WILLNEED, from a thread that does nothing else: hints.c)
 * while this one is hashed; where there is no such advice or no POSIX
 * threads (Windows), files are read one after another. URLs: the
 * transfers of the next URLs run together in one libcurl multi handle,
 * driven from this thread, on every system. */
#ifndef KELHASH_TOOL_BATCH_H
#define KELHASH_TOOL_BATCH_H

#include "http.h"
#include "sources.h"

struct batch_options {
    int algorithms;
    int json;
    const char *name;
    const struct http_limits *limits;
    int jobs;     /* sources in flight, at least 1 (1: one after another) */
    int progress; /* draw the progress line */
};

/* Hashes and prints every source; the exit status (0, or 1 when any
 * source or result failed). *write_error gets the reason of the first
 * write to standard output that failed, if one did. */
int batch_run(const struct batch_options *o, const struct sources *s, int *write_error);

#endif
