/* The HTTP answer grammar and verdicts (see http_parse.h). */
#include "http_parse.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "plan.h"

int http_number(const char **s, int64_t *out) {
    const char *p = *s;
    int64_t v = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const int d = *p - '0';
        if (++digits > HTTP_DIGITS || v > (INT64_MAX - d) / 10) return -1;
        v = v * 10 + d;
    }
    if (digits == 0) return -1;
    *s = p;
    *out = v;
    return 0;
}

static char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

/* "bytes " (the unit in any case, then exactly one space), then what
 * follows it; null if not. */
static const char *after_bytes_unit(const char *v) {
    static const char unit[] = "bytes";
    size_t i;
    for (i = 0; unit[i] != '\0'; ++i) {
        if (ascii_lower(v[i]) != unit[i]) return NULL;
    }
    return v[i] == ' ' ? v + i + 1 : NULL;
}

int http_content_range(const char *v, int64_t *a, int64_t *b, int64_t *total) {
    const char *p = after_bytes_unit(v);
    if (p == NULL || http_number(&p, a) != 0 || *p++ != '-' || http_number(&p, b) != 0 ||
        *p++ != '/' || http_number(&p, total) != 0 || *p != '\0') {
        return -1;
    }
    return *a <= *b && *b < *total ? 0 : -1;
}

void http_answer_clear(struct http_answer *a) {
    memset(a, 0, sizeof *a);
    a->content_length = -1;
}

/* The value of a header line whose name is name (lowercase, with its
 * colon), without the blanks and the line end around it; null if the line
 * is another one. */
static const char *header_value(const char *line, size_t n, const char *name, size_t *len) {
    size_t i;
    size_t end = n;
    for (i = 0; name[i] != '\0'; ++i) {
        if (i >= n || ascii_lower(line[i]) != name[i]) return NULL;
    }
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    while (end > i && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' ' ||
                       line[end - 1] == '\t')) {
        --end;
    }
    *len = end - i;
    return line + i;
}

static void take_content_range(struct http_answer *a, const char *v, size_t len) {
    size_t used = strlen(a->content_range);
    const size_t room = sizeof a->content_range - 1;
    if (len > HTTP_RANGE_VALUE) {
        a->range_too_long = 1;
        len = HTTP_RANGE_VALUE;
    }
    if (a->ranges++ > 0 && used + 2 <= room) {
        memcpy(a->content_range + used, ", ", 2);
        used += 2;
    }
    if (len > room - used) len = room - used;
    memcpy(a->content_range + used, v, len);
    a->content_range[used + len] = '\0';
}

/* Every Content-Encoding value, joined by ", ": anything but identity
 * means the body is not the file's bytes. */
static void take_content_encoding(struct http_answer *a, const char *v, size_t len) {
    size_t used = strlen(a->encoding);
    const size_t room = sizeof a->encoding - 1;
    if (len == 0) return;
    if (used > 0 && used + 2 <= room) {
        memcpy(a->encoding + used, ", ", 2);
        used += 2;
    }
    if (len > room - used) len = room - used;
    memcpy(a->encoding + used, v, len);
    a->encoding[used + len] = '\0';
}

/* Whether the Content-Encoding values name no encoding but identity. */
static int identity_encoding(const char *v) {
    static const char identity[] = "identity";
    while (*v != '\0') {
        size_t i;
        while (*v == ' ' || *v == ',' || *v == '\t') ++v;
        if (*v == '\0') break;
        for (i = 0; identity[i] != '\0'; ++i) {
            if (ascii_lower(v[i]) != identity[i]) return 0;
        }
        v += i;
        if (*v != '\0' && *v != ',' && *v != ' ' && *v != '\t') return 0;
    }
    return 1;
}

/* Content-Length read here rather than asked of the HTTP library, which
 * may take one too large for 64 bits as absent and one with a sign as a
 * number. */
