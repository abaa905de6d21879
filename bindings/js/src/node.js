// The package in Node: the browser API plus files, named by a path string or
// a file: URL, or given as an open FileHandle, and http: and https: URLs
// given as strings. Reads are positional and bounded: the fingerprints read
// only their ranges, MD5 reads the file in pieces, so the size of the file
// does not matter.

import { createHash } from 'node:crypto';
import { closeSync, constants, fstatSync, openSync, readSync, statSync } from 'node:fs';
import { open } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';

import { api } from './api.js';
import { CANNOT_OPEN, KelhashError, STATUS_IO, readError, sourceTypeError } from './errors.js';
import { isHttpUrl, urlOpener } from './http.js';
import { wasmDigest } from './md5.js';
import { readerOpener } from './reader.js';
import { DATA_KINDS, dataOpener, exactly } from './sources.js';
import { redactedText } from './text.js';

export { KelhashError };

const KINDS = `${DATA_KINDS}, a reader, a path string, a file:, http: or https: URL or a FileHandle`;

// Any other string is a path, however odd.
const HTTP = /^https?:\/\//i;

/**
 * @param {any} v
 * @returns {v is import('node:fs/promises').FileHandle}
 */
function isFileHandle(v) {
  return typeof v === 'object' && v !== null && typeof v.fd === 'number' &&
    typeof v.read === 'function' && typeof v.stat === 'function' && typeof v.close === 'function';
}

/**
 * A source over an open handle; owned handles are closed with the source.
 * The fingerprints read their ranges exactly (a file that shrank under
 * them is a read error); MD5 reads to the end, whatever size it said.
 * @param {import('node:fs/promises').FileHandle} fh
 * @param {boolean} owned
 * @returns {Promise<import('./sources.js').Source>}
 */
async function handleSource(fh, owned) {
  let st;
  try {
    st = await fh.stat();
  } catch (e) {
    throw readError(e);
  }
  if (st.isDirectory()) {
    // Opening a directory for reading succeeds on Linux, and reading it is
    // what fails, as it does for the library's file functions; the failed
    // read is the cause.
    try {
      await fh.read(new Uint8Array(1), 0, 1, 0);
    } catch (e) {
      throw readError(e);
    }
    throw readError(new Error('is a directory'));
  }
  // A pipe or a socket has no size and no offsets: MD5 reads it to its end,
  // the fingerprints refuse it.
  const seekable = !st.isFIFO() && !st.isSocket();
  /** @param {Uint8Array} buf @param {number} at @param {number} n @param {number | null} position */
  const read = async (buf, at, n, position) => {
    try {
      return (await fh.read(buf, at, n, position)).bytesRead;
    } catch (e) {
      throw readError(e);
    }
  };
  return {
    size: seekable ? st.size : undefined,
    seekable,
    async range(o, n) {
      const buf = new Uint8Array(n);
      let got = 0;
      while (got < n) {
        const r = await read(buf, got, n - got, o + got);
        if (r === 0) break;
        got += r;
      }
      return exactly(buf.subarray(0, got), n, o);
    },
    readInto: (view, o) => read(view, 0, view.length, seekable ? o : null),
    async close() {
      if (owned) await fh.close().catch(() => {});
    },
  };
}

// What regularFileSource opens with: O_NONBLOCK changes nothing for a
// regular file (none on Windows, where opening a pipe does not block).
const OPEN_NOW = constants.O_RDONLY | (constants.O_NONBLOCK ?? 0);

/**
 * A regular file's source for the fingerprints, read synchronously: they
 * read at most about 140 KiB, in three to four positional reads, and a
 * trip through the thread pool for each of open, fstat, the reads and
 * close costs several times what the reads themselves do on a cached file
 * (about 200 against 30 microseconds a file). Once the module is loaded,
 * rangeSync reads each range straight into the module's memory, where the
 * fingerprints are computed with no copy. Anything but a regular file
 * is left to the asynchronous source (opening a FIFO blocks until it has a
 * writer), and so is a file that changed type between stat and open.
 * @param {string} path
 * @returns {import('./sources.js').Source | null}
 */
