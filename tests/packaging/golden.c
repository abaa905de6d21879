/* A host of the installed library: for each file, prints
 * "name<TAB>size<TAB>opensubtitles<TAB>shooter<TAB>md5" the way
 * check_golden.py --lines reads it. Built against the installed header and
 * library (pkg-config kelhash), shared or static. */
#include <kelhash.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

static int print_result(int32_t status, const char *what, const char *file) {
    if (status != KELHASH_OK) {
        fprintf(stderr, "golden: %s: %s: %s\n", file, what, kelhash_last_error());
        return 1;
    }
    fputs(kelhash_result(), stdout);
    return 0;
}

int main(int argc, char **argv) {
    int failed = 0;
    int i;
    for (i = 1; i < argc; ++i) {
        struct stat st;
        const char *base = strrchr(argv[i], '/');
        if (stat(argv[i], &st) != 0) {
            perror(argv[i]);
            return 1;
        }
        printf("%s\t%lld\t", base ? base + 1 : argv[i], (long long)st.st_size);
        failed |= print_result(kelhash_opensubtitles_file(argv[i]), "opensubtitles", argv[i]);
        putchar('\t');
        failed |= print_result(kelhash_shooter_file(argv[i], "movie.avi"), "shooter", argv[i]);
        putchar('\t');
        failed |= print_result(kelhash_md5_file(argv[i]), "md5", argv[i]);
        putchar('\n');
    }
    return failed;
}
