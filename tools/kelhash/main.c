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
 * results. sources.c makes the list of sources (operands, directories
 * walked, lists of names), batch.c hashes them with several in flight and
 * in order, progress.c draws the progress line. This file holds the
 * options and the exit status.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "batch.h"
#include "http.h"
#include "output.h"
#include "plan.h"
#include "progress.h"
#include "sources.h"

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
    "  -r, --recursive  hash the files under each directory FILE, in the byte order\n"
    "                   of their names; symbolic links to directories are not\n"
    "                   followed, and FIFOs, sockets and devices are left out\n"
    "  --files-from LIST  hash the files and URLs named in the file LIST, one a\n"
    "                   line (- for standard input), where the option stands\n"
    "                   among the operands; empty names are skipped\n"
    "  -0, --null       the names in LIST end with a NUL byte, not a newline (as\n"
    "                   find -print0 writes them)\n"
    "  --jobs N         keep up to N sources in flight: the next files' ranges are\n"
    "                   read ahead, the next URLs' transfers run together\n"
    "                   (default %d; 1: one after another). Results and messages\n"
    "                   come in order all the same\n"
    "  --progress       draw a progress line on standard error (the sources done,\n"
    "                   and for MD5 the bytes per second), even when standard\n"
    "                   error is not a terminal\n"
    "  --no-progress    draw none, even on a terminal (by default, one is drawn\n"
    "                   when standard error is a terminal)\n";

/* The options of URLs, with the values in force. */
static const char *const usage_time =
    "  --timeout SECONDS  for a URL, the longest time without a byte, from the\n"
    "                   connection on (default 30%s)\n"
    "  --deadline SECONDS  for a URL, the longest time it may take; 0 for none\n"
    "                   (default 300 for the fingerprints, none for --md5%s)\n";

static const char *const usage_end =
    "  -h, --help       print this help and exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "With no algorithm chosen, all three are printed. With exactly one, each\n"
    "line is \"HASH  FILE\" as md5sum prints it (a name holding a backslash,\n"
    "a newline or a carriage return is written with \\\\, \\n and \\r, and the line\n"
    "then starts with a backslash). With several, each file gets a block that\n"
    "names every result. Other control characters, and bytes that are not UTF-8,\n"
    "are written as \\xHH, in names and in messages; in JSON, as \\u00XX and\n"
    "U+FFFD. A result that cannot be computed is reported on standard error and\n"
    "left out: no line, or no key in the block or the JSON object.\n"
    "\n"
    "A pipe is read once, and so is a file whose size reads as 0 (as in /proc); for\n"
    "the OpenSubtitles or the Shooter hash of one, its bytes are kept in a temporary\n"
    "file as large as the stream while it is read.\n"
    "\n";

static const char *const usage_urls =
    "A URL's fingerprints are read by byte ranges, in two round trips and at most\n"
    "about 140 KiB whatever its size, from a server that answers Range requests (one\n"
    "that does not may send a file of up to 64 KiB whole); MD5 downloads the whole\n"
    "body. Redirects are followed. Credentials in a URL (http://user:password@host/)\n"
    "are sent to its own origin only, and its password is shown as ***. A failed\n"
    "result of a URL is reported with its algorithm: both fingerprints fail with the\n"
    "first range that fails, MD5 stands on its own.\n";

static const char *const usage_no_urls =
    "URLs need libcurl, which this build of kelhash does not have: each one is\n"
    "reported as failed.\n";

static const char *const usage_exit =
    "\n"
    "Exit status: 0 if every result was computed, 1 if any file or result\n"
    "failed (or the output could not be written), 2 for bad usage.\n";

/* "kelhash: WHAT 'ARG'[: HINT]", and where to find help. */
static int usage_hint(const char *what, const char *arg, const char *hint) {
    fputs("kelhash: ", stderr);
    fputs(what, stderr);
    fputs(" '", stderr);
    put_text(stderr, arg);
    fputc('\'', stderr);
    if (hint != NULL) fprintf(stderr, ": %s", hint);
    fputc('\n', stderr);
    fputs("Try 'kelhash --help' for more information.\n", stderr);
    return EXIT_USAGE;
}

