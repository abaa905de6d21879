// HTTP(S) URLs as sources, read with the global fetch. A fingerprint costs at
// most two round trips: a GET of the first FIRST_REQUEST bytes, which also
// tells the size, then one ranged GET for each other range of the plan, all
// at once. MD5 is one plain GET whose body streams through the digest.
//
// Every answer is judged on its status and headers before its body is used
// (docs/remote-sources.md has the rules every host keeps), and every byte
// must come as asked: a hash of bytes that are missing, or of bytes the
// server did not name, would be a wrong hash that nothing reports.

import {
  IGNORED, announcedMismatch, answered, badRange, bodyMismatch, failure, named, readError,
} from './errors.js';
import { FIRST_REQUEST } from './plan.js';
import { sizedReadInto } from './sources.js';
import { shownHeader } from './text.js';

/** @typedef {import('./sources.js').Net} Net */
/** @typedef {{ origin: string, header: string }} Auth  Basic credentials for one origin */
/**
 * @typedef {{
 *   res: Response, url: string, auth: Auth | null,
 *   read(): Promise<ReadableStreamReadResult<Uint8Array>>, drop(): void,
 * }} Answer
 */

const REDIRECTS = new Set([301, 302, 303, 307, 308]);
const MAX_REDIRECTS = 10;

// The longest delay a timer takes (about 24.8 days); a longer one would fire
// at once, so it means no timer at all.
const MAX_TIMER = 2147483647;

/**
 * A body that stopped before its end: the connection closed or broke. The
 * reader of the body knows how much it got, and says so.
 */
class BodyCut extends Error {
  /** @param {unknown} cause */
  constructor(cause) {
    super('the body ended early', { cause });
  }
}

/**
 * The cause of a failed fetch. Node's fetch refuses an invalid
 * Content-Length itself, before any header reaches the package, and keeps
 * the value to itself.
 * @param {unknown} e
 */
function fetchCause(e) {
  for (let c = e, i = 0; c instanceof Error && i < 4; c = c.cause, i++) {
    if (/** @type {{ code?: unknown }} */ (c).code === 'HPE_INVALID_CONTENT_LENGTH') {
      return new Error('invalid Content-Length: (refused by fetch)', { cause: e });
    }
  }
  return e;
}

/** @param {number} seconds */
export function timedOut(seconds) {
  return named('TimeoutError', `timed out: no byte for ${seconds} s`);
}

/** @param {number} seconds */
export function deadlinePassed(seconds) {
  return named('TimeoutError', `deadline: ${seconds} s passed`);
}

/**
 * A timer of `seconds`, or none for a limit that no timer can wait for.
 * @param {number} seconds
 * @param {() => void} f
 */
export function timer(seconds, f) {
  const ms = seconds * 1000;
  return ms > MAX_TIMER ? null : setTimeout(f, ms);
}

/**
 * One GET, ranged when range is [first, last], with its redirects (at most
 * ten, judged by their headers alone). Nothing is sent but Range,
 * Accept-Encoding: identity (the file's own bytes, so that their count
 * means something) and, to the origin of the credentials only, their Basic
 * authorization; no cookies. A redirect to another origin leaves the
 * credentials behind for good.
 *
 * net.timeout is the longest wait for anything to arrive, the answer's
 * headers or the next bytes of its body, and restarts with every piece; the
 * time the caller takes between two pieces does not count. net.signal is
 * the call's: when it aborts (the caller's signal, the deadline, a failure
 * of another request of the call) the request is dropped, and it rejects
 * with the signal's reason.
 *
 * @param {string} url
 * @param {[number, number] | null} range
 * @param {Net} net
 * @param {Auth | null} auth
 * @returns {Promise<Answer>}
 */
