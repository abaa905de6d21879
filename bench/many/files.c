/* The files of the many-files benchmarks, and their eviction from the page
 * cache.
 *
 *   kelhash_many_files gen DIR N [MIN MAX [SEED]]
 *       N files DIR/00000.bin ... of MIN to MAX bytes (default 262144 to
 *       327680, seed 24). Sizes and bytes follow from the seed and the
 *       index alone, so every machine gets the same files. A directory that
 *       already holds them (same parameters, same sizes) is left as it is.
 *   kelhash_many_files evict DIR
 *       drops the pages of every DIR/NAME.bin from the page cache and checks
 *       with mincore that none is left; exit status 1 if some stay.
 *   kelhash_many_files resident DIR
 *       prints how many pages of DIR/NAME.bin are in the page cache.
 *
 * A cold benchmark that starts with pages still cached measures the cache,
 * not the disk, and looks faster than it is: hence the check after every
 * eviction rather than trusting the advice. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "many.h"

static uint64_t splitmix64(uint64_t *state) {
    uint64_t z = (*state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

static uint64_t file_size(uint64_t seed, size_t index, uint64_t min, uint64_t max) {
    uint64_t state = seed * 0x100000001b3ULL + index;
    return min + splitmix64(&state) % (max - min + 1);
}

static void fill(unsigned char *buf, uint64_t len, uint64_t seed, size_t index) {
    uint64_t state = ~(seed * 0x100000001b3ULL + index);
    for (uint64_t i = 0; i < len; i += 8) {
        uint64_t v = splitmix64(&state);
        uint64_t n = len - i < 8 ? len - i : 8;
        memcpy(buf + i, &v, (size_t)n);
    }
}

static void write_all(int fd, const unsigned char *buf, uint64_t len, const char *path) {
    while (len > 0) {
        ssize_t n = write(fd, buf, len > (1u << 30) ? (1u << 30) : (size_t)len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            many_die(path);
        }
        buf += n;
        len -= (uint64_t)n;
    }
}

static uint64_t parse_u64(const char *text, const char *what) {
    char *end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno || end == text || *end || text[0] == '-') {
        fprintf(stderr, "kelhash_many_files: %s: not a number: %s\n", what, text);
        exit(2);
    }
    return (uint64_t)v;
}

static int generate(const char *dir, size_t n, uint64_t min, uint64_t max, uint64_t seed) {
    char stamp_path[4096], wanted[128], found[128] = "";
    snprintf(stamp_path, sizeof stamp_path, "%s/params", dir);
    snprintf(wanted, sizeof wanted, "%zu %llu %llu %llu\n", n, (unsigned long long)min,
             (unsigned long long)max, (unsigned long long)seed);
    if (mkdir(dir, 0777) != 0 && errno != EEXIST)
        many_die(dir);
    FILE *stamp = fopen(stamp_path, "r");
    if (stamp) {
        if (!fgets(found, sizeof found, stamp))
            found[0] = '\0';
        fclose(stamp);
    }
    size_t have;
    char **paths = many_list(dir, &have);
    int same = strcmp(found, wanted) == 0 && have == n;
    for (size_t i = 0; same && i < n; ++i) {
        struct stat st;
        same = stat(paths[i], &st) == 0 && (uint64_t)st.st_size == file_size(seed, i, min, max);
    }
    if (same) {
        many_free(paths, have);
        fprintf(stderr, "%s: %zu files already there\n", dir, n);
        return 0;
    }
    /* Other parameters: the old files go, or they would be hashed too. */
    unlink(stamp_path);
    for (size_t i = 0; i < have; ++i)
        if (unlink(paths[i]) != 0)
            many_die(paths[i]);
    many_free(paths, have);
    unsigned char *buf = malloc((size_t)max + 8);
    if (!buf)
        many_die("malloc");
    uint64_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        char path[4096];
        snprintf(path, sizeof path, "%s/%05zu.bin", dir, i);
        uint64_t size = file_size(seed, i, min, max);
        fill(buf, size, seed, i);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0)
            many_die(path);
        write_all(fd, buf, size, path);
        if (close(fd) != 0)
            many_die(path);
        total += size;
    }
    free(buf);
    stamp = fopen(stamp_path, "w");
    if (!stamp || fputs(wanted, stamp) < 0 || fclose(stamp) != 0)
        many_die(stamp_path);
    fprintf(stderr, "%s: %zu files, %.1f MiB\n", dir, n, (double)total / 1048576.0);
    return 0;
}

