/* The floor and the baselines of hashing many files: the OpenSubtitles hash
 * of every DIR/NAME.bin, in name order, timed inside the process.
 *
 *   kelhash_many_baselines serial DIR [--no-check] [OUT]
 *       kelhash_opensubtitles_file on each, one after another: the
 *       reference every other side is divided by.
 *   kelhash_many_baselines both DIR [--no-check] [OUT]
 *       kelhash_opensubtitles_file and kelhash_shooter_file on each, one
 *       after another: the reference of a side that computes both
 *       fingerprints (the command's --opensubtitles --shooter). The result
 *       kept and written is the OpenSubtitles hash.
 *   kelhash_many_baselines willneed DIR [--no-check] [OUT]
 *       the same calls, with posix_fadvise(WILLNEED) of the two ranges of
 *       the file 128 places ahead, so the disk works while the library
 *       hashes.
 *   kelhash_many_baselines threads DIR [--no-check] [OUT]
 *       16 threads read the two ranges with pread (with read-ahead off
 *       for the file, so that no more is read); the library calls
 *       (kelhash_opensubtitles_chunks) are serialised under one lock, as
 *       the library's two result buffers are process-wide.
 *   kelhash_many_baselines threads-both DIR [--no-check] [OUT]
 *       the same, reading also the four Shooter blocks and computing that
 *       hash too (kelhash_shooter_chunks): the floor of a side that
 *       computes both fingerprints. The result written is the
 *       OpenSubtitles hash; the check compares both.
 *
 * Prints "MODE: N files in S s (U us a file)" on standard output; OUT, when
 * given, gets "HASH  PATH" lines as `kelhash --opensubtitles` writes them.
 * Once the clock has stopped, willneed and threads check every result
 * against kelhash_opensubtitles_file (the pages are warm by then, so the
 * check costs little) and fail with status 3 on the first difference: a
 * faster side that hashes other bytes proves nothing. --no-check leaves the
 * check out, for timing the whole process once a run has passed it (it
 * costs about a third of a cold threads run). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kelhash.h"
#include "many.h"

enum { RANGE = 65536, AHEAD = 128, THREADS = 16, HEX = 17, BLOCK = 4096, SHOOTER_HEX = 132 };

/* A result: the hash, or the failure's message; threads-both keeps the
 * Shooter hash beside it, for the check. */
struct result {
    int32_t status;
    char text[256];
    char shooter[SHOOTER_HEX];
};

static void keep(struct result *r, int32_t status) {
    r->status = status;
    snprintf(r->text, sizeof r->text, "%s", status == KELHASH_OK ? kelhash_result()
                                                                 : kelhash_last_error());
}

static void hash_file(const char *path, struct result *r) {
    keep(r, kelhash_opensubtitles_file(path));
}

static void serial(char **paths, size_t n, struct result *out) {
    for (size_t i = 0; i < n; ++i)
        hash_file(paths[i], &out[i]);
}

static void both(char **paths, size_t n, struct result *out) {
    for (size_t i = 0; i < n; ++i) {
        hash_file(paths[i], &out[i]);
        if (out[i].status == KELHASH_OK) {
            int32_t status = kelhash_shooter_file(paths[i], NULL);
            if (status != KELHASH_OK)
                keep(&out[i], status);
        }
    }
}

/* Read-ahead advice for both ranges of one file. The advice outlives the
 * descriptor: the kernel starts the reads and keeps the pages. */
static void advise(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return; /* the hash call reports it */
    struct stat st;
    if (fstat(fd, &st) == 0) {
        off_t tail = st.st_size > RANGE ? st.st_size - RANGE : 0;
        posix_fadvise(fd, 0, RANGE, POSIX_FADV_WILLNEED);
        if (tail > 0)
            posix_fadvise(fd, tail, RANGE, POSIX_FADV_WILLNEED);
    }
    close(fd);
}

static void willneed(char **paths, size_t n, struct result *out) {
    for (size_t i = 0; i < n && i < AHEAD; ++i)
        advise(paths[i]);
    for (size_t i = 0; i < n; ++i) {
        if (i + AHEAD < n)
            advise(paths[i + AHEAD]);
        hash_file(paths[i], &out[i]);
    }
}

struct pool {
    char **paths;
    size_t n;
    struct result *out;
    int both; /* the Shooter blocks and hash too */
    pthread_mutex_t lock; /* the next index and every library call */
    size_t next;
};

