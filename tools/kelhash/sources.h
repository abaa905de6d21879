/* The sources of a run, in the order they are hashed and printed: the
 * operands, the files under a directory operand walked with -r, and the
 * names of a --files-from list. A directory or list that cannot be read
 * stands in the list where its names would have been, as a failure
 * reported in its turn, so that every message comes in order. */
#ifndef KELHASH_TOOL_SOURCES_H
#define KELHASH_TOOL_SOURCES_H

#include <stddef.h>

struct source {
    char *name;          /* the operand as given, or a path made from it */
    const char *failure; /* null, or what failed in making the list here */
    int err;             /* the system's reason for the failure (0: none) */
};

struct sources {
    struct source *item;
    size_t count;
    size_t cap;
};

void sources_init(struct sources *s);
void sources_free(struct sources *s);

/* Adds an operand. With recursive set, a directory (a symbolic link to one
 * included, since it was named) is walked: its regular files, and those
 * that symbolic links name, in byte order of their names, each directory's
 * files where its name sorts; symbolic links to directories are not
 * followed, and dangling links, FIFOs, sockets and devices inside are
 * left out (reading a FIFO could wait for ever). Returns -1 without memory. */
int sources_add(struct sources *s, const char *operand, int recursive);

/* Adds the names of a list, one a line or (nul set) NUL-terminated, read
 * from the file at path ("-": standard input); each is an operand. Empty
 * names are skipped. Returns -1 without memory. */
int sources_add_list(struct sources *s, const char *path, int nul, int recursive);

#endif
