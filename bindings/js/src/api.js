// The package's functions over an entry's openers: opener(source) checks the
// source's type (throwing TypeError) and returns a function that opens it.
// Arguments are checked when a function is called; everything after that is
// a rejection.

import { SEEK_FAILED, STATUS_IO, KelhashError, describe, readError, shown } from './errors.js';
import { deadlinePassed, timer } from './http.js';
import { md5Of, wasmDigest } from './md5.js';
import { fetched, fingerprintsFrom, plan } from './plan.js';
import { utf8 } from './text.js';
import { module, moduleNow } from './wasm.js';

/** @typedef {import('./sources.js').Source} Source */
/** @typedef {import('./sources.js').Open} Open */
/** @typedef {import('./plan.js').Request} Request */

// The limits of a URL's requests, in seconds: the longest wait for a byte,
// and the longest a whole call may take (the fingerprints read at most about
// 200 KiB; MD5 reads the whole file, however long that takes).
const DEFAULT_TIMEOUT = 30;
const DEFAULT_DEADLINE = { ranges: 300, stream: Infinity };

// What a finished call's signal aborts with: one error for every call, since
// nothing reports it (the call has returned) and a new Error's stack costs
// more than a cached file's reads.
const CALL_OVER = new Error('the call is over');
// The signal of a call whose source is not a URL: nothing follows it, and
// nothing aborts it.
const UNUSED_SIGNAL = new AbortController().signal;
const ignore = () => {};

/** @typedef {import('../index.js').RemoteOptions} RemoteOptions */
/** @typedef {import('../index.js').ShooterOptions} ShooterOptions */
/** @typedef {import('../index.js').Md5Options} Md5Options */
/** @typedef {import('../index.js').Source} PublicSource */

/**
 * The options object of a call, as declared in index.d.ts: reading an option
 * that the declarations do not have fails the type check.
 * @template {object} O
 * @param {O | null | undefined} value
 * @param {string} fn
 * @returns {Partial<O>}
 */
function options(value, fn) {
  if (value === undefined || value === null) return {};
  if (typeof value !== 'object') throw new TypeError(`${fn}: options must be an object, not ${describe(value)}`);
  return value;
}

/** @param {Partial<ShooterOptions>} opts */
function fallback(opts) {
  const { fallbackName } = opts;
  return fallbackName === undefined || fallbackName === null ? null : utf8(fallbackName, 'fallbackName');
}

/**
 * A limit in seconds, or null when not given.
 * @param {unknown} value
 * @param {string} what
 * @param {string} fn
 */
function seconds(value, what, fn) {
  if (value === undefined || value === null) return null;
  if (typeof value === 'number' && value > 0) return value;
  throw new TypeError(`${fn}: ${what} must be a number of seconds above 0 (Infinity for none), not ${shown(value)}`);
}

/**
 * The options of a URL's requests; other sources ignore them.
 * @param {Partial<RemoteOptions>} opts
 * @param {string} fn
 * @param {'ranges' | 'stream'} mode
 */
function network(opts, fn, mode) {
  const signal = /** @type {unknown} */ (opts.signal ?? null);
  const timeout = seconds(opts.timeout, 'timeout', fn) ?? DEFAULT_TIMEOUT;
  const deadline = seconds(opts.deadline, 'deadline', fn) ?? DEFAULT_DEADLINE[mode];
  const s = /** @type {Record<string, unknown> | null} */ (signal);
  if (s !== null && !(typeof s === 'object' && typeof s.aborted === 'boolean' &&
      typeof s.addEventListener === 'function' && typeof s.removeEventListener === 'function')) {
    throw new TypeError(`${fn}: signal must be an AbortSignal, not ${describe(signal)}`);
  }
  return { timeout, deadline, signal: /** @type {AbortSignal | null} */ (signal) };
}

/**
 * Runs one call: opens its source, hashes it, closes it. The call has a
 * signal of its own, which a URL's requests follow: it aborts when the
 * caller's signal does (the call rejects with its reason), when the
 * deadline passes, when one of the call's reads fails, and when the call
 * returns, so that nothing the call started outlives it. Other sources
 * ignore it.
 * @template T
 * @param {Open} open
 * @param {'ranges' | 'stream'} mode
 * @param {{ timeout: number, deadline: number, signal: AbortSignal | null }} limits
 * @param {(source: Source, end: (reason: unknown) => void) => Promise<T>} hash
 * @returns {Promise<T>}
 */