async function get(url, range, net, auth) {
  const { timeout, signal } = net;
  if (signal.aborted) throw signal.reason;
  const controller = new AbortController();
  /** @type {ReturnType<typeof setTimeout> | null} */
  let clock = null;
  let expired = false;
  let done = false;
  const onAbort = () => controller.abort(signal.reason);
  signal.addEventListener('abort', onAbort, { once: true });
  // Settles when the request is aborted, whatever fetch makes of it: Node
  // 18's fetch leaves a pending read of a body waiting after an abort.
  /** @type {Promise<never>} */
  const aborted = new Promise((resolve, reject) => {
    controller.signal.addEventListener('abort', () => reject(controller.signal.reason), { once: true });
  });
  aborted.catch(() => {});
  const arm = () => {
    clock = timer(timeout, () => {
      expired = true;
      controller.abort(timedOut(timeout));
    });
  };
  const disarm = () => {
    if (clock !== null) clearTimeout(clock);
    clock = null;
  };
  // Nothing more comes of this request: no timer, no listener left behind
  // on a signal that may outlive it.
  const finish = () => {
    disarm();
    if (!done) signal.removeEventListener('abort', onAbort);
    done = true;
  };
  /** @type {ReadableStreamDefaultReader<Uint8Array> | null} */
  let stream = null;
  const drop = () => {
    finish();
    controller.abort();
    stream?.cancel().catch(() => {});
  };
  const fail = (/** @type {unknown} */ e) => {
    const why = signal.aborted ? signal.reason : expired ? readError(timedOut(timeout)) : e;
    drop();
    return why;
  };
  /** @param {string} at @param {RequestRedirect} redirect */
  const send = (at, redirect) => {
    // fetch adds Accept-Encoding: identity to a request with a Range
    // itself, and would send it twice.
    /** @type {Record<string, string>} */
    const headers = range === null ? { 'Accept-Encoding': 'identity' } : { Range: `bytes=${range[0]}-${range[1]}` };
    if (auth !== null && new URL(at).origin === auth.origin) headers.Authorization = auth.header;
    return globalThis.fetch(at, { headers, redirect, credentials: 'omit', signal: controller.signal });
  };

  let at = url;
  let res;
  arm();
  try {
    for (let hops = 0; ; hops++) {
      res = await send(at, 'manual');
      // A browser does not show a redirect's Location: it follows them
      // itself, and keeps Authorization from other origins as fetch must.
      if (res.type === 'opaqueredirect') res = await send(at, 'follow');
      if (!REDIRECTS.has(res.status)) break;
      const location = res.headers.get('location');
      if (location === null) break;
      await res.body?.cancel().catch(() => {});
      if (hops === MAX_REDIRECTS) throw new Error(`more than ${MAX_REDIRECTS} redirects`);
      let next;
      try {
        next = new URL(location, at);
      } catch {
        throw new TypeError(`invalid Location: ${shownHeader(location)}`);
      }
      if (next.protocol !== 'http:' && next.protocol !== 'https:') {
        throw new TypeError(`invalid Location: ${shownHeader(location)}`);
      }
      if (auth !== null && next.origin !== auth.origin) auth = null;
      at = next.href;
    }
  } catch (e) {
    throw fail(readError(fetchCause(e)));
  }
  disarm();
  const answer = res;
  const body = answer.body === null ? null : answer.body.getReader();
  stream = body;
  const read = async () => {
    if (body === null) {
      finish();
      return /** @type {ReadableStreamReadResult<Uint8Array>} */ ({ done: true, value: undefined });
    }
    arm();
    let r;
    try {
      r = await Promise.race([body.read(), aborted]);
    } catch (e) {
      if (signal.aborted || expired) throw fail(readError(e));
      drop();
      throw new BodyCut(e);
    }
    disarm();
    // A timer that fired as the piece arrived has aborted the request; the
    // piece is of no use then.
    if (expired || controller.signal.aborted) throw fail(readError(new Error('aborted')));
    if (r.done) finish();
    return r;
  };
  return { res: answer, url: answer.url || at, auth, read, drop };
}

/**
 * The body, but never more than limit + 1 bytes of it: past that the
 * connection is dropped, so a server that sends more than it should costs
 * no more than that.
 * @param {Answer} conn
 * @param {number} limit
 * @param {number} offset  where the body's bytes are in the file
 */
async function body(conn, limit, offset) {
  const out = new Uint8Array(limit + 1);
  let got = 0;
  for (;;) {
    let piece;
    try {
      piece = await conn.read();
    } catch (e) {
      if (e instanceof BodyCut) throw readError(bodyMismatch(limit, offset, got, e.cause));
      throw e;
    }
    const { done, value } = piece;
    if (done) return out.subarray(0, got);
    const take = Math.min(value.length, limit + 1 - got);
    out.set(value.subarray(0, take), got);
    got += take;
    if (got > limit) {
      conn.drop();
      return out;
    }
  }
}

/**
 * Refuses an answer whose body is not the file's own bytes, and gives its
 * Content-Length: one decimal number (repeated equal values are one), or
 * undefined when there is none.
 * @param {Answer} conn
 */
