/* The output forms and the messages (see output.h). */
#include "output.h"

#include <inttypes.h>
#include <string.h>

#include "text/utf8_sequence.h"

void report_detail(const char *name, const char *what, const char *message, const char *detail) {
    fflush(stdout);
    fprintf(stderr, "kelhash: %s: ", name);
    if (what != NULL) fprintf(stderr, "%s: ", what);
    fputs(message, stderr);
    if (detail != NULL && detail[0] != '\0') fprintf(stderr, ": %s", detail);
    fputc('\n', stderr);
}

void report(const char *name, const char *what, const char *message, int err) {
    report_detail(name, what, message, err != 0 ? strerror(err) : NULL);
}

static int needs_escape(const char *s) {
    return strpbrk(s, "\\\n\r") != NULL;
}

/* A file name as md5sum writes it: backslash, newline and carriage return
 * escaped. */
static void put_escaped_name(FILE *out, const char *s) {
    for (; *s != '\0'; ++s) {
        switch (*s) {
        case '\\': fputs("\\\\", out); break;
        case '\n': fputs("\\n", out); break;
        case '\r': fputs("\\r", out); break;
        default: fputc(*s, out); break;
        }
    }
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
        } else if (c < 0x20 || c == 0x7F) {
            fprintf(out, "\\u%04x", (unsigned)c);
        } else if (c < 0x80) {
            fputc(c, out);
        } else if (utf8_sequence(p, &cp, &len)) {
            fwrite(p, 1, len, out);
        } else {
            fputs("\\ufffd", out);
        }
        p += len;
    }
    fputc('"', out);
}

void print_single(FILE *out, const char *name, const char *hash) {
    if (needs_escape(name)) {
        fprintf(out, "\\%s  ", hash);
        put_escaped_name(out, name);
    } else {
        fprintf(out, "%s  %s", hash, name);
    }
    fputc('\n', out);
}

void print_block(FILE *out, const char *name, int algorithms, const struct hashes *h) {
    int i;
    put_escaped_name(out, name);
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
