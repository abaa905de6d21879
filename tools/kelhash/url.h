/* URL operands: which operands are URLs, and the name a URL gives the
 * Shooter hash by default. */
#ifndef KELHASH_TOOL_URL_H
#define KELHASH_TOOL_URL_H

/* Whether an operand is an http:// or https:// URL (the scheme in any
 * case); a file whose name starts like one is written ./http://... */
int is_url(const char *arg);

/* The Shooter name of a URL by default, as a file's is its base name: the
 * last segment of the path, without query and fragment, percent-decoded.
 * "%00" stays as written, since a name cannot hold a NUL. Returns a string
 * to free, or null without memory. */
char *url_name(const char *url);

#endif
