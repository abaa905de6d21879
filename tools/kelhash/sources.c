/* Making the list of sources (see sources.h). */
#if !defined(_WIN32)
#  define _POSIX_C_SOURCE 200809L
#endif

#include "sources.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#if defined(_WIN32)
#  include <fcntl.h>
#  include <io.h>
#endif

#include "url.h"

void sources_init(struct sources *s) {
    s->item = NULL;
    s->count = 0;
    s->cap = 0;
}

/* Failure strings are not freed: the ones this file stores are string literals. The list is left
   empty and ready for reuse. */
void sources_free(struct sources *s) {
    size_t i;
    for (i = 0; i < s->count; ++i) free(s->item[i].name);
    free(s->item);
    sources_init(s);
}

/* Takes name (allocated) into the list; frees it when there is no room. */
static int push(struct sources *s, char *name, const char *failure, int err) {
    /* A null name is a failed copy and counts as no memory. Capacity doubles from 64. */
    if (name == NULL) return -1;
    if (s->count == s->cap) {
        const size_t cap = s->cap != 0 ? 2 * s->cap : 64;
        struct source *item = (struct source *)realloc(s->item, cap * sizeof *item);
        if (item == NULL) {
            /* The name is freed here, so its ownership passes to push on every call, success or
               not. */
            free(name);
            return -1;
        }
        s->item = item;
        s->cap = cap;
    }
    s->item[s->count].name = name;
    s->item[s->count].failure = failure;
    s->item[s->count].err = err;
    ++s->count;
    return 0;
}

static int is_separator(char c) {
#if defined(_WIN32)
    if (c == '\\') return 1;
#endif
    return c == '/';
}

/* "DIR/NAME", without a second separator when DIR ends in one. */
static char *joined(const char *dir, const char *name) {
    const size_t d = strlen(dir);
    /* "a/" and "b" give "a/b", as do "a" and "b"; an empty dir gives "/b". */
    const int sep = d > 0 && is_separator(dir[d - 1]) ? 0 : 1;
    const size_t n = strlen(name);
    char *out = (char *)malloc(d + (size_t)sep + n + 1);
    if (out == NULL) return NULL;
    memcpy(out, dir, d);
    if (sep) out[d] = '/';
    memcpy(out + d + (size_t)sep, name, n + 1);
    return out;
}

static int by_bytes(const void *a, const void *b) {
    /* Plain strcmp gives byte order, the same under any locale. */
    return strcmp(*(char *const *)a, *(char *const *)b);
}

/* What an entry of a directory is to the walk. */
enum { ENTRY_FILE, ENTRY_DIRECTORY, ENTRY_SKIPPED };

static int entry_kind(const char *path) {
    struct stat st;
#if defined(_WIN32)
    if (stat(path, &st) != 0) return ENTRY_SKIPPED;
#else
    if (lstat(path, &st) != 0) return ENTRY_SKIPPED; /* gone since it was listed */
    /* A link to a file is the file; a link to a directory is not followed
     * (it may lead back up the tree), and a dangling one names nothing. */
    if (S_ISLNK(st.st_mode)) {
        return stat(path, &st) == 0 && S_ISREG(st.st_mode) ? ENTRY_FILE : ENTRY_SKIPPED;
    }
#endif
    if (S_ISDIR(st.st_mode)) return ENTRY_DIRECTORY;
    return S_ISREG(st.st_mode) ? ENTRY_FILE : ENTRY_SKIPPED;
}

/* The names in dir but "." and "..", sorted; -1 with errno when it cannot
 * be read, -2 without memory. */
static int read_names(const char *dir, char ***names, size_t *count) {
    size_t cap = 0;
    DIR *d;
    struct dirent *e;
    int err;
    *names = NULL;
    *count = 0;
    /* readdir returns null both at the end and on an error; only errno, reset before each call,
       tells them apart. */
    errno = 0;
    d = opendir(dir);
    if (d == NULL) return -1;
    for (;;) {
        errno = 0;
        e = readdir(d);
        if (e == NULL) break;
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        if (*count == cap) {
            char **more;
            cap = cap != 0 ? 2 * cap : 32;
            more = (char **)realloc(*names, cap * sizeof *more);
            /* Breaking here leaves e non-null, so err becomes ENOMEM; the names copied so far
               remain for the caller to free. */
            if (more == NULL) break;
            *names = more;
        }
        if (((*names)[*count] = copy_of(e->d_name, strlen(e->d_name))) == NULL) break;
        ++*count;
    }
    err = e == NULL ? errno : ENOMEM;
    closedir(d);
    /* Only a complete listing is sorted. */
    if (err == 0 && *count > 1) qsort(*names, *count, sizeof **names, by_bytes);
    errno = err;
    return err == 0 ? 0 : err == ENOMEM ? -2 : -1;
}

