/* The sources in flight and in order (see batch.h). */
#include "batch.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hints.h"
#include "input.h"
#include "output.h"
#include "progress.h"
#include "url.h"

/* How long to wait for the transfers at a time, in milliseconds. */
#define WAIT_MS 50

/* How far past the next source to print sources may be started, in
 * multiples of jobs: a URL whose transfers have ended waits there for the
 * ones before it, holding its bytes, and no longer counts as in flight,
 * so that one slow URL does not hold back the others' transfers. */
#define AHEAD 4

/* URLs in flight at first: one more may go with each that has ended, up
 * to jobs. The connections then come one by one and are reused, rather
 * than all at once, which a server's queue of new connections may not
 * hold (and some take for an attack). */
#define FIRST_URLS 2

/* A URL in flight: its job and the bytes its ranges go to. A slot's
 * buffer is made when a URL first needs it and serves every later one. */
struct slot {
    struct http_job *job;
    struct fetched *fetched;
};

struct batch {
    const struct batch_options *o;
    const struct sources *s;
    struct slot *slots;     /* window of them: source i uses slot i % window */
    size_t window;          /* AHEAD * jobs, or 1 */
    size_t urls_started;
    struct fetched *file;   /* the bytes of the file being hashed */
    int stdout_terminal;
    int *write_error;
};

static void out_of_memory(void) {
    fputs("kelhash: out of memory\n", stderr);
}

/* Prints a source's results in the chosen form. */
static void print_results(struct batch *b, const char *name, struct hashes *h) {
    const int algorithms = b->o->algorithms;
    const int single = algorithms == ALG_OPENSUBTITLES || algorithms == ALG_SHOOTER ||
                       algorithms == ALG_MD5;
    if (b->stdout_terminal) progress_hide();
    errno = 0;
    if (b->o->json) {
        print_json(stdout, name, algorithms, h);
    } else if (!single) {
        print_block(stdout, name, algorithms, h);
    } else if (h->done & algorithms) {
        print_single(stdout, name, value_of(h, algorithms));
    }
    if (ferror(stdout) && *b->write_error == 0) *b->write_error = errno;
}

/* Starts the URL of source i, in its slot; -1 without memory. */
static int start_url(struct batch *b, size_t i) {
    struct slot *slot = &b->slots[i % b->window];
    if (slot->fetched == NULL) {
        slot->fetched = (struct fetched *)malloc(sizeof *slot->fetched);
        if (slot->fetched == NULL) return -1;
    }
    slot->job = http_start(b->s->item[i].name, b->o->algorithms, b->o->name, b->o->limits,
                           slot->fetched);
    return slot->job != NULL ? 0 : -1;
}

/* Waits for the URL of source i, and reports and prints it. A URL is
 * shown, in the output and in messages, without its password. */
static int finish_url(struct batch *b, size_t i, struct hashes *h) {
    struct slot *slot = &b->slots[i % b->window];
    char *shown;
    int read;
    if (slot->job == NULL) {
        out_of_memory();
        return -1;
    }
    while (!http_ended(slot->job)) http_run(WAIT_MS);
    shown = url_shown(b->s->item[i].name);
    if (shown == NULL) {
        out_of_memory();
        read = -1;
        h->done = 0;
    } else {
        read = http_finish(slot->job, shown, h);
        if (read == 0) print_results(b, shown, h);
    }
    slot->job = NULL;
    free(shown);
    return read;
}

/* Source i in its turn: 0 when every result was computed. */
static int finish(struct batch *b, size_t i) {
    const struct source *src = &b->s->item[i];
    const int algorithms = b->o->algorithms;
    struct hashes h;
    int read;
    h.done = 0;
    if (src->failure != NULL) {
        report(src->name, NULL, src->failure, src->err);
        return -1;
    }
    if (is_url(src->name)) {
        read = finish_url(b, i, &h);
    } else {
        read = hash_file(src->name, algorithms, b->o->name, &h, b->file);
        if (read == 0) print_results(b, src->name, &h);
    }
    return read == 0 && (h.done & algorithms) == algorithms ? 0 : -1;
}