function judgeBody(conn) {
  const headers = conn.res.headers;
  const encoding = headers.get('content-encoding');
  if (encoding !== null && encoding.trim().toLowerCase() !== 'identity') {
    conn.drop();
    throw readError(new Error(`encoded body: Content-Encoding ${shownHeader(encoding)}`));
  }
  const value = headers.get('content-length');
  if (value === null) return undefined;
  const values = new Set(value.split(',').map((v) => v.trim()));
  const [only] = values;
  if (values.size !== 1 || !/^\d{1,19}$/.test(only) || !Number.isSafeInteger(Number(only))) {
    conn.drop();
    throw readError(new Error(`invalid Content-Length: ${shownHeader(value)}`));
  }
  return Number(only);
}

// bytes FIRST-LAST/TOTAL: the unit in any case, exactly one space, each
// number of at most 19 digits: no valid value is longer, and a longer one is
// refused whole rather than read in part.
const CONTENT_RANGE = /^bytes (\d{1,19})-(\d{1,19})\/(\d{1,19})$/i;
const EMPTY = /^bytes \*\/0+$/i;
const MAX_TOTAL = 2n ** 63n - 1n;

/**
 * [first, last, total] of a Content-Range as BigInts, or null.
 * @param {string | null} value
 * @returns {[bigint, bigint, bigint] | null}
 */
function contentRange(value) {
  const m = value === null ? null : CONTENT_RANGE.exec(value.trim());
  if (m === null) return null;
  const r = /** @type {[bigint, bigint, bigint]} */ ([BigInt(m[1]), BigInt(m[2]), BigInt(m[3])]);
  return r[0] <= r[1] && r[1] < r[2] && r[2] <= MAX_TOTAL ? r : null;
}

/** @param {string | null} value */
const refused = (value) => badRange(value === null ? null : shownHeader(value));

/**
 * The body of a 206 for bytes first..last: announced and received as asked.
 * @param {Answer} conn
 * @param {number} first
 * @param {number} last
 */
async function partBody(conn, first, last) {
  const n = last - first + 1;
  const length = judgeBody(conn);
  if (length !== undefined && length !== n) {
    conn.drop();
    throw readError(announcedMismatch(n, first, length));
  }
  const bytes = await body(conn, n, first);
  if (bytes.length !== n) throw readError(bodyMismatch(n, first, bytes.length));
  return bytes;
}

/**
 * The ranged source of a URL: opening it is the first round trip.
 * @param {string} url
 * @param {Net} net
 * @param {Auth | null} auth
 */
async function openRanges(url, net, auth) {
  const conn = await get(url, [0, FIRST_REQUEST - 1], net, auth);
  const { res } = conn;
  const value = res.headers.get('content-range');
  // The other requests go where the first one ended up, so a redirect is
  // followed once, not once per range.
  const at = (/** @type {number} */ size, /** @type {Uint8Array} */ head) =>
    rangedSource(conn.url, size, head, net, conn.auth);
  if (res.status === 206) {
    const r = contentRange(value);
    const total = r === null ? NaN : Number(r[2]);
    if (r === null || !Number.isSafeInteger(total) || r[0] !== 0n ||
        r[1] !== BigInt(Math.min(FIRST_REQUEST, total) - 1)) {
      conn.drop();
      throw refused(value);
    }
    return at(total, await partBody(conn, 0, Math.min(FIRST_REQUEST, total) - 1));
  }
  if (res.status === 200) {
    // The server sends the whole file. A small one is all there is to read;
    // a large one is dropped at once, or as soon as it passes FIRST_REQUEST
    // bytes when its length was not given: a fingerprint never downloads a
    // whole file.
    const length = judgeBody(conn);
    if (length !== undefined && length > FIRST_REQUEST) {
      conn.drop();
      throw failure(IGNORED);
    }
    const whole = await body(conn, FIRST_REQUEST, 0);
    if (whole.length > FIRST_REQUEST) throw failure(IGNORED);
    if (length !== undefined && whole.length !== length) throw readError(bodyMismatch(length, 0, whole.length));
    return at(whole.length, whole);
  }
  conn.drop();
  // The range of an empty file cannot be satisfied, and that is how a
  // server says the file is empty.
  if (res.status === 416 && value !== null && EMPTY.test(value.trim())) return at(0, new Uint8Array(0));
  throw answered(res.status);
}

