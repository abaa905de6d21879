/* The read-ahead thread (see hints.h). */
#if !defined(_WIN32)
#  define _POSIX_C_SOURCE 200809L
#endif

#include "hints.h"

#include <string.h>

#if !defined(_WIN32)
#  include <fcntl.h>
#  include <unistd.h>
#endif

#include "input.h"
#include "url.h"

#if defined(POSIX_FADV_WILLNEED) && defined(_POSIX_THREADS) && _POSIX_THREADS > 0
#  define HINTS_THREAD 1
#  include <pthread.h>
#endif

#if defined(HINTS_THREAD)

/* Guards reached and stop between the hashing thread and advise; advise drops it around each
   hint_file, so the hashing thread never waits for advice to be taken. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t moved = PTHREAD_COND_INITIALIZER; /* reached moved on, or stop */

static struct {
    pthread_t thread;
    int running;
    int stop;
    const struct sources *s;
    int algorithms;
    size_t ahead;
    size_t reached; /* the source being hashed */
} h;

/* Advises sources reached+1 up to reached+ahead-1, each at most once and in order: with ahead 4
   and reached 0 it advises 1, 2 and 3, then waits until reached moves on. Ends on stop or once
   next passes the last source. */
static void *advise(void *unused) {
    size_t next = 0;
    (void)unused;
    pthread_mutex_lock(&lock);
    while (!h.stop && next < h.s->count) {
        if (next <= h.reached) next = h.reached + 1;
        if (next >= h.reached + h.ahead || next >= h.s->count) {
            pthread_cond_wait(&moved, &lock);
            continue;
        }
        pthread_mutex_unlock(&lock);
        {
            const struct source *src = &h.s->item[next];
            /* Failed sources, URLs and standard input have no file to read ahead. */
            if (src->failure == NULL && !is_url(src->name) && strcmp(src->name, "-") != 0) {
                hint_file(src->name, h.algorithms);
            }
        }
        ++next;
        pthread_mutex_lock(&lock);
    }
    pthread_mutex_unlock(&lock);
    return NULL;
}

void hints_start(const struct sources *s, int algorithms, size_t ahead) {
    h.s = s;
    h.algorithms = algorithms;
    h.ahead = ahead;
    h.reached = 0;
    h.stop = 0;
    /* Without the thread the files are still hashed, only not read
     * ahead. */
    h.running = ahead > 1 && s->count > 1 && pthread_create(&h.thread, NULL, advise, NULL) == 0;
}

/* Wakes advise so it can widen its window; without a thread there is nothing to do. */
void hints_reached(size_t i) {
    if (!h.running) return;
    pthread_mutex_lock(&lock);
    h.reached = i;
    pthread_cond_signal(&moved);
    pthread_mutex_unlock(&lock);
}

void hints_stop(void) {
    if (!h.running) return;
    pthread_mutex_lock(&lock);
    h.stop = 1;
    pthread_cond_signal(&moved);
    pthread_mutex_unlock(&lock);
    /* Once joined, advise no longer reads s, so the sources may go after this returns. */
    pthread_join(h.thread, NULL);
    h.running = 0;
}

#else

void hints_start(const struct sources *s, int algorithms, size_t ahead) {
    (void)s;
    (void)algorithms;
    (void)ahead;
}

void hints_reached(size_t i) {
    (void)i;
}

void hints_stop(void) {}

#endif
