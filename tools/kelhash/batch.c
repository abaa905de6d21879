/* The sources in flight and in order (see batch.h). */
#include "batch.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "input.h"
#include "output.h"
#include "progress.h"
#include "url.h"

/* How long to wait for the transfers at a time, in milliseconds. */
#define WAIT_MS 50

/* A URL in flight: its job and the bytes its ranges go to. A slot's
 * buffer is made when a URL first needs it and serves every later one. */
struct slot {
    struct http_job *job;
    struct fetched *fetched;
};

struct batch {
    const struct batch_options *o;
    const struct sources *s;
    struct slot *slots;     /* o->jobs of them: source i uses slot i % jobs */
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
    struct slot *slot = &b->slots[i % (size_t)b->o->jobs];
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
    struct slot *slot = &b->slots[i % (size_t)b->o->jobs];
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

/* The window: sources from the next to finish on are started, up to jobs
 * of them. A file is hashed on this thread, which then runs no transfer:
 * so a URL is started only when no file comes before it in the window,
 * and no URL's clock runs while a file keeps the thread. */
static int run(struct batch *b) {
    const size_t n = b->s->count;
    const size_t jobs = (size_t)b->o->jobs;
    size_t next_start = 0;
    size_t next_finish;
    size_t file_before = 0; /* 1 + the last file started, 0: none */
    int status = 0;
    for (next_finish = 0; next_finish < n; ++next_finish) {
        for (; next_start < n && next_start < next_finish + jobs; ++next_start) {
            const struct source *src = &b->s->item[next_start];
            if (src->failure != NULL) continue;
            if (is_url(src->name)) {
                if (file_before > next_finish) break;
                (void)start_url(b, next_start); /* no memory: said in its turn */
            } else {
                if (jobs > 1 && strcmp(src->name, "-") != 0) {
                    hint_file(src->name, b->o->algorithms);
                }
                file_before = next_start + 1;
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
    b.stdout_terminal = o->progress && progress_stdout_is_terminal();
    b.file = (struct fetched *)malloc(sizeof *b.file);
    b.slots = (struct slot *)calloc((size_t)o->jobs, sizeof *b.slots);
    if (b.file == NULL || b.slots == NULL) {
        out_of_memory();
    } else {
        if (o->progress) progress_start((int64_t)s->count, (o->algorithms & ALG_MD5) != 0);
        status = run(&b);
        progress_end();
    }
    for (i = 0; b.slots != NULL && i < (size_t)o->jobs; ++i) free(b.slots[i].fetched);
    free(b.slots);
    free(b.file);
    return status;
}