static int usage_error(const char *what, const char *arg) {
    return usage_hint(what, arg, NULL);
}

struct options {
    int algorithms;
    int json;
    const char *name;
    struct http_limits limits;
    int timeout_set;
    int deadline_set;
    int recursive;
    int null;
    int jobs;
    int progress; /* 1 on, 0 off, -1 when standard error is a terminal */
    char **files; /* the operands and lists, in order */
    char *is_list;
    int count;
};

/* Enough URLs at once to hide a network's latency, and files read ahead
 * far enough to keep a disk's queue full, without a crowd of connections
 * to one server. */
#define DEFAULT_JOBS 16
#define MOST_JOBS 1024

#define DEFAULT_TIMEOUT 30.0
#define DEFAULT_DEADLINE 300.0
#define LONGEST_LIMIT 86400.0

/* Seconds as plain decimal digits with an optional fraction ("30", "0.5"),
 * from least to a day; -1 if not. */
static double parse_seconds(const char *text, double least) {
    const char *p = text;
    double v;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == text) return -1;
    if (*p == '.') {
        const char *fraction = ++p;
        while (*p >= '0' && *p <= '9') ++p;
        if (p == fraction) return -1;
    }
    if (*p != '\0') return -1;
    v = strtod(text, NULL);
    return v >= least && v <= LONGEST_LIMIT ? v : -1;
}

/* The seconds of --timeout or --deadline (what), or a usage error that
 * says which values it takes (range); returns whether they were valid. */
static int take_seconds(const char *value, double least, const char *what, const char *range,
                        double *out) {
    char message[32];
    char hint[96];
    *out = parse_seconds(value, least);
    if (*out >= 0) return 1;
    snprintf(message, sizeof message, "invalid %s", what);
    snprintf(hint, sizeof hint, "give seconds as a number %s", range);
    usage_hint(message, value, hint);
    return 0;
}

/* The value of an option that takes one, as "--opt VALUE" or "--opt=VALUE"
 * (null if arg is another option; *i moves past a separate value). */
static const char *option_value(int argc, char **argv, int *i, const char *option, int *missing) {
    const char *arg = argv[*i];
    const size_t n = strlen(option);
    *missing = 0;
    if (strncmp(arg, option, n) != 0) return NULL;
    if (arg[n] == '=') return arg + n + 1;
    if (arg[n] != '\0') return NULL;
    if (*i + 1 >= argc) {
        *missing = 1;
        return NULL;
    }
    return argv[++*i];
}

