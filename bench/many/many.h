/* What the many-files programs share: the list of a directory's files in
 * the order every side hashes them, and a monotonic clock. */
#ifndef KELHASH_BENCH_MANY_H
#define KELHASH_BENCH_MANY_H

#include <stddef.h>

/* The paths "DIR/NAME" of the regular files in dir whose names end in
 * ".bin", sorted by name (byte order), as one allocation each; *count gets
 * their number. Exits with a message when dir cannot be read. */
char **many_list(const char *dir, size_t *count);
void many_free(char **paths, size_t count);

/* Seconds on the monotonic clock. */
double many_now(void);

/* Exits with status 1 and "what: strerror(errno)" on standard error. */
void many_die(const char *what);

#endif
