/* Hashing URLs: with libcurl (http_curl.c) or, in a build without it,
 * failing with a message that says so (http_none.c). CMake picks one.
 *
 * Several URLs may be in flight at once, their transfers sharing one
 * libcurl multi handle: each is started, the transfers of all of them are
 * let run, and each is finished (its failures reported, its results
 * computed) in the caller's order once its transfers have ended. Nothing
 * is written before a URL is finished. */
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

/* Up to how many URLs will be in flight at once: the connections kept
 * open for the next ones to reuse are as many as they may use. */
void http_parallel(int jobs);

/* One URL's transfers and what became of them. */
struct http_job;

/* Starts the transfers of a URL for the chosen algorithms; its ranges go
 * to f, which stays the job's until it is finished. Returns null without
 * memory. */
struct http_job *http_start(const char *url, int algorithms, const char *name,
                            const struct http_limits *limits, struct fetched *f);

/* Whether every transfer of the job has ended. */
int http_ended(const struct http_job *job);

/* Lets the transfers of every started job run, waiting at most about
 * wait_ms for something to happen. */
void http_run(int wait_ms);

/* Reports each result of the job that failed with its algorithm under
 * shown (the URL as it is shown, without its password), computes the
 * others into h, and frees the job, which must have ended. Returns 0 when
 * any result's bytes arrived, else -1 (nothing to print). */
int http_finish(struct http_job *job, const char *shown, struct hashes *h);

/* Releases what the transfers kept between URLs. */
void http_cleanup(void);

#endif
