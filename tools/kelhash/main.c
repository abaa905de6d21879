/*
 * kelhash: prints the OpenSubtitles hash, the Shooter hash and the MD5 digest
 * of files and URLs. A host of the shared library like any other, calling it
 * from one thread through the public header; besides, it streams MD5 through
 * the library's engine (md5/md5.h), linked in as an object library of its
 * own, since the shared library exports no streaming MD5.
 *
 * Files, pipes and standard input are read by input.c, URLs by http_curl.c
 * (http_none.c in a build without libcurl); both read the ranges plan.c
 * plans and hand them to the library's chunk functions; output.c writes the
 * results. This file holds the options, the loop over the operands and the
 * exit status.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "http.h"
#include "http_parse.h"
#include "input.h"
#include "output.h"
#include "plan.h"
#include "url.h"

#ifndef KELHASH_VERSION
#  define KELHASH_VERSION "unknown"
#endif

enum {
    EXIT_FILE_FAILED = 1,
    EXIT_USAGE = 2
};

static const char *const usage_text =
    "Usage: kelhash [OPTION]... FILE|URL...\n"
    "Print the OpenSubtitles hash, the Shooter hash and the MD5 digest of each FILE\n"
    "or http:// or https:// URL.\n"
    "With FILE -, read standard input (write ./- for a file named -, and\n"
    "./http://... for a file whose name starts like a URL).\n"
    "\n"
    "  --opensubtitles  the OpenSubtitles hash (16 lowercase hex digits)\n"
    "  --shooter        the Shooter hash (four MD5 digests joined by ';'; for a\n"
    "                   file of 8192 bytes or less, the stable hash of its name)\n"
    "  --md5            the MD5 digest (32 uppercase hex digits)\n"
    "  --name NAME      the name the Shooter hash uses for files of 8192 bytes or\n"
    "                   less (default: the file's base name; for a URL, the last\n"
    "                   segment of its path, percent-decoded, and none when the\n"
    "                   path ends in /)\n"
    "  --json           one JSON object per line and file\n"
    "  --timeout SECONDS  for a URL, how long to wait for a connection and, once\n"
    "                   connected, for each next byte (default 30)\n"
    "  --help           print this help and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "With no algorithm chosen, all three are printed. With exactly one, each\n"
    "line is \"HASH  FILE\" as md5sum prints it (a name holding a backslash,\n"
    "a newline or a carriage return is written with \\\\, \\n and \\r, and the line\n"
    "then starts with a backslash). With several, each file gets a block that\n"
    "names every result. In JSON, bytes of a file name that are not UTF-8 are\n"
    "written as U+FFFD. A result that cannot be computed is reported on standard\n"
    "error and left out: no line, or no key in the block or the JSON object.\n"
    "\n"
    "A pipe is read once; for the OpenSubtitles or the Shooter hash of one, its\n"
    "bytes are kept in a temporary file as large as the stream while it is read.\n"
    "\n";

static const char *const usage_urls =
    "A URL's fingerprints are read by byte ranges, in two round trips and at most\n"
    "about 140 KiB whatever its size, from a server that answers Range requests (one\n"
    "that does not may send a file of up to 64 KiB whole); MD5 downloads the whole\n"
    "body. Redirects are followed. A connection not made within 30 s, or a transfer\n"
    "that receives nothing for 30 s, fails. A failed result of a URL is reported\n"
    "with its algorithm, and the others are still printed.\n";

static const char *const usage_no_urls =
    "URLs need libcurl, which this build of kelhash does not have: each one is\n"
    "reported as failed.\n";

static const char *const usage_exit =
    "\n"
    "Exit status: 0 if every result was computed, 1 if any file or result\n"
    "failed, 2 for bad usage.\n";

static int usage_error(const char *what, const char *arg) {
    fprintf(stderr, "kelhash: %s '%s'\n", what, arg);
    fputs("Try 'kelhash --help' for more information.\n", stderr);
    return EXIT_USAGE;
}

struct options {
    int algorithms;
    int json;
    const char *name;
    struct http_limits limits;
    char **files;
    int count;
};

/* A whole number of seconds from 1 to a day. */
static int parse_timeout(const char *text, long *out) {
    int64_t v = 0;
    if (http_number(&text, &v) != 0 || *text != '\0' || v < 1 || v > 86400) return 0;
    *out = (long)v;
    return 1;
}

/* Reads the options, which may stand anywhere before "--", and collects the
 * files. Returns -1 to go on, or the exit status when there is nothing to
 * hash (help, version, bad usage). */
