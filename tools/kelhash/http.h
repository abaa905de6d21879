/* Hashing a URL: with libcurl (http_curl.c) or, in a build without it,
 * failing with a message that says so (http_none.c). CMake picks one. */
#ifndef KELHASH_TOOL_HTTP_H
#define KELHASH_TOOL_HTTP_H

#include "plan.h"

/* The limits of a URL's transfers, in seconds. */
struct http_limits {
    double timeout;      /* the longest time without a byte */
    double deadline;     /* the longest time the fingerprints of a URL may
                          * take (0: no limit) */
    double md5_deadline; /* the same for its MD5 */
};

/* Whether this build reads URLs. */
extern const int http_available;

/* Hashes one URL, reporting each result that failed with its algorithm
 * under shown (the URL as it is shown, without its password). Returns 0
 * when any result's bytes arrived, else -1 (nothing to print). */
int hash_url(const char *url, const char *shown, int algorithms, const char *name,
             const struct http_limits *limits, struct hashes *h, struct fetched *f);

/* Releases what the transfers kept between URLs. */
void http_cleanup(void);

#endif
