/* The grammar of the HTTP answers a URL gets, and how each is judged: the
 * status line, Content-Range and Content-Length, read header line by
 * header line as they arrive, and the verdict on a final answer before any
 * of its body is used. Pure text: no HTTP library, no socket, so that every
 * case can be tested as a table and fuzzed. */
#ifndef KELHASH_TOOL_HTTP_PARSE_H
#define KELHASH_TOOL_HTTP_PARSE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The most digits a number of an answer may have (leading zeros
 * included): more than any 63-bit number needs is refused, not read. */
#define HTTP_DIGITS 19

/* A decimal number of 1 to 19 digits without sign that fits into 63 bits;
 * *s is moved past it. Returns 0, or -1 (nothing moved). */
int http_number(const char **s, int64_t *out);

/* "bytes A-B/T" with A <= B < T: the unit in any case, exactly one space.
 * Returns 0, or -1. */
int http_content_range(const char *v, int64_t *a, int64_t *b, int64_t *total);

/* The longest Content-Range value taken: a valid one is far shorter ("bytes "
 * and three numbers of at most 19 digits), so a longer one is refused whole
 * rather than judged by a part of it. */
#define HTTP_RANGE_VALUE 127

/* What a Content-Length header said. */
enum {
    LENGTH_NONE,
    LENGTH_VALID,
    LENGTH_INVALID,  /* not plain digits, or two that differ */
    LENGTH_TOO_LARGE /* digits, but more than 63 bits hold */
};

/* The answer whose header lines are coming in. The status line resets it:
 * each answer of a redirect or a 1xx is read anew. */
struct http_answer {
    int status;
    int headers_ended; /* past its blank line: what follows are trailers */
    int ranges;        /* Content-Range headers in it */
    int range_too_long;
    int length_state;
    int64_t content_length;
    char length_text[32];
    char content_range[2 * HTTP_RANGE_VALUE + 8]; /* the values, joined by ", " */
    char encoding[64];                            /* Content-Encoding, joined by ", " */
};

void http_answer_clear(struct http_answer *a);

/* What a header line meant. */
enum {
    HTTP_MORE,  /* read on */
    HTTP_FINAL  /* the headers of a final answer (not 1xx, not a redirect)
                 * ended: judge it */
};

/* Takes one header line (with its line end, as it came). */
int http_header_line(struct http_answer *a, const char *line, size_t n);

/* Whether the answer's one Content-Range names no range ("*") and a size of
 * 0: the 416 of an empty file. */
int http_empty_range(const struct http_answer *a);

/* The request an answer is judged for. */
enum {
    HTTP_FIRST, /* the first 64 KiB, which also tell the size */
    HTTP_LATER, /* a range of the second round */
    HTTP_WHOLE  /* a plain GET of the whole file, for MD5 */
};

struct http_ask {
    int kind;
    int64_t offset; /* ranged: the first byte asked for */
    int64_t length; /* ranged: the bytes asked for; the first request's
                     * answer sets it to what its range holds */
    int64_t size;   /* the size the first request gave, for the later ones;
                     * the first request's answer sets it */
};

/* Why a request failed: the message and its cause (may be empty). The first
 * failure of a request is the one it keeps. */
struct http_fault {
    int failed;
    char message[320];
    char detail[384];
};

/* Records a failure (unless one is there already); returns HTTP_FAILED,
 * as every http_fail function does. */
int http_fail(struct http_fault *why, const char *message, const char *detail);

/* "server answered HTTP N". */
int http_fail_status(struct http_fault *why, int status);

/* A body that ended after got of the asked bytes at offset. */
int http_fail_short(struct http_fault *why, int64_t asked, int64_t offset, int64_t got);

/* The body of a ranged answer goes on past its range. */
int http_fail_long(struct http_fault *why, const struct http_ask *ask);

/* The verdict on a final answer's headers. */
enum {
    HTTP_FAILED = -1, /* refused, with the reason in why (what the
                       * http_fail functions return) */
    HTTP_BODY = 0,    /* read its body */
    HTTP_EMPTY = 1    /* the file is empty: there is nothing more to read */
};

int http_judge(const struct http_answer *a, struct http_ask *ask, struct http_fault *why);

#ifdef __cplusplus
}
#endif

#endif
