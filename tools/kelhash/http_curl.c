/* URLs with libcurl. The fingerprints are read by ranges, in two rounds
 * (the first 64 KiB, which also tell the size, then every other range the
 * plan needs at once), MD5 by one plain GET streamed through the engine,
 * alongside them. The ranges are one call: the first of them that fails
 * ends the others at once, and both fingerprints fail with it. MD5 stands
 * or fails on its own. How an answer is judged is http_parse.c's; this
 * file drives the transfers and keeps their time.
 *
 * The URLs in flight share one multi handle, so that the transfers of
 * several go on at once and a connection one of them opened may serve
 * another; each job still is one call of its own, with its own clocks,
 * fetched bytes and failures, and the first failure of its ranges ends
 * only its own. */
#if !defined(_WIN32)
#  define _POSIX_C_SOURCE 200809L
#endif

#include "http.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <curl/curl.h>

#include "http_parse.h"
#include "output.h"
#include "progress.h"
#include "url.h"

#ifndef KELHASH_VERSION
#  define KELHASH_VERSION "unknown"
#endif

const int http_available = 1;

/* MD5's GET, the first request, and at most one per merged range. */
#define TRANSFERS (2 + PLAN_NEEDS)

/* How often, at the least, the transfers' clocks are looked at. */
#define TICK_MS 50

/* One GET and what became of it. */
struct transfer {
    struct http_job *job;
    CURL *easy;
    struct http_ask ask;
    int algs;           /* the results that need its bytes */
    unsigned char *buf; /* ranged: where the bytes go */
    int piece;          /* ranged: which piece of the fetched bytes */
    int64_t got;        /* body bytes received */
    double deadline;    /* seconds the whole URL may take; 0: no limit */
    double last_byte;   /* when the last byte arrived (or the transfer began) */
    int active;
    int complete;       /* all there was came with the headers (the 416 of an
                         * empty file); the transfer was then stopped */
    struct http_answer answer;
    struct http_fault fault;
    char errbuf[CURL_ERROR_SIZE];
};

struct http_job {
    struct http_job *prev; /* the jobs in flight, in the order started */
    struct http_job *next;
    const struct http_limits *limits;
    struct fetched *fetched;
    int algorithms;
    int fingerprints;     /* the algorithms the ranges are for */
    const char *name;     /* the Shooter name given, or null */
    const char *start_failure; /* the job could not start: why (reported as
                                * the one failure of the URL) */
    char *user;           /* credentials of the operand's origin, or null */
    char *password;
    char *origin;         /* the operand, without its credentials: what is
                           * asked for */
    struct plan plan;     /* from the size the first round gave */
    struct transfer *whole;  /* MD5's GET, or null */
    struct transfer *round1; /* the first request, or null */
    double started;
    int64_t size;         /* from the first round */
    int64_t head_got;     /* the bytes the first round brought, from offset 0 */
    int round1_ok;
    struct transfer *ranges_failed; /* the first ranged transfer that failed */
    kel_md5_ctx md5;
    int count;
    struct transfer t[TRANSFERS];
};

static int curl_ready = 0;
/* The one header of the command's own on every request. */
static struct curl_slist *url_headers = NULL;
/* The transfers of every job in flight, and the jobs themselves. */
static CURLM *multi = NULL;
static struct http_job *jobs_first = NULL;
static struct http_job *jobs_last = NULL;
/* The connections kept for reuse (libcurl's default: four for each
 * transfer added, which closes connections a moment later wanted). */
static long connections_kept = 0;

void http_parallel(int jobs) {
    connections_kept = (long)jobs * TRANSFERS;
}

static double now(void) {
    return clock_seconds();
}

/* Whether the transfer ran out of time, which then is its failure: no byte
 * for the timeout, or the URL past its deadline. */
static int out_of_time(struct transfer *t) {
    const double at = now();
    const double timeout = t->job->limits->timeout;
    char detail[64];
    if (t->fault.failed) return 1;
    if (at - t->last_byte >= timeout) {
        snprintf(detail, sizeof detail, "timed out: no byte for %g s", timeout);
        http_fail(&t->fault, "read error", detail);
        return 1;
    }
    if (t->deadline > 0 && at - t->job->started >= t->deadline) {
        snprintf(detail, sizeof detail, "deadline: %g s passed", t->deadline);
        http_fail(&t->fault, "read error", detail);
        return 1;
    }
    return 0;
}