static int read_at(int fd, unsigned char *buf, size_t len, off_t at) {
    size_t done = 0;
    while (done < len) {
        ssize_t got = pread(fd, buf + done, len - done, at + (off_t)done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return -1;
        done += (size_t)got;
    }
    return 0;
}

/* The Shooter hash of the file at fd of size bytes, its four blocks read
 * into block (4 * BLOCK bytes) first and the library called under the
 * pool's lock. 0, or -1 when a read failed. */
static int shooter(struct pool *p, int fd, off_t size, unsigned char *block, int32_t *status,
                   char *hex) {
    const off_t at[4] = {BLOCK, size / 3 * 2, size / 3, size - 2 * BLOCK};
    const size_t len = size > 2 * BLOCK ? BLOCK : 0; /* smaller: the name decides */
    for (int k = 0; len && k < 4; ++k)
        if (read_at(fd, block + k * BLOCK, BLOCK, at[k]) != 0)
            return -1;
    pthread_mutex_lock(&p->lock);
    *status = kelhash_shooter_chunks(block, len, block + BLOCK, len, block + 2 * BLOCK, len,
                                     block + 3 * BLOCK, len, size, NULL, hex, SHOOTER_HEX);
    pthread_mutex_unlock(&p->lock);
    return 0;
}

static void *worker(void *arg) {
    struct pool *p = arg;
    unsigned char *head = malloc(RANGE), *tail = malloc(RANGE), *block = malloc(4 * BLOCK);
    if (!head || !tail || !block)
        many_die("malloc");
    for (;;) {
        pthread_mutex_lock(&p->lock);
        size_t i = p->next++;
        pthread_mutex_unlock(&p->lock);
        if (i >= p->n)
            break;
        struct result *r = &p->out[i];
        int fd = open(p->paths[i], O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            r->status = KELHASH_ERR_IO;
            snprintf(r->text, sizeof r->text, "%s: %s", p->paths[i], strerror(errno));
            if (fd >= 0)
                close(fd);
            continue;
        }
        /* Without this the kernel's read-ahead (8 MiB on a virtio disk)
         * turns the first pread into a read of the whole file; the library
         * reads no more than its ranges either, as it advises exactly those. */
        posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
        size_t head_len = st.st_size < RANGE ? (size_t)st.st_size : RANGE;
        off_t tail_at = st.st_size - (off_t)head_len;
        int32_t shooter_status = KELHASH_OK;
        int failed = read_at(fd, head, head_len, 0) != 0 ||
                     read_at(fd, tail, head_len, tail_at) != 0 ||
                     (p->both && shooter(p, fd, st.st_size, block, &shooter_status, r->shooter) != 0);
        int err = errno;
        close(fd);
        if (failed) {
            r->status = KELHASH_ERR_IO;
            snprintf(r->text, sizeof r->text, "%s: %s", p->paths[i],
                     err ? strerror(err) : "short read");
            continue;
        }
        char hex[HEX];
        pthread_mutex_lock(&p->lock);
        if (shooter_status != KELHASH_OK)
            keep(r, shooter_status);
        else
            keep(r, kelhash_opensubtitles_chunks(head, head_len, tail, head_len, st.st_size, hex,
                                                 sizeof hex));
        pthread_mutex_unlock(&p->lock);
    }
    free(head);
    free(tail);
    free(block);
    return NULL;
}

static void run_pool(char **paths, size_t n, struct result *out, int both_ranges) {
    struct pool p = {paths, n, out, both_ranges, PTHREAD_MUTEX_INITIALIZER, 0};
    pthread_t t[THREADS];
    for (int k = 0; k < THREADS; ++k)
        if ((errno = pthread_create(&t[k], NULL, worker, &p)) != 0)
            many_die("pthread_create");
    for (int k = 0; k < THREADS; ++k)
        pthread_join(t[k], NULL);
}

static void threads(char **paths, size_t n, struct result *out) {
    run_pool(paths, n, out, 0);
}

static void threads_both(char **paths, size_t n, struct result *out) {
    run_pool(paths, n, out, 1);
}

int main(int argc, char **argv) {
    static const struct {
        const char *name;
        void (*run)(char **, size_t, struct result *);
    } modes[] = {{"serial", serial}, {"both", both}, {"willneed", willneed}, {"threads", threads},
                 {"threads-both", threads_both}};
    size_t m = 0;
    while (argc >= 3 && m < sizeof modes / sizeof modes[0] && strcmp(argv[1], modes[m].name))
        ++m;
    int check = argc >= 4 && strcmp(argv[3], "--no-check") == 0 ? 0 : 1;
    const char *out_path = argc == 5 - check ? argv[4 - check] : NULL;
    if (argc < 3 || argc > 5 - check || m == sizeof modes / sizeof modes[0]) {
        fprintf(stderr,
                "usage: kelhash_many_baselines serial|both|willneed|threads|threads-both DIR "
                "[--no-check] [OUT]\n");
        return 2;
    }
    size_t n;
    char **paths = many_list(argv[2], &n);
    if (n == 0) {
        fprintf(stderr, "kelhash_many_baselines: no *.bin files in %s\n", argv[2]);
        return 2;
    }
    struct result *out = calloc(n, sizeof *out);
    if (!out)
        many_die("calloc");

    double start = many_now();
    modes[m].run(paths, n, out);
    double took = many_now() - start;
    printf("%s: %zu files in %.3f s (%.0f us a file)\n", modes[m].name, n, took,
           took / (double)n * 1e6);

    int status = 0;
    for (size_t i = 0; i < n; ++i) {
        if (check && modes[m].run != serial) {
            struct result ref;
            hash_file(paths[i], &ref);
            if (ref.status != out[i].status || strcmp(ref.text, out[i].text) != 0) {
                fprintf(stderr,
                        "kelhash_many_baselines: %s: %s gives %d \"%s\", the file function "
                        "%d \"%s\"\n",
                        paths[i], modes[m].name, out[i].status, out[i].text, ref.status,
                        ref.text);
                return 3;
            }
            if (modes[m].run == threads_both && ref.status == KELHASH_OK &&
                (kelhash_shooter_file(paths[i], NULL) != KELHASH_OK ||
                 strcmp(kelhash_result(), out[i].shooter) != 0)) {
                fprintf(stderr, "kelhash_many_baselines: %s: threads-both gives Shooter \"%s\", "
                                "the file function \"%s\"\n",
                        paths[i], out[i].shooter, kelhash_result());
                return 3;
            }
        }
        if (out[i].status != KELHASH_OK) {
            fprintf(stderr, "%s\n", out[i].text);
            status = 1;
        }
    }
    if (out_path) {
        FILE *f = fopen(out_path, "w");
        if (!f)
            many_die(out_path);
        for (size_t i = 0; i < n; ++i)
            if (out[i].status == KELHASH_OK)
                fprintf(f, "%s  %s\n", out[i].text, paths[i]);
        if (fclose(f) != 0)
            many_die(out_path);
    }
    free(out);
    many_free(paths, n);
    return status;
}
