/* The output forms and the messages (see output.h). */
#include "output.h"

#include <inttypes.h>
#include <string.h>

#include "progress.h"
#include "text/utf8_sequence.h"

/* Whether a code point is a control character: C0, DEL or C1. */
static int is_control(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

/* Writes text that came from a server, a file name or an operand, so that
 * nothing of it acts on a terminal: every control character and every byte
 * that is not UTF-8 as \xHH. In md5sum's form (md5sum set), a backslash, a
 * newline and a carriage return are \\, \n and \r instead, as md5sum
 * writes them. Returns whether anything was escaped; with out null, only
 * tells. */
static int put_escaped(FILE *out, const char *s, int md5sum) {
    const unsigned char *p = (const unsigned char *)s;
    int escaped = 0;
    while (*p != '\0') {
        uint32_t cp;
        size_t len = 1;
        const int valid = utf8_sequence(p, &cp, &len);
        const char *named = !md5sum ? NULL
                            : *p == '\\' ? "\\\\"
                            : *p == '\n'  ? "\\n"
                            : *p == '\r'  ? "\\r"
                                          : NULL;
        if (named != NULL) {
            if (out != NULL) fputs(named, out);
            escaped = 1;
        } else if (!valid || is_control(cp)) {
            size_t i;
            for (i = 0; out != NULL && i < len; ++i) fprintf(out, "\\x%02x", p[i]);
            escaped = 1;
        } else if (out != NULL) {
            fwrite(p, 1, len, out);
        }
        p += len;
    }
    return escaped;
}

void put_text(FILE *out, const char *s) {
    put_escaped(out, s, 0);
}

void report_detail(const char *name, const char *what, const char *message, const char *detail) {
    fflush(stdout);
    progress_hide();
    fputs("kelhash: ", stderr);
    put_text(stderr, name);
    fputs(": ", stderr);
    if (what != NULL) fprintf(stderr, "%s: ", what);
    put_text(stderr, message);
    if (detail != NULL && detail[0] != '\0') {
        fputs(": ", stderr);
        put_text(stderr, detail);
    }
    fputc('\n', stderr);
}

void report(const char *name, const char *what, const char *message, int err) {
    report_detail(name, what, message, err != 0 ? strerror(err) : NULL);
}

static void put_json_string(FILE *out, const char *s) {
    const unsigned char *p = (const unsigned char *)s;
    fputc('"', out);
    while (*p != '\0') {
        const unsigned char c = *p;
        size_t len = 1;
        uint32_t cp;
        if (c == '"' || c == '\\') {
            fputc('\\', out);
            fputc(c, out);
        } else if (!utf8_sequence(p, &cp, &len)) {
            fputs("\\ufffd", out);
        } else if (is_control(cp)) {
            fprintf(out, "\\u%04x", (unsigned)cp);
        } else {
            fwrite(p, 1, len, out);
        }
        p += len;
    }
    fputc('"', out);
}

void print_single(FILE *out, const char *name, const char *hash) {
    if (put_escaped(NULL, name, 1)) fputc('\\', out);
    fprintf(out, "%s  ", hash);
    put_escaped(out, name, 1);
    fputc('\n', out);
}

void print_block(FILE *out, const char *name, int algorithms, const struct hashes *h) {
    int i;
    put_escaped(out, name, 1);
    fprintf(out, "\n  size: %" PRId64 "\n", h->size);
    for (i = 0; i < ALG_COUNT; ++i) {
        if (algorithms & h->done & alg_bits[i]) {
            fprintf(out, "  %s: %s\n", alg_names[i], h->value[i]);
        }
    }
}

void print_json(FILE *out, const char *name, int algorithms, const struct hashes *h) {
    int i;
    fputs("{\"file\": ", out);
    put_json_string(out, name);
    fprintf(out, ", \"size\": %" PRId64, h->size);
    for (i = 0; i < ALG_COUNT; ++i) {
        if (algorithms & h->done & alg_bits[i]) {
            fprintf(out, ", \"%s\": ", alg_names[i]);
            put_json_string(out, h->value[i]);
        }
    }
    fputs("}\n", out);
}