static int walk(struct sources *s, const char *dir) {
    char **names;
    size_t count;
    size_t i;
    int result = read_names(dir, &names, &count);
    /* An unreadable directory becomes a failure entry in its place; the walk then goes on unless
       push ran out of memory. */
    if (result == -1) {
        result = push(s, copy_of(dir, strlen(dir)), "cannot read directory", errno);
    }
    for (i = 0; result == 0 && i < count; ++i) {
        char *path = joined(dir, names[i]);
        const int kind = path != NULL ? entry_kind(path) : ENTRY_SKIPPED;
        if (path == NULL) {
            result = -1;
        } else if (kind == ENTRY_DIRECTORY) {
            /* The path was only needed to open the subdirectory; the names pushed from it are new
               allocations. */
            result = walk(s, path);
            free(path);
        } else if (kind == ENTRY_FILE) {
            result = push(s, path, NULL, 0);
        } else {
            free(path);
        }
    }
    for (i = 0; i < count; ++i) free(names[i]);
    free(names);
    /* Both -1 and -2 come back as -1: either way, nothing more can be added. */
    return result == 0 ? 0 : -1;
}

int sources_add(struct sources *s, const char *operand, int recursive) {
    struct stat st;
    /* "-" and URLs are never walked, even when a directory of that name exists; anything that is
       not a directory, or cannot be stat'ed, is pushed as given. */
    if (recursive && !is_url(operand) && strcmp(operand, "-") != 0 &&
        stat(operand, &st) == 0 && S_ISDIR(st.st_mode)) {
        return walk(s, operand);
    }
    return push(s, copy_of(operand, strlen(operand)), NULL, 0);
}

int sources_add_list(struct sources *s, const char *path, int nul, int recursive) {
    const int from_stdin = strcmp(path, "-") == 0;
    const int end = nul ? '\0' : '\n';
    char *name = NULL;
    size_t len = 0;
    size_t cap = 0;
    int result = 0;
    int read_err = 0;
    int c;
    FILE *f;
    errno = 0;
    f = from_stdin ? stdin : fopen(path, "rb");
    /* An unopenable list becomes a failure entry; the result is push's, 0 unless memory ran out. */
    if (f == NULL) return push(s, copy_of(path, strlen(path)), "cannot open file list", errno);
#if defined(_WIN32)
    /* Binary mode keeps CR bytes and NUL separators from being translated. */
    if (from_stdin) _setmode(_fileno(stdin), _O_BINARY);
#endif
    while (result == 0) {
        errno = 0;
        c = getc(f);
        /* errno is taken at once, before later calls can change it. */
        if (c == EOF && ferror(f)) read_err = errno;
        /* A last name without a final separator is still added; empty lines are skipped because
           len is 0. */
        if (c == EOF || c == end) {
            if (len > 0) {
                name[len] = '\0';
                result = sources_add(s, name, recursive);
                len = 0;
            }
            if (c == EOF) break;
            continue;
        }
        if (len + 1 >= cap) {
            char *more;
            cap = cap != 0 ? 2 * cap : 256;
            more = (char *)realloc(name, cap);
            if (more == NULL) {
                result = -1;
                break;
            }
            name = more;
        }
        name[len++] = (char)c;
    }
    /* A read error is recorded after the names read before it, so messages come in order. */
    if (result == 0 && ferror(f)) {
        result = push(s, copy_of(path, strlen(path)), "cannot read file list", read_err);
    }
    free(name);
    if (from_stdin) {
        /* Clears the end-of-file and error flags so they do not stay set for later reads of
           standard input. */
        clearerr(stdin);
    } else {
        fclose(f);
    }
    return result;
}
