/* Builds a directory's sorted list of ".bin" paths, frees it, reads the monotonic clock, and exits
   with an errno message on failure. The benchmarks walk files in the order many_list returns, so
   each side hashes the same files in the same sequence. */
#define _POSIX_C_SOURCE 200809L
#include "many.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

void many_die(const char *what) {
    fprintf(stderr, "%s: %s\n", what, strerror(errno));
    exit(1);
}

static int by_name(const void *a, const void *b) {
    return strcmp(*(char *const *)a, *(char *const *)b);
}

static int is_bin(const char *name) {
    size_t len = strlen(name);
    /* The name needs at least one character before ".bin", so a file named just ".bin" is skipped. */
    return len > 4 && strcmp(name + len - 4, ".bin") == 0;
}

char **many_list(const char *dir, size_t *count) {
    DIR *d = opendir(dir);
    if (!d)
        many_die(dir);
    size_t n = 0, cap = 0;
    char **paths = NULL;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        /* d_type is not filled in on every file system; the generator
         * writes nothing but regular files, so the name decides. */
        if (!is_bin(e->d_name))
            continue;
        if (n == cap) {
            /* Capacity doubles from 1024, so n paths cost few reallocations. */
            cap = cap ? cap * 2 : 1024;
            paths = realloc(paths, cap * sizeof *paths);
            if (!paths)
                many_die("realloc");
        }
        /* Counts the slash and the NUL: "d" plus "a.bin" needs 1+1+5+1 = 8 bytes. */
        size_t len = strlen(dir) + 1 + strlen(e->d_name) + 1;
        paths[n] = malloc(len);
        if (!paths[n])
            many_die("malloc");
        snprintf(paths[n], len, "%s/%s", dir, e->d_name);
        ++n;
    }
    closedir(d);
    /* An empty directory returns NULL with count 0, which many_free accepts. */
    if (n)
        qsort(paths, n, sizeof *paths, by_name);
    *count = n;
    return paths;
}

void many_free(char **paths, size_t count) {
    for (size_t i = 0; i < count; ++i)
        free(paths[i]);
    free(paths);
}

double many_now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}