async function run(open, mode, limits, hash) {
  const { timeout, deadline, signal } = limits;
  // A file, bytes, a Blob or a reader ignores the signal and the deadline:
  // it is spared the controller, the timer and the listener, whose cost
  // would be most of a cached file's.
  if (!open.remote) {
    const source = await open(mode, { timeout, deadline, signal: UNUSED_SIGNAL });
    try {
      return await hash(source, ignore);
    } finally {
      await source.close();
    }
  }
  const call = new AbortController();
  const end = (/** @type {unknown} */ reason) => {
    if (!call.signal.aborted) call.abort(reason);
  };
  const onAbort = () => end(/** @type {AbortSignal} */ (signal).reason);
  if (signal !== null) {
    if (signal.aborted) onAbort();
    else signal.addEventListener('abort', onAbort, { once: true });
  }
  const clock = timer(deadline, () => end(readError(deadlinePassed(deadline))));
  try {
    const source = await open(mode, { timeout, deadline, signal: call.signal });
    try {
      return await hash(source, end);
    } finally {
      await source.close();
    }
  } finally {
    if (clock !== null) clearTimeout(clock);
    if (signal !== null) signal.removeEventListener('abort', onAbort);
    end(CALL_OVER);
  }
}

/**
 * The fingerprints of a request: the plan's ranges read all at once, then
 * the calls into the module with no await between them. The first read that
 * fails ends the call, and with it the other reads.
 * @param {Source} source
 * @param {Request} request
 * @param {Uint8Array | null} name
 * @param {(reason: unknown) => void} end
 */
async function fingerprintsOf(source, request, name, end) {
  // A file function of the library sizes its file by seeking to the end,
  // which is what fails for a pipe.
  if (!source.seekable || source.size === undefined) throw new KelhashError(STATUS_IO, SEEK_FAILED);
  const size = source.size;
  const ranges = plan(size, request);
  const reads = ranges.map(([o, n]) => source.range(o, n));
  let wasm;
  let data;
  try {
    [wasm, ...data] = await Promise.all([module(), ...reads]);
  } catch (e) {
    end(e);
    // A file is closed only when nothing reads from it any more.
    await Promise.allSettled(reads);
    throw e;
  }
  return fingerprintsFrom(/** @type {import('./wasm.js').Module} */ (wasm), size, request, name,
    fetched(ranges, /** @type {Uint8Array[]} */ (data)));
}

/**
 * The fingerprints of a source that reads synchronously (a cached file),
 * with the module loaded: the plan's ranges are read one after another
 * into the module's scratch memory and hashed where they lie, no copy, no
 * allocation and no await from the first read to the last call.
 * @param {import('./wasm.js').Module} wasm
 * @param {Source} source
 * @param {Request} request
 * @param {Uint8Array | null} name
 */
function fingerprintsNow(wasm, source, request, name) {
  const { size, rangeSync } = source;
  if (!source.seekable || size === undefined || rangeSync === undefined) {
    throw new KelhashError(STATUS_IO, SEEK_FAILED);
  }
  const ranges = plan(size, request);
  let total = 0;
  for (const [, n] of ranges) total += n;
  let at = wasm.scratch(total);
  const heap = wasm.heap();
  const data = ranges.map(([o, n]) => {
    const view = heap.subarray(at, at + n);
    rangeSync(view, o);
    at += n;
    return view;
  });
  return fingerprintsFrom(wasm, size, request, name, fetched(ranges, data));
}

/**
 * @typedef {{
 *   opensubtitlesHash: typeof import('../index.js').opensubtitlesHash,
 *   shooterHash: typeof import('../index.js').shooterHash,
 *   fingerprints: typeof import('../index.js').fingerprints,
 *   md5: typeof import('../index.js').md5,
 *   stableHash: typeof import('../index.js').stableHash,
 *   fingerprintsMany: typeof import('../index.js').fingerprintsMany,
 * }} Api  the functions as index.d.ts declares them
 */

/**
 * @param {(source: unknown) => Open} opener
 * @param {import('./md5.js').Engine} [md5Engine]  how MD5 is computed (the WebAssembly engine unless the host has a faster one)
 * @returns {Api}
 */