/* libcurl's progress callback, called often while a transfer runs: a
 * nonzero return ends it. The timeout is measured here from the last byte,
 * not as libcurl's low-speed limit, which averages. */
static int on_progress(void *data, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                       curl_off_t ulnow) {
    (void)dltotal;
    (void)dlnow;
    (void)ultotal;
    (void)ulnow;
    return out_of_time((struct transfer *)data);
}

/* Each header line of each answer, redirects and 1xx included; a final
 * answer is judged at the end of its headers. Returning less than n ends
 * the transfer. */
static size_t on_header(char *line, size_t size, size_t count, void *data) {
    struct transfer *t = (struct transfer *)data;
    const size_t n = size * count;
    int verdict;
    t->last_byte = now();
    if (http_header_line(&t->answer, line, n) != HTTP_FINAL) return n;
    verdict = http_judge(&t->answer, &t->ask, &t->fault);
    if (verdict == HTTP_EMPTY) t->complete = 1;
    return verdict == HTTP_BODY ? n : 0;
}

/* The body as it comes, of an answer whose headers were accepted (or of a
 * redirect that is not followed). Returning less than n ends the transfer:
 * once the answer cannot be used, nothing more of it is read. */
static size_t on_body(char *data, size_t size, size_t count, void *userdata) {
    struct transfer *t = (struct transfer *)userdata;
    const size_t n = size * count;
    const int status = t->answer.status;
    t->last_byte = now();
    if (t->fault.failed || t->complete) return 0;
    if (!t->answer.headers_ended || (status != 200 && status != 206)) {
        http_fail_status(&t->fault, status);
        return 0;
    }
    if (t->ask.kind == HTTP_WHOLE) {
        kel_md5_update(&t->job->md5, (const uint8_t *)data, n);
        progress_bytes((uint64_t)n);
        t->got += (int64_t)n;
        return n;
    }
    if (status == 200) {
        if ((int64_t)n > FIRST_REQUEST - t->got) {
            http_fail(&t->fault, "server ignored the Range request", NULL);
            return 0;
        }
    } else if ((int64_t)n > t->ask.length - t->got) {
        http_fail_long(&t->fault, &t->ask);
        return 0;
    }
    memcpy(t->buf + t->got, data, n);
    t->got += (int64_t)n;
    return n;
}

/* A body that ended before its length: the bytes asked, when known. */
static int64_t asked_of(const struct transfer *t) {
    if (t->ask.kind != HTTP_WHOLE) return t->ask.length;
    return t->answer.length_state == LENGTH_VALID ? t->answer.content_length : -1;
}

/* A transfer that ended (result from curl): what its answer means. */
static void judge(struct transfer *t, CURLcode result) {
    const int status = t->answer.status;
    if (t->fault.failed) return;
    if (result == CURLE_PARTIAL_FILE && asked_of(t) > t->got) {
        http_fail_short(&t->fault, asked_of(t), t->ask.offset, t->got);
        return;
    }
    if (result != CURLE_OK && !t->complete) {
        size_t len = strlen(t->errbuf);
        while (len > 0 && (t->errbuf[len - 1] == '\n' || t->errbuf[len - 1] == '\r')) {
            t->errbuf[--len] = '\0';
        }
        http_fail(&t->fault, "read error", len > 0 ? t->errbuf : curl_easy_strerror(result));
        return;
    }
    if (!t->answer.headers_ended || (status != 200 && status != 206 && !t->complete)) {
        /* An answer without a body, never judged: a redirect not followed. */
        http_fail_status(&t->fault, status);
        return;
    }
    if (t->ask.kind == HTTP_WHOLE) return;
    if (t->complete) {
        t->job->size = 0;
    } else if (status == 200) {
        t->job->size = t->got;
    } else if (t->got != t->ask.length) {
        http_fail_short(&t->fault, t->ask.length, t->ask.offset, t->got);
        return;
    }
    if (t->ask.kind == HTTP_FIRST) {
        if (status == 206) t->job->size = t->ask.size;
        fetched_cut(t->job->fetched, t->piece, (size_t)t->got);
        t->job->head_got = t->got;
        t->job->round1_ok = 1;
    }
}

