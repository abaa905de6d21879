// How the package fails: KelhashError with the library's statuses and
// messages, the cause texts every host gives for a read that went wrong,
// and the wording of the TypeErrors thrown at a call.

// Statuses and messages from the library's table, for the failures that
// happen here rather than inside the module: the reading is done here.
export const STATUS_IO = 1;
export const STATUS_NO_MEMORY = 5;
export const CANNOT_OPEN = 'cannot open file';
export const READ_ERROR = 'read error';
export const SEEK_FAILED = 'seek failed';
export const OOM = 'oom';

// The messages of status 1 for an HTTP answer that is not what was asked.
export const IGNORED = 'server ignored the Range request';

/** A call failed with one of the library's statuses (1 to 6). */
export class KelhashError extends Error {
  /** @type {'KelhashError'} */
  name = 'KelhashError';

  /**
   * @param {number} status
   * @param {string} message
   * @param {{ cause?: unknown }} [options]
   */
  constructor(status, message, options) {
    super(message, options);
    this.status = status;
  }
}

/** @param {unknown} cause */
export function readError(cause) {
  return new KelhashError(STATUS_IO, READ_ERROR, { cause });
}

/** @param {string} message */
export function failure(message) {
  return new KelhashError(STATUS_IO, message);
}

/** @param {string | null} value  the Content-Range values as received, escaped */
export function badRange(value) {
  return failure(`bad Content-Range: ${value === null ? '(none)' : value}`);
}

/** @param {number} status */
export function answered(status) {
  return failure(`server answered HTTP ${status}`);
}

// The causes of a read error, worded alike in every host. A read that
// brought other than the bytes asked for is `short read` or `long read`; an
// HTTP body is `short body` or `long body`, by what was received or, for a
// Content-Length that disagrees with its range, by what was announced. A
// body is read no further than one byte past what was asked, so a long one
// is only known to be longer.

/** @param {number} asked @param {number} offset @param {number} got */
export function readMismatch(asked, offset, got) {
  const kind = got < asked ? 'short' : 'long';
  return new Error(`${kind} read: ${asked} bytes asked at offset ${offset}, ${got} returned`);
}

/**
 * @param {number} asked @param {number} offset @param {number} got
 * @param {unknown} [cause]  why the body ended, when the connection did
 */
export function bodyMismatch(asked, offset, got, cause) {
  const options = cause === undefined ? undefined : { cause };
  if (got < asked) return new Error(`short body: ${asked} bytes asked at offset ${offset}, ${got} received`, options);
  return new Error(`long body: ${asked} bytes asked at offset ${offset}, more received`);
}

/** @param {number} asked @param {number} offset @param {number} announced */
export function announcedMismatch(asked, offset, announced) {
  const kind = announced < asked ? 'short' : 'long';
  return new Error(`${kind} body: ${asked} bytes asked at offset ${offset}, ${announced} announced`);
}

/** @param {string} name @param {string} message */
export function named(name, message) {
  const e = new Error(message);
  e.name = name;
  return e;
}

// ---------------------------------------------------------------------------
// TypeErrors.

// "an Object", "a Map", "an object", "a number": the article by the sound of
// the word, which for the names that come up here is its first letter (the
// typed arrays' "Uint" excepted).
/** @param {string} word */
function article(word) {
  return /^(?:[aeio]|u(?!int|ni|rl|s))/i.test(word) ? `an ${word}` : `a ${word}`;
}

/** @param {unknown} v */
export function describe(v) {
  if (v === null) return 'null';
  if (v === undefined) return 'undefined';
  if (typeof v === 'object') {
    const c = /** @type {{ constructor?: { name?: string } }} */ (v).constructor;
    return article(c && c.name ? c.name : 'object');
  }
  return article(typeof v);
}

/** A number as itself in a message, anything else by its kind. @param {unknown} v */
export function shown(v) {
  return typeof v === 'number' || typeof v === 'bigint' ? String(v) : describe(v);
}

/** @param {string} kinds @param {unknown} source */
export function sourceTypeError(kinds, source) {
  return new TypeError(`source must be ${kinds}, not ${describe(source)}`);
}