function regularFileSource(path) {
  try {
    if (!statSync(path).isFile()) return null;
  } catch {
    return null;
  }
  let fd;
  try {
    // Not blocking: a FIFO put in the file's place since the stat would
    // hold the whole thread in open until it had a writer.
    fd = openSync(path, OPEN_NOW);
  } catch (e) {
    throw new KelhashError(STATUS_IO, CANNOT_OPEN, { cause: e });
  }
  let size;
  try {
    const st = fstatSync(fd);
    if (!st.isFile()) {
      closeSync(fd);
      return null;
    }
    size = st.size;
  } catch (e) {
    closeSync(fd);
    throw readError(e);
  }
  /** @param {Uint8Array} view @param {number} o */
  const rangeSync = (view, o) => {
    const n = view.length;
    let got = 0;
    try {
      while (got < n) {
        const r = readSync(/** @type {number} */ (fd), view, got, n - got, o + got);
        if (r === 0) break;
        got += r;
      }
    } catch (e) {
      throw readError(e);
    }
    // Not zero-filled: a file that shrank is a read error.
    exactly(view.subarray(0, got), n, o);
  };
  // What a call reads through rangeSync, for any other reader of a source.
  /** @param {number} o @param {number} n */
  const range = async (o, n) => {
    const buf = new Uint8Array(n);
    rangeSync(buf, o);
    return buf;
  };
  return {
    size,
    seekable: true,
    range,
    rangeSync,
    readInto: () => Promise.reject(new Error('a file opened for its fingerprints is not streamed')),
    close() {
      try {
        closeSync(/** @type {number} */ (fd));
      } catch {
        // Nothing was written: a failed close loses nothing.
      }
    },
  };
}

/**
 * @param {string} path
 * @param {import('./sources.js').Mode} mode
 */
async function openPath(path, mode) {
  if (mode === 'ranges') {
    const quick = regularFileSource(path);
    if (quick !== null) return quick;
  }
  let fh;
  try {
    fh = await open(path, 'r');
  } catch (e) {
    throw new KelhashError(STATUS_IO, CANNOT_OPEN, { cause: e });
  }
  try {
    return await handleSource(fh, true);
  } catch (e) {
    await fh.close().catch(() => {});
    throw e;
  }
}

/**
 * A path's opener; a regular file opened for its fingerprints opens at once
 * (now), and is read synchronously.
 * @param {string} path
 * @returns {import('./sources.js').Open}
 */
function pathOpener(path) {
  /** @type {import('./sources.js').Open} */
  const open = (mode) => openPath(path, mode);
  open.now = (mode) => (mode === 'ranges' ? regularFileSource(path) : null);
  return open;
}

/** @param {string} path */
function checkPath(path) {
  if (path.includes('\0')) throw new TypeError('path must not contain NUL characters');
  return path;
}

/**
 * @param {unknown} source
 * @returns {import('./sources.js').Open}
 */
function opener(source) {
  if (typeof source === 'string') {
    if (HTTP.test(source)) {
      let url;
      try {
        url = new URL(source);
      } catch {
        throw new TypeError(`not a valid URL: ${redactedText(source)}`);
      }
      return urlOpener(url);
    }
    return pathOpener(checkPath(source));
  }
  if (isHttpUrl(source)) return urlOpener(source);
  if (source instanceof URL) {
    if (source.protocol !== 'file:') {
      throw new TypeError(`a URL must be file:, http: or https:, not ${source.protocol}`);
    }
    return pathOpener(checkPath(fileURLToPath(source)));
  }
  if (isFileHandle(source)) return () => handleSource(source, false);
  const open = dataOpener(source) ?? readerOpener(source);
  if (open === null) throw sourceTypeError(KINDS, source);
  return open;
}

/**
 * MD5 by node:crypto, which is faster than the module (OpenSSL's assembly).
 * Under a FIPS policy createHash('md5') throws: the module hashes then,
 * which gives the same digest (an MD5 here identifies a file, it protects
 * nothing).
 * @type {import('./md5.js').Engine}
 */
async function nodeDigest() {
  let hash;
  try {
    hash = createHash('md5');
  } catch {
    return wasmDigest();
  }
  return {
    update: (bytes) => {
      hash.update(bytes);
    },
    digest: () => hash.digest('hex').toUpperCase(),
    free() {},
  };
}

export const { opensubtitlesHash, shooterHash, fingerprints, md5, stableHash, fingerprintsMany } = api(opener, nodeDigest);
