/* Plan, merge, fill and results of the fingerprints (see plan.h). */
#include "plan.h"

#include <string.h>

#include "kelhash.h"
#include "output.h"

/* alg_bits and alg_names pair by index, and that index is also the one alg_index gives, so
   value[i] of struct hashes holds the result of alg_bits[i]. */
const int alg_bits[ALG_COUNT] = {ALG_OPENSUBTITLES, ALG_SHOOTER, ALG_MD5};
const char *const alg_names[ALG_COUNT] = {"opensubtitles", "shooter", "md5"};

/* Takes one algorithm bit; any value other than the first two, a combined mask included, maps to
   index 2. */
static int alg_index(int alg) {
    return alg == ALG_OPENSUBTITLES ? 0 : alg == ALG_SHOOTER ? 1 : 2;
}

const char *alg_name(int alg) {
    return alg_names[alg_index(alg)];
}

char *value_of(struct hashes *h, int alg) {
    return h->value[alg_index(alg)];
}

/* The 16-byte digest becomes 32 uppercase hex digits, high nibble first: a byte 0x3A is written
   "3A". The done bit is set only after the string is complete and terminated. */
void md5_from(kel_md5_ctx *ctx, struct hashes *h) {
    static const char digits[] = "0123456789ABCDEF";
    char *out = value_of(h, ALG_MD5);
    uint8_t digest[16];
    int i;
    kel_md5_final(ctx, digest);
    for (i = 0; i < 16; ++i) {
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 0x0F];
    }
    out[32] = '\0';
    h->done |= ALG_MD5;
}

/* Entries keep the order the fingerprints take them; plan_make adds at most two OpenSubtitles
   ranges and four Shooter blocks, which is PLAN_NEEDS. The slot records which buffer
   fingerprints_from fills from that range. */
static void need(struct plan *p, int64_t offset, size_t len, int alg, int slot) {
    p->need[p->needs].offset = offset;
    p->need[p->needs].len = len;
    p->need[p->needs].algs = alg;
    p->slot[p->needs] = slot;
    ++p->needs;
}

/* Sorted by offset, and those that overlap or touch joined into one. */
static void merge(struct plan *p) {
    /* Insertion sort: each need is copied into range and shifted past the entries with a larger
       offset, so equal offsets keep their need order. */
    int i;
    p->count = 0;
    for (i = 0; i < p->needs; ++i) {
        const struct range *r = &p->need[i];
        int j = p->count++;
        for (; j > 0 && p->range[j - 1].offset > r->offset; --j) p->range[j] = p->range[j - 1];
        p->range[j] = *r;
    }
    if (p->count > 0) {
        int n = 0;
        /* A range is joined when it starts at or before the end of the last kept one, so touching
           ranges merge too. Example, size 100000 with both fingerprints: head [0, 65536), tail
           [34464, 100000) and Shooter blocks at 4096, 33333, 66666 and 91808 all end up in one
           range [0, 100000) with both bits. */
        for (i = 1; i < p->count; ++i) {
            struct range *last = &p->range[n];
            const struct range *r = &p->range[i];
            const int64_t last_end = last->offset + (int64_t)last->len;
            if (r->offset <= last_end) {
                const int64_t end = r->offset + (int64_t)r->len;
                /* Only ever lengthens the kept range, since r may lie wholly inside it. */
                if (end > last_end) last->len = (size_t)(end - last->offset);
                last->algs |= r->algs;
            } else {
                p->range[++n] = *r;
            }
        }
        /* n is the index of the last kept range, so the count is one more. */
        p->count = n + 1;
    }
}

void plan_make(int64_t size, int algorithms, struct plan *p) {
    const int64_t m = size < OPENSUBTITLES_RANGE ? size : OPENSUBTITLES_RANGE;
    p->size = size;
    p->needs = 0;
    /* A source of size 0 gets no OpenSubtitles range. */
    if ((algorithms & ALG_OPENSUBTITLES) && m > 0) {
        need(p, 0, (size_t)m, ALG_OPENSUBTITLES, 0);
        /* Up to 64 KiB the two ranges are the whole file, read once. */
        if (size > m) need(p, size - m, (size_t)m, ALG_OPENSUBTITLES, 1);
    }
    if ((algorithms & ALG_SHOOTER) && size > SHOOTER_THRESHOLD) {
        /* For size 9000 the offsets are 4096, 6000, 3000 and 808; block 1 (6000) has only 3000
           bytes left and is skipped, while the others are read. */
        const int64_t offset[4] = {SHOOTER_BLOCK, (size / 3) * 2, size / 3,
                                   size - 2 * SHOOTER_BLOCK};
        int k;
        for (k = 0; k < 4; ++k) {
            /* A block with fewer than 4096 bytes before the end counts as
             * zeros; it is passed empty and not read. */
            if (size - offset[k] < SHOOTER_BLOCK) continue;
            /* The slot stays 2 + k even when an earlier block was skipped, so each block keeps its
               position in the Shooter call. */
            need(p, offset[k], SHOOTER_BLOCK, ALG_SHOOTER, 2 + k);
        }
    }
    merge(p);
}

