/* The plan of a fingerprint request: which byte ranges of a source of a
 * given size the two fingerprints hash, merged into the ranges a file or a
 * URL is asked for; the bytes fetched for them (a struct the caller owns);
 * and the results computed from those bytes. Files and URLs share it, so
 * both read the same ranges and hash them the same way. */
#ifndef KELHASH_TOOL_PLAN_H
#define KELHASH_TOOL_PLAN_H

#include <stddef.h>
#include <stdint.h>

#include "md5/md5.h"

enum {
    ALG_OPENSUBTITLES = 1,
    ALG_SHOOTER = 2,
    ALG_MD5 = 4
};
#define ALG_FINGERPRINTS (ALG_OPENSUBTITLES | ALG_SHOOTER)
#define ALG_COUNT 3
#define HASH_CAP 256

/* The algorithms in the order in which every output form lists them. */
extern const int alg_bits[ALG_COUNT];
extern const char *const alg_names[ALG_COUNT];
const char *alg_name(int alg);

/* The sizes of the library's ranges, and of a URL's first request. */
#define OPENSUBTITLES_RANGE 65536
#define SHOOTER_BLOCK 4096
#define SHOOTER_THRESHOLD 8192
#define FIRST_REQUEST 65536

/* What one source gave: its size, and for each algorithm either its result
 * (the bit is in done) or nothing, the failure having been reported. */
struct hashes {
    int64_t size;
    int done;
    char value[ALG_COUNT][HASH_CAP];
};

char *value_of(struct hashes *h, int alg);

/* The MD5 result of the bytes the engine was fed (32 uppercase hex
 * digits). */
void md5_from(kel_md5_ctx *ctx, struct hashes *h);

/* A range of the source and the results that need its bytes. */
struct range {
    int64_t offset;
    size_t len;
    int algs;
};

/* The OpenSubtitles head and tail, and four Shooter blocks. */
#define PLAN_NEEDS 6

struct plan {
    int64_t size;
    int needs;                       /* the ranges as the fingerprints take them */
    struct range need[PLAN_NEEDS];
    int slot[PLAN_NEEDS];            /* 0 head, 1 tail, 2 + k Shooter block k */
    int count;                       /* merged, in offset order */
    struct range range[PLAN_NEEDS];
};

/* The ranges the chosen fingerprints of size bytes need, merged. */
void plan_make(int64_t size, int algorithms, struct plan *p);

/* The plan's merged ranges less the first have bytes, which a URL's first
 * request brought: what its second round asks for. */
void plan_rest(const struct plan *p, int64_t have, struct plan *rest);

/* Every byte a call reads fits here: the merged ranges of a plan, or a
 * URL's first request and the rest of its plan, never more than the two
 * OpenSubtitles ranges and the four Shooter blocks. */
#define FETCHED_CAP (2 * OPENSUBTITLES_RANGE + 4 * SHOOTER_BLOCK)
#define FETCHED_PIECES (PLAN_NEEDS + 1)

/* The bytes fetched for a plan, as pieces of the source, and the buffers
 * the fingerprints are then filled from them. Nothing grows with the
 * source. */
struct fetched {
    int count;
    int64_t offset[FETCHED_PIECES];
    size_t len[FETCHED_PIECES];
    size_t pos[FETCHED_PIECES];
    size_t used;
    unsigned char bytes[FETCHED_CAP];
    unsigned char head[OPENSUBTITLES_RANGE];
    unsigned char tail[OPENSUBTITLES_RANGE];
    unsigned char block[4][SHOOTER_BLOCK];
};

void fetched_clear(struct fetched *f);

/* Room for len bytes of the source at offset, the next piece (its number
 * in *piece); null when it does not fit. */
unsigned char *fetched_room(struct fetched *f, int64_t offset, size_t len, int *piece);

/* A piece of which only the first len bytes arrived (0: none did). */
void fetched_cut(struct fetched *f, int piece, size_t len);

/* The chosen fingerprints from the fetched bytes of the plan. A result
 * whose bytes are missing, or that the library refuses (the Shooter name of
 * a small file that is not UTF-8), is reported under path and left out. */
void fingerprints_from(const struct plan *p, struct fetched *f, int algorithms,
                       const char *path, const char *name, struct hashes *h);

#endif