/* Pages of the file at fd (size bytes) in the page cache. Mapping the file
 * reads nothing: mincore only looks. */
static uint64_t resident_pages(int fd, uint64_t size, const char *path) {
    if (size == 0)
        return 0;
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t pages = (size_t)((size + page - 1) / page);
    void *map = mmap(NULL, (size_t)size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        many_die(path);
    unsigned char *vec = malloc(pages);
    if (!vec)
        many_die("malloc");
    if (mincore(map, (size_t)size, vec) != 0)
        many_die(path);
    uint64_t in = 0;
    for (size_t i = 0; i < pages; ++i)
        in += vec[i] & 1u;
    free(vec);
    munmap(map, (size_t)size);
    return in;
}

static int evict(const char *dir, int drop) {
    size_t n;
    char **paths = many_list(dir, &n);
    uint64_t left = 0, files_left = 0, bytes = 0;
    for (size_t i = 0; i < n; ++i) {
        int fd = open(paths[i], O_RDONLY);
        if (fd < 0)
            many_die(paths[i]);
        struct stat st;
        if (fstat(fd, &st) != 0)
            many_die(paths[i]);
        uint64_t size = (uint64_t)st.st_size;
        bytes += size;
        uint64_t in = 0;
        /* Dirty pages are not dropped: write them back first. A page that
         * another process holds mapped or reads at the moment can stay, as
         * can one whose read-ahead was still in flight when the process
         * that asked for it ended; later rounds, a little apart, catch
         * those. */
        for (int round = 0; round < 6; ++round) {
            if (round >= 2)
                usleep(20000);
            if (drop) {
                if (fsync(fd) != 0)
                    many_die(paths[i]);
                int err = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
                if (err != 0) {
                    errno = err;
                    many_die(paths[i]);
                }
            }
            in = resident_pages(fd, size, paths[i]);
            if (in == 0 || !drop)
                break;
        }
        close(fd);
        if (in > 0 && drop)
            fprintf(stderr, "kelhash_many_files: %s: %llu pages stay cached\n", paths[i],
                    (unsigned long long)in);
        left += in;
        files_left += in > 0;
    }
    many_free(paths, n);
    if (!drop) {
        printf("%llu pages of %zu files (%.1f MiB) in the page cache\n",
               (unsigned long long)left, n, (double)bytes / 1048576.0);
        return 0;
    }
    if (left > 0) {
        fprintf(stderr, "kelhash_many_files: %llu pages of %llu files of %s are still cached\n",
                (unsigned long long)left, (unsigned long long)files_left, dir);
        return 1;
    }
    if (n == 0) {
        fprintf(stderr, "kelhash_many_files: no *.bin files in %s\n", dir);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc >= 4 && argc <= 7 && argc != 5 && strcmp(argv[1], "gen") == 0) {
        size_t n = (size_t)parse_u64(argv[3], "N");
        uint64_t min = argc > 4 ? parse_u64(argv[4], "MIN") : 262144;
        uint64_t max = argc > 4 ? parse_u64(argv[5], "MAX") : 327680;
        uint64_t seed = argc > 6 ? parse_u64(argv[6], "SEED") : 24;
        if (min > max || max > (1ULL << 34)) {
            fprintf(stderr, "kelhash_many_files: want MIN <= MAX <= 16 GiB\n");
            return 2;
        }
        return generate(argv[2], n, min, max, seed);
    }
    if (argc == 3 && strcmp(argv[1], "evict") == 0)
        return evict(argv[2], 1);
    if (argc == 3 && strcmp(argv[1], "resident") == 0)
        return evict(argv[2], 0);
    fprintf(stderr, "usage: kelhash_many_files gen DIR N [MIN MAX [SEED]]\n"
                    "       kelhash_many_files evict DIR\n"
                    "       kelhash_many_files resident DIR\n");
    return 2;
}
