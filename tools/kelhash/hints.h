/* Read-ahead of the files of a batch: the system is asked to read the
 * ranges of the next files (hint_file) from a thread of their own, ahead
 * of the one that hashes, so that the time the system takes to take the
 * advice (it queues each read before it returns) is not the hashing
 * thread's. The thread calls no library function and writes nothing: it
 * only gives advice. Where there are no POSIX threads or no read-ahead
 * advice (Windows), nothing of this runs and files are read one after
 * another. */
#ifndef KELHASH_TOOL_HINTS_H
#define KELHASH_TOOL_HINTS_H

#include <stddef.h>

#include "sources.h"

/* Starts advising the files of s for the chosen algorithms, up to ahead
 * sources past the one being hashed. */
void hints_start(const struct sources *s, int algorithms, size_t ahead);

/* Source i is the one being hashed now. */
void hints_reached(size_t i);

/* Stops the thread and waits for it. */
void hints_stop(void);

#endif