/* A GET of url for the transfer, ranged unless it is MD5's. The operand's
 * credentials go along only to the operand's own origin; libcurl does not
 * send them on when a redirect leads to another one. */
static int start_transfer(struct transfer *t, const char *url) {
    const struct http_job *job = t->job;
    char range[64];
    CURL *e = curl_easy_init();
    if (e == NULL) return http_fail(&t->fault, "read error", "cannot start a transfer");
    t->easy = e;
    t->last_byte = now();
    curl_easy_setopt(e, CURLOPT_URL, url);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_PRIVATE, (void *)t);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(e, CURLOPT_PROTOCOLS, (long)(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS, (long)(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    /* Object stores and download pages answer with redirects; a loop of
     * them is an error, not a wait. */
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    if (job->user != NULL && url_same_origin(url, job->origin)) {
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, (long)CURLAUTH_BASIC);
        curl_easy_setopt(e, CURLOPT_USERNAME, job->user);
        curl_easy_setopt(e, CURLOPT_PASSWORD, job->password);
        curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
#if LIBCURL_VERSION_NUM < 0x075300
        /* Before 7.83, libcurl sent them on to another port or scheme of
         * the same host: with credentials, a redirect is not followed. */
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
#endif
    }
    /* The clocks are on_progress's: the time since the last byte, and the
     * URL's deadline. */
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t);
    /* Byte ranges count bytes of the file itself, not of an encoding of it;
     * libcurl is not asked to decode anything, and an encoded answer is
     * refused. */
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, url_headers);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "kelhash/" KELHASH_VERSION);
#if LIBCURL_VERSION_NUM >= 0x073600
    /* The answer of a proxy to CONNECT is not the server's: the headers
     * judged are those of the file's answer alone. */
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
#endif
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    if (t->ask.kind != HTTP_WHOLE) {
        snprintf(range, sizeof range, "%" PRId64 "-%" PRId64, t->ask.offset,
                 t->ask.offset + t->ask.length - 1);
        curl_easy_setopt(e, CURLOPT_RANGE, range);
    }
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
        return http_fail(&t->fault, "read error", "cannot start a transfer");
    }
    t->active = 1;
    return 0;
}

/* A transfer of the job; a ranged one gets its room among the fetched
 * bytes. */
static struct transfer *new_transfer(struct http_job *job, int kind, int algs, int64_t offset,
                                     int64_t length) {
    const struct http_limits *limits = job->limits;
    struct transfer *t = &job->t[job->count++];
    memset(t, 0, sizeof *t);
    t->job = job;
    t->ask.kind = kind;
    t->ask.offset = offset;
    t->ask.length = length;
    t->ask.size = kind == HTTP_LATER ? job->size : -1;
    t->algs = algs;
    t->deadline = kind == HTTP_WHOLE ? limits->md5_deadline : limits->deadline;
    http_answer_clear(&t->answer);
    if (kind != HTTP_WHOLE) {
        t->buf = fetched_room(job->fetched, offset, (size_t)length, &t->piece);
        if (t->buf == NULL) http_fail(&t->fault, "read error", strerror(ENOMEM));
    }
    return t;
}

/* The second round: every merged range of the plan past the first round's
 * bytes, one ranged GET each, all at once. Returns whether any was
 * started. */
static void start_round2(struct http_job *job, const char *url) {
    struct plan rest;
    int i;
    plan_rest(&job->plan, job->head_got, &rest);
    for (i = 0; i < rest.count; ++i) {
        const struct range *r = &rest.range[i];
        struct transfer *t = new_transfer(job, HTTP_LATER, r->algs, r->offset, (int64_t)r->len);
        if (!t->fault.failed) start_transfer(t, url);
    }
}

static void stop_transfer(struct transfer *t) {
    if (t->active) curl_multi_remove_handle(multi, t->easy);
    t->active = 0;
}

/* The first ranged transfer that failed ends the others of the call at
 * once; they are not reported, the call's failure being that one. */
static void ranges_failed(struct http_job *job, struct transfer *failed) {
    int i;
    if (job->ranges_failed != NULL) return;
    job->ranges_failed = failed;
    for (i = 0; i < job->count; ++i) {
        struct transfer *t = &job->t[i];
        if (t != failed && t->ask.kind != HTTP_WHOLE) stop_transfer(t);
    }
}

