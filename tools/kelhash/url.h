/* URL operands: which operands are URLs, and the name a URL gives the
 * Shooter hash by default. */
#ifndef KELHASH_TOOL_URL_H
#define KELHASH_TOOL_URL_H

#include <stddef.h>

/* Whether an operand is an http:// or https:// URL (the scheme in any
 * case); a file whose name starts like one is written ./http://... */
int is_url(const char *arg);

/* The Shooter name of a URL by default, as a file's is its base name: the
 * last segment of the path, without query and fragment, percent-decoded.
 * "%00" stays as written, since a name cannot hold a NUL. Returns a string
 * to free, or null without memory. */
char *url_name(const char *url);

/* The URL as it is shown, in output and messages: the password of its
 * credentials, if any, replaced by "***" (http://alice:***@host/). Returns
 * a string to free, or null without memory. */
char *url_shown(const char *url);

/* The credentials of a URL (http://user:password@host/...), percent-decoded,
 * and the URL without them, which is what is asked for: they go to the
 * server as Basic authentication of that origin alone. Returns 0 with three
 * strings to free (user and password null when the URL has none), or -1
 * without memory. */
int url_credentials(const char *url, char **bare, char **user, char **password);

/* The len bytes at p as a string to free (null without memory): the
 * parts of a URL, and the names of the sources. */
char *copy_of(const char *p, size_t len);

/* Whether two URLs have the same origin: scheme, host and port (a missing
 * port is the scheme's own), compared without regard to case. */
int url_same_origin(const char *a, const char *b);

#endif