static void take_content_length(struct http_answer *a, const char *v, size_t len) {
    int64_t value = 0;
    int state = len > 0 ? LENGTH_VALID : LENGTH_INVALID;
    size_t i;
    for (i = 0; i < len && state != LENGTH_INVALID; ++i) {
        const int d = v[i] - '0';
        if (d < 0 || d > 9) {
            state = LENGTH_INVALID;
        } else if (state == LENGTH_VALID && value > (INT64_MAX - d) / 10) {
            state = LENGTH_TOO_LARGE;
        } else if (state == LENGTH_VALID) {
            value = value * 10 + d;
        }
    }
    if (a->length_state != LENGTH_NONE && (a->length_state != state || a->content_length != value)) {
        state = LENGTH_INVALID; /* two that differ */
    }
    a->length_state = state;
    a->content_length = value;
    snprintf(a->length_text, sizeof a->length_text, "%.*s%s", len > 24 ? 24 : (int)len, v,
             len > 24 ? "..." : "");
}

/* Whether a new answer may begin: before the first, and after the end of
 * a 1xx or a redirect, whose final answer follows. Anywhere else a line
 * that looks like a status line is a malformed header of the answer. */
static int answer_may_begin(const struct http_answer *a) {
    return a->status == 0 ||
           (a->headers_ended && (a->status < 200 || (a->status >= 300 && a->status < 400)));
}

int http_header_line(struct http_answer *a, const char *line, size_t n) {
    const char *v;
    size_t len;
    if (n >= 5 && memcmp(line, "HTTP/", 5) == 0 && answer_may_begin(a)) {
        size_t i = 5;
        int code = 0;
        while (i < n && line[i] != ' ') ++i;
        while (i < n && line[i] == ' ') ++i;
        while (i < n && line[i] >= '0' && line[i] <= '9' && code < 1000) {
            code = code * 10 + (line[i++] - '0');
        }
        http_answer_clear(a);
        a->status = code;
        return HTTP_MORE;
    }
    if (a->headers_ended) return HTTP_MORE; /* trailers: the answer was judged */
    if (n <= 2 && n > 0 && (line[0] == '\r' || line[0] == '\n')) {
        a->headers_ended = 1;
        if (a->status < 200 || (a->status >= 300 && a->status < 400)) return HTTP_MORE;
        return HTTP_FINAL;
    }
    if ((v = header_value(line, n, "content-range:", &len)) != NULL) {
        take_content_range(a, v, len);
    } else if ((v = header_value(line, n, "content-length:", &len)) != NULL) {
        take_content_length(a, v, len);
    } else if ((v = header_value(line, n, "content-encoding:", &len)) != NULL) {
        take_content_encoding(a, v, len);
    }
    return HTTP_MORE;
}

int http_empty_range(const struct http_answer *a) {
    int64_t total;
    const char *p;
    if (a->ranges != 1 || a->range_too_long) return 0;
    p = after_bytes_unit(a->content_range);
    return p != NULL && *p++ == '*' && *p++ == '/' && http_number(&p, &total) == 0 &&
           *p == '\0' && total == 0;
}

int http_fail(struct http_fault *why, const char *message, const char *detail) {
    if (!why->failed) {
        why->failed = 1;
        snprintf(why->message, sizeof why->message, "%s", message);
        snprintf(why->detail, sizeof why->detail, "%s", detail != NULL ? detail : "");
    }
    return HTTP_FAILED;
}

int http_fail_status(struct http_fault *why, int status) {
    char message[48];
    snprintf(message, sizeof message, "server answered HTTP %d", status);
    return http_fail(why, message, NULL);
}

/* "short body: ..." or "long body: ...", for asked bytes at offset. */
static int fail_body(struct http_fault *why, const char *which, int64_t asked, int64_t offset,
                     const char *how) {
    char detail[160];
    snprintf(detail, sizeof detail, "%s body: %" PRId64 " bytes asked at offset %" PRId64 ", %s",
             which, asked, offset, how);
    return http_fail(why, "read error", detail);
}

int http_fail_short(struct http_fault *why, int64_t asked, int64_t offset, int64_t got) {
    char how[48];
    snprintf(how, sizeof how, "%" PRId64 " received", got);
    return fail_body(why, "short", asked, offset, how);
}