/* A transfer that ended, and what follows from it: the second round after
 * a first that went well; the end of the ranges after one that failed. */
static void transfer_ended(struct transfer *t, CURLcode result) {
    struct http_job *job = t->job;
    judge(t, result);
    if (t->ask.kind != HTTP_WHOLE && t->fault.failed) {
        ranges_failed(job, t);
    } else if (t->ask.kind == HTTP_FIRST && job->round1_ok) {
        char *effective = NULL;
        plan_make(job->size, job->fingerprints, &job->plan);
        /* The second round goes where the first ended, past any redirect,
         * which would cost each range a round trip. */
        curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective);
        start_round2(job, effective != NULL ? effective : job->origin);
    }
    stop_transfer(t);
}

int http_ended(const struct http_job *job) {
    int i;
    for (i = 0; i < job->count; ++i) {
        if (job->t[i].active) return 0;
    }
    return 1;
}

/* Runs the transfers of every job once, as far as they go without
 * waiting, and then waits for something to happen: the first round of a
 * URL goes with its MD5, its second round as soon as the first has ended
 * well. */
void http_run(int wait_ms) {
    struct http_job *job;
    int left = 0;
    int active = 0;
    CURLMsg *msg;
    CURLMcode mc;
    int running = 0;
    int i;
    if (multi == NULL) return;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
        for (job = jobs_first; job != NULL; job = job->next) {
            for (i = 0; i < job->count; ++i) {
                struct transfer *t = &job->t[i];
                if (t->active) {
                    http_fail(&t->fault, "read error", curl_multi_strerror(mc));
                    transfer_ended(t, CURLE_ABORTED_BY_CALLBACK);
                }
            }
        }
        return;
    }
    while ((msg = curl_multi_info_read(multi, &left)) != NULL) {
        char *data = NULL;
        struct transfer *t;
        if (msg->msg != CURLMSG_DONE) continue;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &data);
        t = (struct transfer *)(void *)data;
        if (t != NULL && t->active) transfer_ended(t, msg->data.result);
    }
    /* libcurl calls on_progress only as often as it likes; a transfer
     * out of time is ended here as well, on the next tick. */
    for (job = jobs_first; job != NULL; job = job->next) {
        for (i = 0; i < job->count; ++i) {
            struct transfer *t = &job->t[i];
            if (t->active && out_of_time(t)) transfer_ended(t, CURLE_ABORTED_BY_CALLBACK);
        }
        if (!http_ended(job)) active = 1;
    }
    if (!active) return;
#if LIBCURL_VERSION_NUM >= 0x074200
    curl_multi_poll(multi, NULL, 0, wait_ms < TICK_MS ? wait_ms : TICK_MS, NULL);
#else
    curl_multi_wait(multi, NULL, 0, wait_ms < TICK_MS ? wait_ms : TICK_MS, NULL);
#endif
}

/* libcurl, the header list and the multi handle, once; null, or why
 * not. */
static const char *curl_start(void) {
    if (!curl_ready) {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return "read error";
        curl_ready = 1;
    }
    if (url_headers == NULL) {
        url_headers = curl_slist_append(NULL, "Accept-Encoding: identity");
        if (url_headers == NULL) return "out of memory";
    }
    if (multi == NULL) {
        multi = curl_multi_init();
        if (multi != NULL && connections_kept > 0) {
            curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, connections_kept);
        }
    }
    return NULL;
}

/* The failure of each result, reported; the results that failed. */
static int report_failures(const struct http_job *job, int algorithms, const char *shown) {
    int failed = 0;
    int i;
    for (i = 0; i < ALG_COUNT; ++i) {
        const struct transfer *why = NULL;
        int k;
        if (!(algorithms & alg_bits[i])) continue;
        if (alg_bits[i] & ALG_FINGERPRINTS) {
            why = job->ranges_failed;
        } else {
            for (k = 0; k < job->count; ++k) {
                if (job->t[k].ask.kind == HTTP_WHOLE && job->t[k].fault.failed) why = &job->t[k];
            }
        }
        if (why != NULL) {
            report_detail(shown, alg_names[i], why->fault.message, why->fault.detail);
            failed |= alg_bits[i];
        }
    }
    return failed;
}