/* The URLs started and not yet printed whose transfers still run. */
static size_t in_flight(const struct batch *b, size_t from, size_t to) {
    size_t count = 0;
    size_t i;
    for (i = from; i < to; ++i) {
        const struct http_job *job = b->slots[i % b->window].job;
        if (job != NULL && !http_ended(job)) ++count;
    }
    return count;
}

/* Starts what may start: sources past the next to print, within the
 * window, with at most jobs URLs in flight. A file is hashed on this
 * thread, which then runs no transfer: so a URL is started only when no
 * file comes before it in the window, and no URL's clock runs while a file
 * keeps the thread. */
static void start_more(struct batch *b, size_t next_finish, size_t *next_start,
                       size_t *file_before) {
    const size_t n = b->s->count;
    const size_t jobs = (size_t)b->o->jobs;
    size_t flying = in_flight(b, next_finish, *next_start);
    const size_t ended = b->urls_started - flying;
    const size_t most = FIRST_URLS + ended < jobs ? FIRST_URLS + ended : jobs;
    for (; *next_start < n && *next_start < next_finish + b->window; ++*next_start) {
        const struct source *src = &b->s->item[*next_start];
        if (src->failure != NULL) continue;
        if (is_url(src->name)) {
            if (*file_before > next_finish || flying >= most) break;
            (void)start_url(b, *next_start); /* no memory: said in its turn */
            ++b->urls_started;
            ++flying;
        } else {
            /* A file starts when the one being hashed is within jobs of
             * it: the read-ahead (hints.c) goes as far. */
            if (*next_start >= next_finish + jobs) break;
            *file_before = *next_start + 1;
        }
    }
}

/* Sources are started ahead (start_more) and printed in order; while the
 * next to print is a URL still in flight, the transfers run, and what
 * they free is started at once. */
static int run(struct batch *b) {
    const size_t n = b->s->count;
    size_t next_start = 0;
    size_t next_finish;
    size_t file_before = 0; /* 1 + the last file started, 0: none */
    int status = 0;
    for (next_finish = 0; next_finish < n; ++next_finish) {
        const struct source *src = &b->s->item[next_finish];
        start_more(b, next_finish, &next_start, &file_before);
        hints_reached(next_finish);
        if (src->failure == NULL && is_url(src->name)) {
            const struct http_job *job = b->slots[next_finish % b->window].job;
            while (job != NULL && !http_ended(job)) {
                http_run(WAIT_MS);
                start_more(b, next_finish, &next_start, &file_before);
            }
        }
        if (finish(b, next_finish) != 0) status = 1;
        progress_done();
    }
    return status;
}

int batch_run(const struct batch_options *o, const struct sources *s, int *write_error) {
    struct batch b;
    int status = 1;
    size_t i;
    b.o = o;
    b.s = s;
    b.write_error = write_error;
    b.urls_started = 0;
    b.stdout_terminal = o->progress && progress_is_terminal(stdout);
    b.file = (struct fetched *)malloc(sizeof *b.file);
    /* One at a time is one after another: nothing starts before the one
     * before it is printed. */
    b.window = o->jobs > 1 ? (size_t)o->jobs * AHEAD : 1;
    b.slots = (struct slot *)calloc(b.window, sizeof *b.slots);
    if (b.file == NULL || b.slots == NULL) {
        out_of_memory();
    } else {
        http_parallel(o->jobs);
        if (o->progress) progress_start((int64_t)s->count, (o->algorithms & ALG_MD5) != 0);
        hints_start(s, o->algorithms, o->jobs > 1 ? (size_t)o->jobs : 0);
        status = run(&b);
        hints_stop();
        progress_end();
    }
    for (i = 0; b.slots != NULL && i < b.window; ++i) free(b.slots[i].fetched);
    free(b.slots);
    free(b.file);
    return status;
}
