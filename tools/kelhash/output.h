/* What the command writes: the line, block and JSON forms of the results,
 * and its messages on standard error, each text escaped for the form it
 * goes into. */
#ifndef KELHASH_TOOL_OUTPUT_H
#define KELHASH_TOOL_OUTPUT_H

#include <stdio.h>

#include "plan.h"

/* Text from a server, a file name or an operand, with every control
 * character and every byte that is not UTF-8 written as \xHH. */
void put_text(FILE *out, const char *s);

/* "kelhash: NAME: [WHAT: ]MESSAGE[: detail]" on standard error, after
 * whatever the standard output holds so far, so that both read in order on
 * a terminal. */
void report_detail(const char *name, const char *what, const char *message, const char *detail);

/* The same with the system's reason for errno err (none for 0). */
void report(const char *name, const char *what, const char *message, int err);

/* "HASH  NAME" as md5sum prints it (a name with a backslash, a newline or
 * a carriage return escaped, and the line then starting with a backslash;
 * other control characters and bytes that are not UTF-8 as \xHH). */
void print_single(FILE *out, const char *name, const char *hash);

/* The block and the JSON object list the chosen results that were
 * computed; one that failed was reported and is left out. */
void print_block(FILE *out, const char *name, int algorithms, const struct hashes *h);
void print_json(FILE *out, const char *name, int algorithms, const struct hashes *h);

#endif