/* The copy keeps needs and slots unchanged; only the merged ranges are clipped to start at have,
   and those lying wholly below it are dropped. Example: have 65536 turns [0, 100000) into [65536,
   100000). */
void plan_rest(const struct plan *p, int64_t have, struct plan *rest) {
    int i;
    *rest = *p;
    rest->count = 0;
    for (i = 0; i < p->count; ++i) {
        const struct range *r = &p->range[i];
        const int64_t end = r->offset + (int64_t)r->len;
        const int64_t start = r->offset > have ? r->offset : have;
        if (start >= end) continue;
        rest->range[rest->count].offset = start;
        rest->range[rest->count].len = (size_t)(end - start);
        rest->range[rest->count].algs = r->algs;
        ++rest->count;
    }
}

/* The byte buffers are not cleared; count and used alone mark what is valid. */
void fetched_clear(struct fetched *f) {
    f->count = 0;
    f->used = 0;
}

unsigned char *fetched_room(struct fetched *f, int64_t offset, size_t len, int *piece) {
    unsigned char *room;
    /* On refusal nothing changes and *piece is not written. */
    if (f->count == FETCHED_PIECES || len > sizeof f->bytes - f->used) return NULL;
    room = f->bytes + f->used;
    f->offset[f->count] = offset;
    f->len[f->count] = len;
    f->pos[f->count] = f->used;
    f->used += len;
    *piece = f->count++;
    return room;
}

void fetched_cut(struct fetched *f, int piece, size_t len) {
    /* Only shrinks a piece; a larger len is ignored. The cut bytes then count as missing for fill. */
    if (len < f->len[piece]) f->len[piece] = len;
}

/* Copies [offset, offset + len) of the source from the pieces; -1 when a
 * byte of it did not arrive. */
static int fill(const struct fetched *f, int64_t offset, unsigned char *dst, size_t len) {
    while (len > 0) {
        const unsigned char *src = NULL;
        int64_t avail = 0;
        size_t take;
        int i;
        /* The first piece that covers offset is used, and bytes are copied up to its end before
           the next piece is searched, so a range may span several pieces. */
        for (i = 0; src == NULL && i < f->count; ++i) {
            if (offset >= f->offset[i] && offset < f->offset[i] + (int64_t)f->len[i]) {
                src = f->bytes + f->pos[i] + (offset - f->offset[i]);
                avail = f->offset[i] + (int64_t)f->len[i] - offset;
            }
        }
        if (src == NULL) return -1;
        take = avail < (int64_t)len ? (size_t)avail : len;
        memcpy(dst, src, take);
        dst += take;
        offset += (int64_t)take;
        len -= take;
    }
    return 0;
}

/* Takes the status of a chunk function: a failure there (the library's
 * message) costs that one result, and the others stand. */
static void library_result(int32_t status, int alg, const char *path, struct hashes *h) {
    /* Only a successful call sets the done bit; errno 0 leaves the library's message without a
       system reason. */
    if (status == KELHASH_OK) {
        h->done |= alg;
    } else {
        report(path, alg_name(alg), kelhash_last_error(), 0);
    }
}

void fingerprints_from(const struct plan *p, struct fetched *f, int algorithms,
                       const char *path, const char *name, struct hashes *h) {
    /* With a source of at most 64 KiB no slot 1 is needed, so the tail pointer stays on the head
       buffer, which already holds the whole file. */
    const unsigned char *tail = f->head;
    const unsigned char *block[4] = {NULL, NULL, NULL, NULL};
    uint64_t block_len[4] = {0, 0, 0, 0};
    uint64_t head_len = 0;
    int i;
    for (i = 0; i < p->needs; ++i) {
        const struct range *r = &p->need[i];
        const int slot = p->slot[i];
        unsigned char *dst = slot == 0 ? f->head : slot == 1 ? f->tail : f->block[slot - 2];
        /* Needs are never merged, so r->algs holds the single algorithm of that range. */
        if (!(algorithms & r->algs)) continue;
        if (fill(f, r->offset, dst, r->len) != 0) {
            /* Not reached: every range of the plan was asked for. */
            report(path, alg_name(r->algs), "read error", 0);
            /* Dropping the bit keeps the fingerprint from being computed on a buffer that was not
               filled. */
            algorithms &= ~r->algs;
            continue;
        }
        if (slot == 0) {
            head_len = r->len;
        } else if (slot == 1) {
            tail = f->tail;
        } else {
            block[slot - 2] = dst;
            block_len[slot - 2] = r->len;
        }
    }
    if (algorithms & ALG_OPENSUBTITLES) {
        /* Head and tail always have the same length m, so head_len serves for both. */
        library_result(kelhash_opensubtitles_chunks(f->head, head_len, tail, head_len, p->size,
                                                     value_of(h, ALG_OPENSUBTITLES), HASH_CAP),
                       ALG_OPENSUBTITLES, path, h);
    }
    if (algorithms & ALG_SHOOTER) {
        /* A block that was skipped is passed as NULL with length 0. */
        library_result(kelhash_shooter_chunks(block[0], block_len[0], block[1], block_len[1],
                                              block[2], block_len[2], block[3], block_len[3],
                                              p->size, name, value_of(h, ALG_SHOOTER), HASH_CAP),
                       ALG_SHOOTER, path, h);
    }
}
