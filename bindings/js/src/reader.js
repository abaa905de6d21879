// A reader of the caller's, { size, read(offset, length) }: a torrent
// stream, object storage, anything that can fetch bytes at an offset.
//
// A reader cannot tell a source that ended early from bytes that failed to
// arrive, so every read must bring exactly the bytes asked for; anything else
// is a read error with the reason as its cause. A reader may hand back the
// same buffer refilled for every read: each answer is copied before the next
// read is asked, so the reads of one call go out one after another.

import { describe, readError, shown } from './errors.js';
import { exactly, isArrayBuffer, sizedReadInto } from './sources.js';

/**
 * The bytes a reader's read() resolved to, as a Uint8Array, or null.
 * @param {unknown} v
 */
function asBytes(v) {
  if (v instanceof Uint8Array) return v;
  if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  if (isArrayBuffer(v)) return new Uint8Array(/** @type {ArrayBuffer} */ (v));
  return null;
}

/**
 * A reader's size as a number: a whole number of bytes that a number holds
 * exactly. Of the wrong type, TypeError; out of range, RangeError.
 * @param {unknown} size
 */
function readerSize(size) {
  if (typeof size === 'bigint') {
    if (size >= 0n && size <= BigInt(Number.MAX_SAFE_INTEGER)) return Number(size);
  } else if (typeof size === 'number') {
    if (Number.isSafeInteger(size) && size >= 0) return size;
  } else {
    throw new TypeError(`a reader's size must be a number or a bigint, not ${describe(size)}`);
  }
  throw new RangeError(`a reader's size must be a whole number of bytes from 0 to 2^53 - 1, not ${shown(size)}`);
}

/**
 * @param {{ read(offset: number, length: number): unknown }} reader
 * @param {number} size
 * @returns {import('./sources.js').Source}
 */
function readerSource(reader, size) {
  /** @type {Promise<unknown>} */
  let last = Promise.resolve();
  const ask = async (/** @type {number} */ o, /** @type {number} */ n) => {
    let got;
    try {
      got = await reader.read(o, n);
    } catch (e) {
      throw readError(e);
    }
    const bytes = asBytes(got);
    // Not bytes at all is a reader with a mistake in it, not a failed read.
    if (bytes === null) throw new TypeError(`a reader's read(${o}, ${n}) must resolve to bytes, not ${describe(got)}`);
    return exactly(bytes, n, o).slice();
  };
  // One read at a time, each after the one before it has been copied; after
  // a failure, none.
  /** @type {unknown} */
  let failed = null;
  const range = (/** @type {number} */ o, /** @type {number} */ n) => {
    const next = last.then(() => {
      if (failed !== null) throw failed;
      return ask(o, n);
    });
    last = next.catch((e) => {
      failed = e;
    });
    return next;
  };
  return { size, seekable: true, range, readInto: sizedReadInto(size, range), close() {} };
}

/**
 * The opener for a reader, or null for anything that is not one.
 * @param {any} source
 * @returns {import('./sources.js').Open | null}
 */
export function readerOpener(source) {
  if (typeof source !== 'object' || source === null) return null;
  const hasSize = 'size' in source;
  const hasRead = 'read' in source;
  if (!hasSize && !hasRead) return null;
  // Half a reader is most likely a reader with a mistake in it: say what
  // one needs rather than list every kind of source.
  let wrong = null;
  if (!hasRead) wrong = 'with a size but no read';
  else if (typeof source.read !== 'function') wrong = `whose read is ${describe(source.read)}, not a function`;
  else if (!hasSize) wrong = 'with a read() but no size';
  if (wrong !== null) {
    throw new TypeError('a reader needs { size, read(offset, length) }, read a function returning a Promise ' +
      `of the bytes; got ${describe(source)} ${wrong}`);
  }
  const size = readerSize(source.size);
  return () => readerSource(source, size);
}