static int parse_options(int argc, char **argv, struct options *opt) {
    int only_files = 0;
    int i;
    opt->algorithms = 0;
    opt->json = 0;
    opt->name = NULL;
    opt->limits.timeout = 30;
    opt->count = 0;
    opt->files = (char **)calloc((size_t)argc + 1, sizeof *opt->files);
    if (opt->files == NULL) {
        fputs("kelhash: out of memory\n", stderr);
        return EXIT_FILE_FAILED;
    }
    for (i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (only_files || arg[0] != '-' || arg[1] == '\0') {
            opt->files[opt->count++] = argv[i];
        } else if (strcmp(arg, "--") == 0) {
            only_files = 1;
        } else if (strcmp(arg, "--opensubtitles") == 0) {
            opt->algorithms |= ALG_OPENSUBTITLES;
        } else if (strcmp(arg, "--shooter") == 0) {
            opt->algorithms |= ALG_SHOOTER;
        } else if (strcmp(arg, "--md5") == 0) {
            opt->algorithms |= ALG_MD5;
        } else if (strcmp(arg, "--json") == 0) {
            opt->json = 1;
        } else if (strcmp(arg, "--name") == 0) {
            if (i + 1 >= argc) return usage_error("option requires an argument", arg);
            opt->name = argv[++i];
        } else if (strncmp(arg, "--name=", 7) == 0) {
            opt->name = arg + 7;
        } else if (strcmp(arg, "--timeout") == 0 || strncmp(arg, "--timeout=", 10) == 0) {
            const char *value = arg[9] == '=' ? arg + 10 : NULL;
            if (value == NULL) {
                if (i + 1 >= argc) return usage_error("option requires an argument", arg);
                value = argv[++i];
            }
            if (!parse_timeout(value, &opt->limits.timeout)) {
                return usage_error("invalid timeout", value);
            }
        } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            fputs(usage_text, stdout);
            fputs(http_available ? usage_urls : usage_no_urls, stdout);
            fputs(usage_exit, stdout);
            return 0;
        } else if (strcmp(arg, "--version") == 0) {
            puts("kelhash " KELHASH_VERSION);
            return 0;
        } else {
            return usage_error("unrecognized option", arg);
        }
    }
    if (opt->count == 0) {
        fputs("kelhash: no files given\n", stderr);
        fputs("Try 'kelhash --help' for more information.\n", stderr);
        return EXIT_USAGE;
    }
    if (opt->algorithms == 0) opt->algorithms = ALG_OPENSUBTITLES | ALG_SHOOTER | ALG_MD5;
    return -1;
}

/* Hashes and prints every operand; the exit status. */
static int hash_operands(const struct options *opt, struct fetched *f) {
    const int algorithms = opt->algorithms;
    const int single = algorithms == ALG_OPENSUBTITLES || algorithms == ALG_SHOOTER ||
                       algorithms == ALG_MD5;
    int status = 0;
    int i;
    for (i = 0; i < opt->count; ++i) {
        const char *operand = opt->files[i];
        struct hashes h;
        const int read = is_url(operand)
                             ? hash_url(operand, algorithms, opt->name, &opt->limits, &h, f)
                             : hash_file(operand, algorithms, opt->name, &h, f);
        if (read != 0) {
            status = EXIT_FILE_FAILED;
            continue;
        }
        if ((h.done & algorithms) != algorithms) status = EXIT_FILE_FAILED;
        if (opt->json) {
            print_json(stdout, operand, algorithms, &h);
        } else if (!single) {
            print_block(stdout, operand, algorithms, &h);
        } else if (h.done & algorithms) {
            print_single(stdout, operand, value_of(&h, algorithms));
        }
    }
    return status;
}

int main(int argc, char **argv) {
    struct options opt;
    int status = parse_options(argc, argv, &opt);
    if (status < 0) {
        /* The bytes of one operand at a time: the ranges read and the
         * buffers the fingerprints are filled from. */
        struct fetched *f = (struct fetched *)malloc(sizeof *f);
        if (f == NULL) {
            fputs("kelhash: out of memory\n", stderr);
            status = EXIT_FILE_FAILED;
        } else {
            status = hash_operands(&opt, f);
            free(f);
        }
    }
    free(opt.files);
    http_cleanup();
    /* Output that could not be written is a failure, whatever was printed. */
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fputs("kelhash: write error\n", stderr);
        if (status == 0) status = EXIT_FILE_FAILED;
    }
    return status;
}
