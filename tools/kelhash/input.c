/* Reading files, pipes and the spool (see input.h). */
#if !defined(_WIN32)
#  define _POSIX_C_SOURCE 200809L
#endif

#include "input.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#if defined(_WIN32)
#  include <fcntl.h>
#  include <io.h>
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <unistd.h>
#endif

#include "md5/md5.h"
#include "output.h"
#include "progress.h"

/* What MD5 and the spool stream through at a time. */
#define PIECE 65536

/* A step that failed: its message and errno right after it (0 when the
 * system gave no reason), or instead a cause of its own (an early end of
 * file). */
struct failure {
    const char *message;
    int err;
    char cause[128];
};

static int fail(struct failure *why, const char *message, int err) {
    why->message = message;
    why->err = err;
    return -1;
}

/* The last path component, after the last '/' (and '\' on Windows). */
static const char *base_name(const char *path) {
    const char *base = path;
    const char *p;
    for (p = path; *p != '\0'; ++p) {
        if (*p == '/'
#if defined(_WIN32)
            || *p == '\\'
#endif
        ) {
            base = p + 1;
        }
    }
    return base;
}

static int seek_to(FILE *f, int64_t offset) {
#if defined(_WIN32)
    return _fseeki64(f, offset, SEEK_SET);
#else
    return fseeko(f, (off_t)offset, SEEK_SET);
#endif
}

/* Whether the stream is a regular file (or a disk), which has a size and can
 * be read at any offset; anything else (a pipe, a FIFO, a terminal, a
 * directory) is read once from where it stands, and a directory then fails
 * with the system's reason. So is a regular file whose size reads as 0,
 * which may hold bytes all the same (/proc), and cannot always seek. */
static int is_seekable(FILE *f) {
#if defined(_WIN32)
    struct _stat64 st;
    if (_fstat64(_fileno(f), &st) != 0) return 0;
    return (st.st_mode & _S_IFMT) == _S_IFREG && st.st_size > 0;
#else
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return 0;
    return (S_ISREG(st.st_mode) && st.st_size > 0) || S_ISBLK(st.st_mode);
#endif
}

/* The size as the library measures it: the position at the end. */
static int measure(FILE *f, int64_t *size, struct failure *why) {
    int64_t pos;
    errno = 0;
#if defined(_WIN32)
    if (_fseeki64(f, 0, SEEK_END) != 0) return fail(why, "seek failed", errno);
    pos = (int64_t)_ftelli64(f);
#else
    if (fseeko(f, 0, SEEK_END) != 0) return fail(why, "seek failed", errno);
    pos = (int64_t)ftello(f);
#endif
    if (pos < 0) return fail(why, "ftell failed", errno);
    *size = pos;
    return 0;
}

/* Exactly len bytes from the current position, offset. A stream that ends
 * first has become shorter than the size measured, so the bytes no longer
 * belong to one state of the file: that is a read error, not zeros. */
static int read_exact(FILE *f, unsigned char *buf, size_t len, int64_t offset,
                      struct failure *why) {
    size_t got = 0;
    while (got < len) {
        size_t n;
        errno = 0;
        n = fread(buf + got, 1, len - got, f);
        if (n == 0 && ferror(f)) return fail(why, "read error", errno);
        if (n == 0) {
            snprintf(why->cause, sizeof why->cause,
                     "short read: %" PRIu64 " bytes asked at offset %" PRId64 ", %" PRIu64
                     " returned",
                     (uint64_t)len, offset, (uint64_t)got);
            return fail(why, "read error", 0);
        }
        got += n;
    }
    return 0;
}

static int read_at(FILE *f, int64_t offset, unsigned char *buf, size_t len,
                   struct failure *why) {
    errno = 0;
    if (seek_to(f, offset) != 0) return fail(why, "seek failed", errno);
    return read_exact(f, buf, len, offset, why);
}

/* Asks the system to read, in the background, what the chosen algorithms
 * of a file of size bytes read: MD5's first MD5_HINT bytes, the ranges of
 * the fingerprints exactly (they are then in memory when they are read,
 * and nothing around them is read ahead). */
