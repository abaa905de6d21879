/* URL operands (see url.h). */
#include "url.h"

#include <stdlib.h>
#include <string.h>

int is_url(const char *arg) {
    static const char *const schemes[2] = {"http://", "https://"};
    int i;
    for (i = 0; i < 2; ++i) {
        const char *s = schemes[i];
        const char *a = arg;
        while (*s != '\0' && (*a == *s || (*a >= 'A' && *a <= 'Z' && *a - 'A' + 'a' == *s))) {
            ++a;
            ++s;
        }
        if (*s == '\0') return 1;
    }
    return 0;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char *url_name(const char *url) {
    const char *p = strstr(url, "://");
    const char *end;
    const char *seg;
    char *out;
    char *o;
    p = p != NULL ? p + 3 : url;
    end = p + strcspn(p, "?#");
    seg = p + strcspn(p, "/?#"); /* past the host: the path, if any */
    if (seg < end) {
        const char *q;
        for (q = seg; q < end; ++q) {
            if (*q == '/') seg = q + 1;
        }
    } else {
        seg = end;
    }
    out = (char *)malloc((size_t)(end - seg) + 1);
    if (out == NULL) return NULL;
    o = out;
    while (seg < end) {
        const int hi = seg[0] == '%' && end - seg >= 3 ? hex_digit(seg[1]) : -1;
        const int lo = hi >= 0 ? hex_digit(seg[2]) : -1;
        if (lo >= 0 && (hi | lo) != 0) {
            *o++ = (char)(hi * 16 + lo);
            seg += 3;
        } else {
            *o++ = *seg++;
        }
    }
    *o = '\0';
    return out;
}
