/* A build without libcurl: every URL fails, saying why. */
#include "http.h"

#include "output.h"

const int http_available = 0;

int hash_url(const char *url, const char *shown, int algorithms, const char *name,
             const struct http_limits *limits, struct hashes *h, struct fetched *f) {
    (void)url;
    (void)algorithms;
    (void)name;
    (void)limits;
    (void)f;
    h->size = -1;
    h->done = 0;
    report(shown, NULL, "URLs need libcurl, which this build of kelhash does not have", 0);
    return -1;
}

void http_cleanup(void) {}