static void advise(int fd, int64_t size, int algorithms) {
#if defined(POSIX_FADV_WILLNEED)
    struct plan p;
    int i;
    if (algorithms & ALG_MD5) {
        posix_fadvise(fd, 0, size < MD5_HINT ? (off_t)size : (off_t)MD5_HINT,
                      POSIX_FADV_WILLNEED);
    }
    plan_make(size, algorithms & ALG_FINGERPRINTS, &p);
    for (i = 0; i < p.count; ++i) {
        posix_fadvise(fd, (off_t)p.range[i].offset, (off_t)p.range[i].len, POSIX_FADV_WILLNEED);
    }
#else
    (void)fd;
    (void)size;
    (void)algorithms;
#endif
}

/* The chosen algorithms over the first size bytes of a seekable stream
 * (f may be null when size is 0: nothing is read then). Everything is read
 * first, so that a read failure leaves no result at all; only then does the
 * library compute. */
static int hash_seekable(FILE *f, int64_t size, int algorithms, const char *path,
                         const char *name, struct hashes *h, struct fetched *fetched,
                         struct failure *why) {
    struct plan p;
    kel_md5_ctx ctx;
    int i;

    h->size = size;
    kel_md5_init(&ctx);
    if (algorithms & ALG_MD5) {
        unsigned char piece[PIECE];
        int64_t left = size;
        errno = 0;
        if (left > 0 && seek_to(f, 0) != 0) return fail(why, "seek failed", errno);
        while (left > 0) {
            const size_t want = left < (int64_t)sizeof piece ? (size_t)left : sizeof piece;
            if (read_exact(f, piece, want, size - left, why) != 0) return -1;
            kel_md5_update(&ctx, piece, want);
            progress_bytes((uint64_t)want);
            left -= (int64_t)want;
        }
    }
    plan_make(size, algorithms, &p);
    /* The ranges are asked for all at once, and read together. */
    if (p.count > 1) advise(fileno(f), size, algorithms & ALG_FINGERPRINTS);
    fetched_clear(fetched);
    for (i = 0; i < p.count; ++i) {
        int piece;
        unsigned char *buf = fetched_room(fetched, p.range[i].offset, p.range[i].len, &piece);
        if (read_at(f, p.range[i].offset, buf, p.range[i].len, why) != 0) return -1;
    }

    if (algorithms & ALG_MD5) {
        md5_from(&ctx, h);
    }
    fingerprints_from(&p, fetched, algorithms, path, name, h);
    return 0;
}

/* An unlinked temporary file. On POSIX systems it goes to $TMPDIR (else
 * /tmp), where the user expects room for temporary data, which the C
 * library's tmpfile() does not consult; on Windows to the user's temporary
 * directory (TMP, TEMP), deleted when closed, since tmpfile() there may try
 * the root of the drive. */
static FILE *spool_file(void) {
#if defined(_WIN32)
    char dir[MAX_PATH + 1];
    char path[MAX_PATH + 1];
    FILE *f;
    const DWORD n = GetTempPathA((DWORD)sizeof dir, dir);
    if (n == 0 || n > sizeof dir || GetTempFileNameA(dir, "klh", 0, path) == 0) {
        errno = 0; /* the reason is a Windows error code, not an errno value */
        return NULL;
    }
    f = fopen(path, "w+bTD");
    if (f == NULL) {
        const int err = errno;
        DeleteFileA(path);
        errno = err;
    }
    return f;
#else
    static const char pattern[] = "/kelhash-XXXXXX";
    const char *dir = getenv("TMPDIR");
    char *path;
    FILE *f = NULL;
    int fd;
    int err;
    if (dir == NULL || dir[0] == '\0') dir = "/tmp";
    path = (char *)malloc(strlen(dir) + sizeof pattern);
    if (path == NULL) {
        errno = ENOMEM;
        return NULL;
    }
    strcpy(path, dir);
    strcat(path, pattern);
    fd = mkstemp(path);
    if (fd >= 0) {
        unlink(path);
        f = fdopen(fd, "w+b");
        if (f == NULL) {
            err = errno;
            close(fd);
            errno = err;
        }
    }
    err = errno;
    free(path);
    errno = err;
    return f;
#endif
}

