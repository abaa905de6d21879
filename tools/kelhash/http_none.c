/* A build without libcurl: every URL fails, saying why. */
#include "http.h"

#include "output.h"

const int http_available = 0;

/* A job that has nothing to run: its one outcome is the message. */
struct http_job {
    int unused;
};

static struct http_job no_transfers;

struct http_job *http_start(const char *url, int algorithms, const char *name,
                            const struct http_limits *limits, struct fetched *f) {
    (void)url;
    (void)algorithms;
    (void)name;
    (void)limits;
    (void)f;
    return &no_transfers;
}

void http_parallel(int jobs) {
    (void)jobs;
}

int http_ended(const struct http_job *job) {
    (void)job;
    return 1;
}

void http_run(int wait_ms) {
    (void)wait_ms;
}

int http_finish(struct http_job *job, const char *shown, struct hashes *h) {
    (void)job;
    h->size = -1;
    h->done = 0;
    report(shown, NULL, "URLs need libcurl, which this build of kelhash does not have", 0);
    return -1;
}

void http_cleanup(void) {}
