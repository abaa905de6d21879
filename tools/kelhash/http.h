/* Hashing a URL: with libcurl (http_curl.c) or, in a build without it,
 * failing with a message that says so (http_none.c). CMake picks one. */
#ifndef KELHASH_TOOL_HTTP_H
#define KELHASH_TOOL_HTTP_H

#include "plan.h"

/* The limits of a URL's transfers, in seconds. */
struct http_limits {
    long timeout; /* for a connection, and for each next byte once connected */
};

/* Whether this build reads URLs. */
extern const int http_available;

/* Hashes one URL, reporting each result that failed with its algorithm.
 * Returns 0 when any result's bytes arrived, else -1 (nothing to print). */
int hash_url(const char *url, int algorithms, const char *name, const struct http_limits *limits,
             struct hashes *h, struct fetched *f);

/* Releases what the transfers kept between URLs. */
void http_cleanup(void);

#endif
