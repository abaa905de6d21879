/* URL operands (see url.h). */
#include "url.h"

#include <stdio.h>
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

/* Percent-decodes [p, end) into out (room for end - p + 1 bytes). "%00"
 * stays as written, since the result is a C string. */
static void percent_decode(const char *p, const char *end, char *out) {
    while (p < end) {
        /* A '%' needs two more characters; "%41" becomes 'A', while "%zz" or a "%4" at the end is
           copied as written. */
        const int hi = p[0] == '%' && end - p >= 3 ? hex_digit(p[1]) : -1;
        const int lo = hi >= 0 ? hex_digit(p[2]) : -1;
        if (lo >= 0 && (hi | lo) != 0) {
            *out++ = (char)(hi * 16 + lo);
            p += 3;
        } else {
            *out++ = *p++;
        }
    }
    *out = '\0';
}

/* The authority of a URL: [*start, *end), after "//" and before the path,
 * query or fragment. */
static void authority(const char *url, const char **start, const char **end) {
    /* Without "://" the authority starts at the beginning of the string. */
    const char *p = strstr(url, "://");
    p = p != NULL ? p + 3 : url;
    *start = p;
    *end = p + strcspn(p, "/?#");
}

/* The "user:password@" part of the authority, if any: its '@' in *at, the
 * first ':' before it in *colon (null without a password). */
static int userinfo(const char *url, const char **start, const char **colon, const char **at) {
    const char *end;
    const char *p;
    authority(url, start, &end);
    *at = NULL;
    for (p = *start; p < end; ++p) {
        /* The last '@' counts, so a raw '@' in the password stays part of it. */
        if (*p == '@') *at = p;
    }
    if (*at == NULL) return 0;
    *colon = memchr(*start, ':', (size_t)(*at - *start));
    return 1;
}

char *copy_of(const char *p, size_t len) {
    char *out = (char *)malloc(len + 1);
    if (out != NULL) {
        memcpy(out, p, len);
        out[len] = '\0';
    }
    return out;
}

char *url_shown(const char *url) {
    static const char stars[] = "***";
    const char *start;
    const char *colon;
    const char *at;
    char *out;
    size_t head;
    if (!userinfo(url, &start, &colon, &at) || colon == NULL) return copy_of(url, strlen(url));
    head = (size_t)(colon + 1 - url);
    out = (char *)malloc(head + sizeof stars - 1 + strlen(at) + 1);
    if (out == NULL) return NULL;
    memcpy(out, url, head);
    memcpy(out + head, stars, sizeof stars - 1);
    strcpy(out + head + sizeof stars - 1, at);
    return out;
}

int url_credentials(const char *url, char **bare, char **user, char **password) {
    const char *start;
    const char *colon;
    const char *at;
    *user = NULL;
    *password = NULL;
    /* Without userinfo, user and password stay null. */
    if (!userinfo(url, &start, &colon, &at)) {
        *bare = copy_of(url, strlen(url));
        return *bare != NULL ? 0 : -1;
    }
    {
        const char *user_end = colon != NULL ? colon : at;
        const size_t head = (size_t)(start - url);
        *bare = (char *)malloc(head + strlen(at + 1) + 1);
        *user = (char *)malloc((size_t)(user_end - start) + 1);
        *password = (char *)malloc(colon != NULL ? (size_t)(at - colon) : 1);
        if (*bare == NULL || *user == NULL || *password == NULL) {
            free(*bare);
            free(*user);
            free(*password);
            return -1;
        }
        memcpy(*bare, url, head);
        strcpy(*bare + head, at + 1);
        percent_decode(start, user_end, *user);
        /* Without a colon the range [at, at) decodes to "". */
        percent_decode(colon != NULL ? colon + 1 : at, at, *password);
    }
    return 0;
}

static char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

/* Scheme, host and port of a URL, lowercase, the port always written
 * ("http://host:80"), into out; the credentials are not part of it. */
static void origin(const char *url, char *out, size_t cap) {
    const char *start;
    const char *end;
    const char *host;
    const char *host_end;
    const char *port = NULL;
    const char *p;
    authority(url, &start, &end);
    host = start;
    for (p = start; p < end; ++p) {
        if (*p == '@') host = p + 1;
    }
    for (p = host; p < end; ++p) {
        /* A ']' drops any colon seen so far, so "[::1]" has no port and "[::1]:8080" has 8080. */
        if (*p == ']') port = NULL; /* an IPv6 address's colons are not the port's */
        if (*p == ':') port = p;
    }
    host_end = port != NULL ? port : end;
    /* A ':' with nothing after it gets the scheme's default port. */
    if (port != NULL && port + 1 < end) {
        snprintf(out, cap, "%.*s%.*s:%.*s", (int)(start - url), url, (int)(host_end - host), host,
                 (int)(end - port - 1), port + 1);
    } else {
        const int https = start - url == 8 && ascii_lower(url[4]) == 's';
        snprintf(out, cap, "%.*s%.*s:%s", (int)(start - url), url, (int)(host_end - host), host,
                 https ? "443" : "80");
    }
    for (; *out != '\0'; ++out) *out = ascii_lower(*out);
}

int url_same_origin(const char *a, const char *b) {
    char oa[512];
    char ob[512];
    origin(a, oa, sizeof oa);
    origin(b, ob, sizeof ob);
    return strcmp(oa, ob) == 0;
}

char *url_name(const char *url) {
    const char *p = strstr(url, "://");
    const char *end;
    const char *seg;
    char *out;
    p = p != NULL ? p + 3 : url;
    end = p + strcspn(p, "?#");
    /* The path, if any, starts at the first '/' after the host; a query or fragment without a path
       leaves no name. */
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
    if (out != NULL) percent_decode(seg, end, out);
    return out;
}