static void print_usage(const struct options *opt) {
    char timeout[48] = "";
    char deadline[64] = "";
    if (opt->timeout_set) snprintf(timeout, sizeof timeout, "; set: %g", opt->limits.timeout);
    if (opt->deadline_set) {
        if (opt->limits.deadline > 0) {
            snprintf(deadline, sizeof deadline, "; set: %g", opt->limits.deadline);
        } else {
            snprintf(deadline, sizeof deadline, "; set: none");
        }
    }
    printf(usage_text, DEFAULT_JOBS);
    printf(usage_time, timeout, deadline);
    fputs(usage_end, stdout);
    fputs(http_available ? usage_urls : usage_no_urls, stdout);
    fputs(usage_exit, stdout);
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
    opt->limits.timeout = DEFAULT_TIMEOUT;
    opt->limits.deadline = DEFAULT_DEADLINE;
    opt->limits.md5_deadline = 0;
    opt->timeout_set = 0;
    opt->deadline_set = 0;
    opt->recursive = 0;
    opt->null = 0;
    opt->jobs = DEFAULT_JOBS;
    opt->progress = -1;
    opt->count = 0;
    opt->files = (char **)calloc((size_t)argc + 1, sizeof *opt->files);
    opt->is_list = (char *)calloc((size_t)argc + 1, 1);
    if (opt->files == NULL || opt->is_list == NULL) {
        fputs("kelhash: out of memory\n", stderr);
        return EXIT_FILE_FAILED;
    }
    for (i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        const char *value;
        int missing = 0;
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
        } else if (strcmp(arg, "-r") == 0 || strcmp(arg, "--recursive") == 0) {
            opt->recursive = 1;
        } else if (strcmp(arg, "-0") == 0 || strcmp(arg, "--null") == 0) {
            opt->null = 1;
        } else if (strcmp(arg, "--progress") == 0) {
            opt->progress = 1;
        } else if (strcmp(arg, "--no-progress") == 0) {
            opt->progress = 0;
        } else if ((value = option_value(argc, argv, &i, "--files-from", &missing)) != NULL) {
            opt->is_list[opt->count] = 1;
            opt->files[opt->count++] = (char *)value;
        } else if ((value = option_value(argc, argv, &i, "--jobs", &missing)) != NULL) {
            char *end = NULL;
            long jobs;
            errno = 0;
            jobs = value[0] >= '0' && value[0] <= '9' ? strtol(value, &end, 10) : 0;
            if (end == NULL || *end != '\0' || errno != 0 || jobs < 1 || jobs > MOST_JOBS) {
                char hint[64];
                snprintf(hint, sizeof hint, "give a whole number from 1 to %d", MOST_JOBS);
                return usage_hint("invalid jobs", value, hint);
            }
            opt->jobs = (int)jobs;
        } else if ((value = option_value(argc, argv, &i, "--name", &missing)) != NULL) {
            opt->name = value;
        } else if ((value = option_value(argc, argv, &i, "--timeout", &missing)) != NULL) {
            if (!take_seconds(value, 0.001, "timeout", "above 0 and at most 86400, such as 30 or 0.5",
                              &opt->limits.timeout)) {
                return EXIT_USAGE;
            }
            opt->timeout_set = 1;
        } else if ((value = option_value(argc, argv, &i, "--deadline", &missing)) != NULL) {
            if (!take_seconds(value, 0, "deadline", "from 0 (none) to 86400, such as 300 or 2.5",
                              &opt->limits.deadline)) {
                return EXIT_USAGE;
            }
            opt->limits.md5_deadline = opt->limits.deadline;
            opt->deadline_set = 1;
        } else if (missing) {
            return usage_error("option requires an argument", arg);
        } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            print_usage(opt);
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

/* The list of sources from the operands and lists, in order. */
static int make_sources(const struct options *opt, struct sources *s) {
    int i;
    for (i = 0; i < opt->count; ++i) {
        const int added = opt->is_list[i]
                              ? sources_add_list(s, opt->files[i], opt->null, opt->recursive)
                              : sources_add(s, opt->files[i], opt->recursive);
        if (added != 0) {
            fputs("kelhash: out of memory\n", stderr);
            return -1;
        }
    }
    return 0;
}

int main(int argc, char **argv) {
    struct options opt;
    int write_error = 0;
    int status = parse_options(argc, argv, &opt);
    if (status < 0) {
        struct sources s;
        sources_init(&s);
        if (make_sources(&opt, &s) != 0) {
            status = EXIT_FILE_FAILED;
        } else {
            struct batch_options b;
            b.algorithms = opt.algorithms;
            b.json = opt.json;
            b.name = opt.name;
            b.limits = &opt.limits;
            b.jobs = opt.jobs;
            b.progress = opt.progress < 0 ? progress_is_terminal(stderr) : opt.progress;
            status = batch_run(&b, &s, &write_error) != 0 ? EXIT_FILE_FAILED : 0;
        }
        sources_free(&s);
    }
    free(opt.files);
    free(opt.is_list);
    http_cleanup();
    /* Output that could not be written is a failure, whatever was printed. */
    errno = 0;
    if (fflush(stdout) != 0 || ferror(stdout)) {
        if (write_error == 0) write_error = errno;
        fputs("kelhash: write error", stderr);
        if (write_error != 0) fprintf(stderr, ": %s", strerror(write_error));
        fputc('\n', stderr);
        if (status == 0) status = EXIT_FILE_FAILED;
    }
    return status;
}