/* A stream that is read once: MD5 streams over it, and when a fingerprint
 * is wanted, which needs the size before the ranges, the bytes also go to a
 * temporary file, created with the first byte and hashed as a seekable file
 * once the stream has ended. If the temporary file fails, that is reported
 * and the stream is still read to its end for MD5; the fingerprints are then
 * missing. */
static int hash_stream(FILE *in, int algorithms, const char *path, const char *name,
                       struct hashes *h, struct fetched *fetched, struct failure *why) {
    int fingerprints = algorithms & ALG_FINGERPRINTS;
    unsigned char piece[PIECE];
    FILE *spool = NULL;
    const char *spool_failure = NULL;
    int spool_err = 0;
    int64_t size = 0;
    int result = 0;
    kel_md5_ctx ctx;

    kel_md5_init(&ctx);
    for (;;) {
        size_t n;
        errno = 0;
        n = fread(piece, 1, sizeof piece, in);
        if (n == 0) {
            if (ferror(in)) result = fail(why, "read error", errno);
            break;
        }
        if (algorithms & ALG_MD5) {
            kel_md5_update(&ctx, piece, n);
            progress_bytes((uint64_t)n);
        }
        if (fingerprints) {
            errno = 0;
            if (spool == NULL && (spool = spool_file()) == NULL) {
                spool_failure = "cannot create temporary file";
            } else if (fwrite(piece, 1, n, spool) != n) {
                spool_failure = "cannot write temporary file";
            }
            if (spool_failure != NULL) {
                spool_err = errno;
                fingerprints = 0;
            }
        }
        size += (int64_t)n;
    }
    if (fingerprints && spool != NULL) {
        errno = 0;
        if (fflush(spool) != 0) {
            spool_failure = "cannot write temporary file";
            spool_err = errno;
            fingerprints = 0;
        }
    }
    if (result == 0) {
        if (spool_failure != NULL) report(path, NULL, spool_failure, spool_err);
        h->size = size;
        if (algorithms & ALG_MD5) {
            md5_from(&ctx, h);
        }
        if (fingerprints) {
            result = hash_seekable(spool, size, fingerprints, path, name, h, fetched, why);
        }
    }
    if (spool != NULL) fclose(spool);
    return result;
}

int hash_file(const char *path, int algorithms, const char *name, struct hashes *h,
              struct fetched *fetched) {
    const int from_stdin = strcmp(path, "-") == 0;
    struct failure why = {NULL, 0, ""};
    int64_t size = 0;
    int result;
    FILE *f;

    h->size = -1;
    h->done = 0;
    if (name == NULL) name = base_name(path);
    if (from_stdin) {
        f = stdin;
#if defined(_WIN32)
        _setmode(_fileno(stdin), _O_BINARY);
#endif
    } else {
        errno = 0;
        f = fopen(path, "rb");
        if (f == NULL) {
            report(path, NULL, "cannot open file", errno);
            return -1;
        }
    }
    if (is_seekable(f)) {
        /* Unbuffered, each range is one read of exactly its bytes, rather
         * than reads from the block boundary before it (MD5 reads in
         * pieces of its own). */
        if (!from_stdin) setvbuf(f, NULL, _IONBF, 0);
        result = measure(f, &size, &why);
        if (result == 0) {
            result = hash_seekable(f, size, algorithms, path, name, h, fetched, &why);
        }
    } else {
        result = hash_stream(f, algorithms, path, name, h, fetched, &why);
    }
    if (from_stdin) {
        clearerr(stdin);
    } else {
        fclose(f);
    }
    if (result != 0) {
        h->done = 0;
        if (why.cause[0] != '\0') {
            report_detail(path, NULL, why.message, why.cause);
        } else {
            report(path, NULL, why.message, why.err);
        }
    }
    return result;
}

void hint_file(const char *path, int algorithms) {
#if defined(POSIX_FADV_WILLNEED)
    struct stat st;
    int fd;
    /* Only a regular file: opening a FIFO, even to look, would let its
     * writer go on before its turn, and a device may act on being
     * opened. */
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
    fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return;
    /* The advice outlives the descriptor: the system reads on and keeps
     * the pages. */
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) advise(fd, (int64_t)st.st_size, algorithms);
    close(fd);
#else
    (void)path;
    (void)algorithms;
#endif
}