/**
 * @param {string} url
 * @param {number} size
 * @param {Uint8Array} head  the first answer's bytes
 * @param {Net} net
 * @param {Auth | null} auth
 * @returns {import('./sources.js').Source}
 */
function rangedSource(url, size, head, net, auth) {
  // Bytes first..last (inclusive), exactly as asked, of the same file as the
  // first answer.
  const fetchRange = async (/** @type {number} */ first, /** @type {number} */ last) => {
    const conn = await get(url, [first, last], net, auth);
    const { res } = conn;
    if (res.status !== 206) {
      conn.drop();
      throw res.status === 200 ? failure(IGNORED) : answered(res.status);
    }
    const value = res.headers.get('content-range');
    const r = contentRange(value);
    if (r === null || r[0] !== BigInt(first) || r[1] !== BigInt(last) || r[2] !== BigInt(size)) {
      conn.drop();
      throw refused(value);
    }
    return partBody(conn, first, last);
  };
  // What the first answer brought is not asked for again.
  const range = async (/** @type {number} */ o, /** @type {number} */ n) => {
    const end = o + n;
    if (end <= head.length) return head.subarray(o, end);
    if (o >= head.length) return fetchRange(o, end - 1);
    const out = new Uint8Array(n);
    out.set(head.subarray(o));
    out.set(await fetchRange(head.length, end - 1), head.length - o);
    return out;
  };
  return { size, seekable: true, range, readInto: sizedReadInto(size, range), close() {} };
}

/**
 * The streamed source of a URL, for MD5: the body of a plain GET in order.
 * Its size is the Content-Length, when there is one; a body that ends before
 * it is a read error, not the digest of part of the file.
 * @param {string} url
 * @param {Net} net
 * @param {Auth | null} auth
 * @returns {Promise<import('./sources.js').Source>}
 */
async function openStream(url, net, auth) {
  const conn = await get(url, null, net, auth);
  const { res } = conn;
  if (res.status !== 200) {
    conn.drop();
    throw answered(res.status);
  }
  const size = judgeBody(conn);
  /** @type {Uint8Array | null} */
  let rest = null;
  let done = 0;
  let ended = false;
  return {
    size,
    seekable: false,
    range: () => Promise.reject(new Error('a URL opened as a stream has no ranges')),
    async readInto(view) {
      let n = 0;
      while (n < view.length && !ended) {
        if (rest === null) {
          let r;
          try {
            r = await conn.read();
          } catch (e) {
            ended = true;
            if (e instanceof BodyCut && size !== undefined) {
              throw readError(bodyMismatch(size, 0, done + n, e.cause));
            }
            throw e instanceof BodyCut ? readError(e.cause) : e;
          }
          if (r.done) {
            ended = true;
            break;
          }
          rest = r.value;
        }
        const take = Math.min(rest.length, view.length - n);
        view.set(rest.subarray(0, take), n);
        n += take;
        rest = take === rest.length ? null : rest.subarray(take);
      }
      done += n;
      if (size !== undefined && (done > size || (ended && done < size))) {
        conn.drop();
        throw readError(bodyMismatch(size, 0, done));
      }
      return n;
    },
    close() {
      // A digest that failed before the end (an onProgress that threw)
      // leaves the rest of the body unread.
      if (!ended) conn.drop();
    },
  };
}

/**
 * The opener for an http: or https: URL object. Credentials in it are sent
 * as Basic authorization to its origin only, never as part of the URL.
 * @param {URL} url
 * @returns {import('./sources.js').Open}
 */
export function urlOpener(url) {
  const plain = new URL(url.href);
  /** @type {Auth | null} */
  let auth = null;
  if (plain.username !== '' || plain.password !== '') {
    const user = `${decodeURIComponent(plain.username)}:${decodeURIComponent(plain.password)}`;
    const bytes = new TextEncoder().encode(user);
    auth = { origin: plain.origin, header: `Basic ${btoa(String.fromCharCode(...bytes))}` };
    plain.username = '';
    plain.password = '';
  }
  const href = plain.href;
  /** @type {import('./sources.js').Open} */
  const open = (mode, net) => (mode === 'stream' ? openStream(href, net, auth) : openRanges(href, net, auth));
  // Only a URL's requests follow the call's signal and deadline.
  open.remote = true;
  return open;
}

/** @param {unknown} v @returns {v is URL} */
export function isHttpUrl(v) {
  return v instanceof URL && (v.protocol === 'http:' || v.protocol === 'https:');
}
