/* Files, pipes and standard input: each opened once and read by the
 * command itself, MD5 streaming over the bytes and the fingerprints' ranges
 * read by the plan, so that every result and the size printed with them
 * describe the same bytes. */
#ifndef KELHASH_TOOL_INPUT_H
#define KELHASH_TOOL_INPUT_H

#include "plan.h"

/* Hashes the file at path ("-": standard input). Returns 0 when it was read
 * (a result may still have failed: see h->done), else -1 after reporting
 * why. */
int hash_file(const char *path, int algorithms, const char *name, struct hashes *h,
              struct fetched *f);

/* Asks the system to start reading, in the background, the bytes the
 * chosen algorithms will read of the regular file at path (for MD5, its
 * first MD5_HINT bytes; the system's read-ahead follows on from there), so
 * that they are there when the file's turn comes. Nothing is reported: the
 * file's own turn says what is wrong with it. Where the system takes no
 * such advice (Windows, macOS), nothing is done. */
#define MD5_HINT (4 << 20)
void hint_file(const char *path, int algorithms);

#endif
