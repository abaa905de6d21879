// What the hashes read from, and the sources that need no opening: bytes and
// Blobs. reader.js has the caller's readers, http.js URLs, node.js files.
//
// A source has:
//   size         its size in bytes, or undefined when it has none (a pipe)
//   seekable     whether range() may be called
//   range(o, n)  the n bytes at offset o, exactly: anything else rejects
//                with a read error (a source is read exactly, or there is
//                no result)
//   rangeSync(view, o)  optional: fills view with the bytes at offset o,
//                exactly, before it returns (a cached file's), or throws
//                the read error
//   readInto(view, o)  reads up to view.length bytes at offset o (the next
//                bytes of a pipe) into view; resolves to their count, 0 at
//                the end
//   close()      releases what opening took
//   bytes        optional: the whole source, when it is in memory already,
//                which MD5 then hashes in place rather than copy piece by
//                piece
// An opener's open(mode, net) is told how the source will be read: 'ranges'
// for the fingerprints, 'stream' for MD5. Only a URL cares: its ranges start
// with a ranged GET, its stream is one plain GET. An opener may also open
// at once, open.now(mode), giving a source with rangeSync or null when the
// source needs waiting for (a FIFO): a call then needs no await at all.

import { readError, readMismatch } from './errors.js';

/**
 * @typedef {{
 *   size: number | undefined,
 *   seekable: boolean,
 *   range(offset: number, length: number): Promise<Uint8Array>,
 *   rangeSync?: (view: Uint8Array, offset: number) => void,
 *   readInto(view: Uint8Array, offset: number): Promise<number>,
 *   close(): void | Promise<void>,
 *   bytes?: Uint8Array,
 * }} Source
 * @typedef {{ timeout: number, deadline: number, signal: AbortSignal }} Net
 *   a call's limits in seconds (Infinity for none) and the signal that ends it
 * @typedef {'ranges' | 'stream'} Mode
 * @typedef {((mode: Mode, net: Net) => Source | Promise<Source>) &
 *   { remote?: boolean, now?: (mode: Mode) => Source | null }} Open
 *   remote: the source's reads are requests, which follow net's signal and
 *   deadline; other sources ignore net. now: opens at once, or null
 */

/**
 * The bytes of a read of `asked` bytes at `offset`, or its read error.
 * @param {Uint8Array} bytes
 * @param {number} asked
 * @param {number} offset
 */
export function exactly(bytes, asked, offset) {
  if (bytes.length !== asked) throw readError(readMismatch(asked, offset, bytes.length));
  return bytes;
}

/**
 * A readInto() over exact ranges of a source that has a size: never more
 * than the size is asked for, so a source whose reads ignore their bounds
 * ends in a read error rather than going on.
 * @param {number} size
 * @param {(offset: number, length: number) => Promise<Uint8Array>} range
 */
export function sizedReadInto(size, range) {
  return async (/** @type {Uint8Array} */ view, /** @type {number} */ o) => {
    const n = Math.min(view.length, size - o);
    if (n <= 0) return 0;
    view.set(await range(o, n));
    return n;
  };
}

/** @param {Uint8Array} bytes @returns {Source} */
export function bytesSource(bytes) {
  const range = async (/** @type {number} */ o, /** @type {number} */ n) => bytes.subarray(o, o + n);
  // The plan never asks past the size, so a view is always filled whole.
  const rangeSync = (/** @type {Uint8Array} */ view, /** @type {number} */ o) => view.set(bytes.subarray(o, o + view.length));
  return { size: bytes.length, seekable: true, range, rangeSync, readInto: sizedReadInto(bytes.length, range), close() {}, bytes };
}

/**
 * A Blob, or anything with a size and slices that have an arrayBuffer(): each
 * slice must hold exactly the bytes it was cut for.
 * @param {{ size: number, slice(start: number, end: number): { arrayBuffer(): Promise<ArrayBuffer> } }} blob
 * @returns {Source}
 */
function blobSource(blob) {
  const range = async (/** @type {number} */ o, /** @type {number} */ n) => {
    let bytes;
    try {
      bytes = new Uint8Array(await blob.slice(o, o + n).arrayBuffer());
    } catch (e) {
      throw readError(e);
    }
    return exactly(bytes, n, o);
  };
  return { size: blob.size, seekable: true, range, readInto: sizedReadInto(blob.size, range), close() {} };
}

/** @param {any} v */
function isBlob(v) {
  if (typeof Blob !== 'undefined' && v instanceof Blob) return true;
  // A Blob of another realm (an iframe's, a worker polyfill's).
  return typeof v === 'object' && v !== null && typeof v.size === 'number' &&
    typeof v.slice === 'function' && typeof v.arrayBuffer === 'function';
}

/** An ArrayBuffer or SharedArrayBuffer, of this realm or another. @param {unknown} v */
export function isArrayBuffer(v) {
  const tag = Object.prototype.toString.call(v);
  return tag === '[object ArrayBuffer]' || tag === '[object SharedArrayBuffer]';
}

export const DATA_KINDS = 'a Uint8Array, ArrayBuffer, DataView or Blob';

/**
 * The opener for bytes and Blobs, or null for anything else.
 * @param {any} source
 * @returns {Open | null}
 */
export function dataOpener(source) {
  if (ArrayBuffer.isView(source)) {
    const bytes = new Uint8Array(source.buffer, source.byteOffset, source.byteLength);
    return () => bytesSource(bytes);
  }
  if (isArrayBuffer(source)) {
    const bytes = new Uint8Array(source);
    return () => bytesSource(bytes);
  }
  if (isBlob(source)) {
    // A Blob-like's size is checked as a reader's is: a whole number.
    if (!Number.isSafeInteger(source.size) || source.size < 0) {
      throw new RangeError(`a Blob's size must be a whole number of bytes from 0 to 2^53 - 1, not ${source.size}`);
    }
    return () => blobSource(source);
  }
  return null;
}