struct http_job *http_start(const char *url, int algorithms, const char *name,
                            const struct http_limits *limits, struct fetched *f) {
    struct http_job *job = (struct http_job *)calloc(1, sizeof *job);
    int i;
    if (job == NULL) return NULL;
    job->limits = limits;
    job->fetched = f;
    job->algorithms = algorithms;
    job->fingerprints = algorithms & ALG_FINGERPRINTS;
    job->name = name;
    job->started = now();
    fetched_clear(f);
    kel_md5_init(&job->md5);
    job->start_failure = curl_start();
    if (job->start_failure == NULL &&
        url_credentials(url, &job->origin, &job->user, &job->password) != 0) {
        job->start_failure = "out of memory";
    }
    if (job->start_failure != NULL) return job;
    job->prev = jobs_last;
    if (jobs_last != NULL) jobs_last->next = job;
    else jobs_first = job;
    jobs_last = job;
    if (algorithms & ALG_MD5) job->whole = new_transfer(job, HTTP_WHOLE, ALG_MD5, 0, 0);
    if (job->fingerprints) {
        job->round1 = new_transfer(job, HTTP_FIRST, job->fingerprints, 0, FIRST_REQUEST);
    }
    for (i = 0; i < job->count; ++i) {
        struct transfer *t = &job->t[i];
        if (multi == NULL) http_fail(&t->fault, "read error", strerror(ENOMEM));
        if (t->fault.failed || start_transfer(t, job->origin) != 0) {
            if (t->ask.kind != HTTP_WHOLE) job->ranges_failed = t;
        }
    }
    return job;
}

int http_finish(struct http_job *job, const char *shown, struct hashes *h) {
    const int algorithms = job->algorithms;
    const int fingerprints = job->fingerprints;
    const struct transfer *whole = job->whole;
    const char *name = job->name;
    char *own_name = NULL;
    int failed;
    int arrived;
    int i;

    h->size = -1;
    h->done = 0;
    if (job->start_failure != NULL) {
        report(shown, NULL, job->start_failure, 0);
        free(job);
        return -1;
    }
    failed = report_failures(job, algorithms, shown);
    /* The size from the ranges and MD5 from the plain GET describe one
     * file only when both saw as many bytes: a server that answers the two
     * kinds of request with different bodies fails MD5, since which of them
     * is the file cannot be told. */
    if (whole != NULL && !(failed & ALG_MD5) && job->round1 != NULL && job->round1_ok &&
        job->ranges_failed == NULL && whole->got != job->size) {
        char detail[96];
        snprintf(detail, sizeof detail, "%" PRId64 " bytes by the plain GET, %" PRId64
                 " by the ranges", whole->got, job->size);
        report_detail(shown, alg_name(ALG_MD5), "read error", detail);
        failed |= ALG_MD5;
    }
    arrived = algorithms & ~failed;
    if (whole != NULL && !(failed & ALG_MD5)) {
        md5_from(&job->md5, h);
        h->size = whole->got;
    }
    if (job->round1 != NULL && job->round1_ok && job->ranges_failed == NULL) {
        h->size = job->size;
        if (name == NULL) {
            own_name = url_name(job->origin);
            if (own_name == NULL) {
                report(shown, NULL, "out of memory", 0);
                arrived &= ~ALG_SHOOTER;
            }
            /* A path that ends in '/' names no file: no name then, as if
             * none were given, rather than the empty string. */
            name = own_name != NULL && own_name[0] != '\0' ? own_name : NULL;
        }
        fingerprints_from(&job->plan, job->fetched, arrived & fingerprints, shown, name, h);
    }
    for (i = 0; i < job->count; ++i) {
        if (job->t[i].easy != NULL) {
            stop_transfer(&job->t[i]);
            curl_easy_cleanup(job->t[i].easy);
        }
    }
    if (job->prev != NULL) job->prev->next = job->next;
    else jobs_first = job->next;
    if (job->next != NULL) job->next->prev = job->prev;
    else jobs_last = job->prev;
    free(own_name);
    free(job->origin);
    free(job->user);
    free(job->password);
    free(job);
    return arrived != 0 ? 0 : -1;
}

void http_cleanup(void) {
    if (multi != NULL) curl_multi_cleanup(multi);
    multi = NULL;
    curl_slist_free_all(url_headers);
    url_headers = NULL;
    if (curl_ready) curl_global_cleanup();
}