export function api(opener, md5Engine = wasmDigest) {
  /**
   * @param {PublicSource} source
   * @param {ShooterOptions | RemoteOptions | undefined} opts
   * @param {string} fn
   * @param {Request} request
   */
  const fingerprintsCall = (source, opts, fn, request) => {
    const open = opener(source);
    const o = options(/** @type {ShooterOptions | undefined} */ (opts), fn);
    const name = request === 'opensubtitles' ? null : fallback(o);
    const limits = network(o, fn, 'ranges');
    const later = () => run(open, 'ranges', limits, (s, end) => fingerprintsOf(s, request, name, end));
    // A source that opens at once (a regular file) is hashed before the
    // call returns its settled promise, once the module is loaded: a cached
    // file's reads cost less than a chain of awaits would. null: the source
    // needs waiting for after all (it is a FIFO), and goes the async way.
    const { now } = open;
    if (now !== undefined) {
      /** @param {import('./wasm.js').Module} wasm */
      const hashNow = (wasm) => {
        const source = now('ranges');
        if (source === null) return null;
        try {
          return fingerprintsNow(wasm, source, request, name);
        } finally {
          source.close();
        }
      };
      const wasm = moduleNow();
      if (wasm === null) {
        return module().then((w) => hashNow(w) ?? later());
      }
      try {
        const r = hashNow(wasm);
        if (r !== null) return Promise.resolve(r);
      } catch (e) {
        return Promise.reject(e);
      }
    }
    return later();
  };
  return {
    opensubtitlesHash(source, opts) {
      return fingerprintsCall(source, opts, 'opensubtitlesHash', 'opensubtitles')
        .then((r) => /** @type {string} */ (r.opensubtitles));
    },
    shooterHash(source, opts) {
      return fingerprintsCall(source, opts, 'shooterHash', 'shooter').then((r) => /** @type {string} */ (r.shooter));
    },
    fingerprints(source, opts) {
      return /** @type {Promise<{ opensubtitles: string, shooter: string }>} */ (
        fingerprintsCall(source, opts, 'fingerprints', 'both'));
    },
    md5(source, opts) {
      const open = opener(source);
      const o = options(opts, 'md5');
      const { onProgress } = o;
      if (onProgress !== undefined && onProgress !== null && typeof onProgress !== 'function') {
        throw new TypeError(`onProgress must be a function, not ${describe(onProgress)}`);
      }
      return run(open, 'stream', network(o, 'md5', 'stream'), (s) => md5Of(s, onProgress ?? null, md5Engine));
    },
    async *fingerprintsMany(sources, opts) {
      const o = options(opts, 'fingerprintsMany');
      const { concurrency = 4, onProgress, fallbackName, ...each } = o;
      if (!Number.isSafeInteger(concurrency) || concurrency < 1) {
        throw new TypeError(`fingerprintsMany: concurrency must be a whole number from 1, not ${shown(concurrency)}`);
      }
      if (onProgress !== undefined && onProgress !== null && typeof onProgress !== 'function') {
        throw new TypeError(`onProgress must be a function, not ${describe(onProgress)}`);
      }
      // Taken lazily, sync or async: at most `concurrency` sources ahead of
      // what has been yielded, so that an endless or a slow iterable (a
      // directory walk) costs no more than what is in flight.
      const src = /** @type {any} */ (sources);
      const iterable = src !== null && src !== undefined && typeof src[Symbol.asyncIterator] === 'function'
        ? src[Symbol.asyncIterator]()
        : src !== null && src !== undefined && typeof src[Symbol.iterator] === 'function' ? src[Symbol.iterator]() : null;
      if (iterable === null) {
        throw new TypeError(`fingerprintsMany: sources must be an iterable or an async iterable, not ${describe(sources)}`);
      }
      /** @type {Iterator<PublicSource> | AsyncIterator<PublicSource>} */
      const iterator = iterable;
      // An array's count is known before its end; any other iterable's is
      // known only once it has ended.
      const known = Array.isArray(sources) ? sources.length : undefined;
      // A function's name for a source is asked as the source starts: what
      // it throws is that source's outcome, as a failed call's is.
      const nameOf = typeof fallbackName === 'function' ? fallbackName : () => fallbackName;
      /** @param {PublicSource} source @param {number} i */
      const start = (source, i) => Promise.resolve()
        .then(() => fingerprintsCall(source, { ...each, fallbackName: nameOf(source, i) }, 'fingerprints', 'both'))
        .then((value) => ({ source, value: /** @type {import('../index.js').Fingerprints} */ (value) }),
          (error) => ({ source, error }));
      // At most `concurrency` calls in flight; results handed out in input
      // order, each as soon as it and those before it are done.
      /** @type {Promise<import('../index.js').ManyResult>[]} */
      const flight = [];
      let taken = 0;
      let ended = false;
      /** @type {{ error: unknown } | null} */
      let failed = null;
      try {
        for (let done = 0; ; done++) {
          while (!ended && flight.length < concurrency) {
            let step;
            try {
              step = await iterator.next();
            } catch (error) {
              // The sources taken before are owed their outcomes first, as
              // they would be when taken one at a time; then the iterable's
              // error is thrown.
              failed = { error };
              ended = true;
              break;
            }
            if (step.done) {
              ended = true;
              break;
            }
            flight.push(start(step.value, taken));
            taken++;
          }
          if (flight.length === 0) break;
          const r = await /** @type {Promise<import('../index.js').ManyResult>} */ (flight.shift());
          if (onProgress) onProgress(done + 1, ended && failed === null ? taken : known);
          yield r;
        }
      } finally {
        // Closed early: the iterable is closed too (a generator's finally
        // runs); the calls in flight end within their own limits.
        if (!ended) await iterator.return?.();
      }
      if (failed !== null) throw failed.error;
    },
    stableHash(text) {
      const bytes = utf8(text, 'text');
      return module().then((wasm) => wasm.stable(bytes));
    },
  };
}