int http_fail_long(struct http_fault *why, const struct http_ask *ask) {
    return fail_body(why, "long", ask->length, ask->offset, "more received");
}

/* A 206 whose Content-Length is not its range's: refused before its body,
 * which is not the range, whatever it holds. */
static int fail_announced(struct http_fault *why, const struct http_ask *ask, int64_t length) {
    char how[48];
    snprintf(how, sizeof how, "%" PRId64 " announced", length);
    return fail_body(why, length < ask->length ? "short" : "long", ask->length, ask->offset, how);
}

static int fail_range(const struct http_answer *a, struct http_fault *why) {
    char message[sizeof why->message];
    snprintf(message, sizeof message, "bad Content-Range: %s%s",
             a->ranges == 0 ? "(none)" : a->content_range, a->range_too_long ? "..." : "");
    return http_fail(why, message, NULL);
}

static int fail_length(const struct http_answer *a, struct http_fault *why) {
    char detail[64];
    snprintf(detail, sizeof detail, "invalid Content-Length: %s", a->length_text);
    return http_fail(why, "read error", detail);
}

/* Whether the one Content-Range of a 206 answers what was asked: for the
 * first request any size, the first min(65536, T) bytes of it; for a later
 * one, the range exactly, of the size the first gave. Two of them, even
 * equal, leave it open which one the server meant. */
static int check_range(const struct http_answer *a, struct http_ask *ask,
                       struct http_fault *why) {
    int64_t first;
    int64_t last;
    int64_t total;
    if (a->ranges != 1 || a->range_too_long ||
        http_content_range(a->content_range, &first, &last, &total) != 0) {
        return fail_range(a, why);
    }
    if (ask->kind == HTTP_FIRST) {
        if (first != 0 || last != (total < FIRST_REQUEST ? total : FIRST_REQUEST) - 1) {
            return fail_range(a, why);
        }
        ask->size = total;
        ask->length = last + 1;
    } else if (first != ask->offset || last != ask->offset + ask->length - 1 ||
               total != ask->size) {
        return fail_range(a, why);
    }
    return 0;
}

int http_judge(const struct http_answer *a, struct http_ask *ask, struct http_fault *why) {
    const int code = a->status;
    if ((code == 200 || code == 206) && !identity_encoding(a->encoding)) {
        char detail[sizeof a->encoding + 32];
        snprintf(detail, sizeof detail, "encoded body: Content-Encoding %s", a->encoding);
        return http_fail(why, "read error", detail);
    }
    if (ask->kind == HTTP_WHOLE) {
        if (code != 200) return http_fail_status(why, code);
        /* A length too large for the HTTP library, which then takes it as
         * absent, would let a body cut short pass for a whole one. */
        if (a->length_state == LENGTH_NONE || a->length_state == LENGTH_VALID) return HTTP_BODY;
        return fail_length(a, why);
    }
    if (code == 200) {
        /* No Range honoured: the whole file, if it fits the first request. */
        if (ask->kind != HTTP_FIRST || a->length_state == LENGTH_TOO_LARGE ||
            (a->length_state == LENGTH_VALID && a->content_length > FIRST_REQUEST)) {
            return http_fail(why, "server ignored the Range request", NULL);
        }
        if (a->length_state == LENGTH_INVALID) return fail_length(a, why);
        return HTTP_BODY;
    }
    if (code == 416 && ask->kind == HTTP_FIRST) {
        /* An empty file has no first byte to send: that is its answer, and
         * its body, if any, is not read. */
        if (!http_empty_range(a)) return http_fail_status(why, code);
        ask->size = 0;
        return HTTP_EMPTY;
    }
    if (code != 206) return http_fail_status(why, code);
    if (check_range(a, ask, why) != 0) return HTTP_FAILED;
    if (a->length_state == LENGTH_INVALID || a->length_state == LENGTH_TOO_LARGE) {
        return fail_length(a, why);
    }
    if (a->length_state == LENGTH_VALID && a->content_length != ask->length) {
        return fail_announced(why, ask, a->content_length);
    }
    return HTTP_BODY;
}
