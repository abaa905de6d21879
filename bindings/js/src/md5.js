// The MD5 of a whole source, streamed: read in pieces, each piece hashed by
// an engine into a digest of its own. The WebAssembly engine copies each
// piece into the module and hashes it into a context of the digest's own, so
// that digests in progress at once share nothing but the result buffer,
// which only the final call writes. Node gives its own engine (node:crypto).

import { module } from './wasm.js';

// A source is read in pieces of this size. Two buffers per digest: the next
// piece is read into one while the other is hashed.
export const PIECE = 1 << 20;

/**
 * @typedef {{
 *   size: number | undefined,
 *   readInto(view: Uint8Array, offset: number): Promise<number>,
 *   bytes?: Uint8Array,
 * }} Stream  readInto reads up to view.length bytes at offset (the next
 *   bytes of a pipe), resolving to their count, 0 at the end
 */

/**
 * @typedef {{
 *   update(bytes: Uint8Array): void,
 *   digest(): string,
 *   free(): void,
 * }} Digest  one digest in progress: update() hashes the bytes before it
 *   returns (the view is refilled after), digest() gives 32 uppercase digits
 * @typedef {() => Promise<Digest>} Engine
 */

/** The WebAssembly engine, which every host has. @type {Engine} */
export async function wasmDigest() {
  const wasm = await module();
  const ctx = wasm.md5Begin();
  return {
    update: (bytes) => wasm.md5Update(ctx, bytes),
    digest: () => wasm.md5End(ctx),
    free: () => wasm.md5Free(ctx),
  };
}

/**
 * @param {Stream} source
 * @param {((done: number, total: number | undefined) => void) | null} onProgress
 * @param {Engine} engine
 */
export async function md5Of(source, onProgress, engine) {
  if (source.bytes !== undefined) return md5InPlace(source.bytes, onProgress, engine);
  const views = [new Uint8Array(PIECE), new Uint8Array(PIECE)];
  const ctx = await engine();
  /** @type {Promise<number> | null} */
  let pending = null;
  try {
    let done = 0;
    let reported = false;
    let cur = 0;
    pending = source.readInto(views[cur], 0);
    for (;;) {
      const n = await pending;
      pending = null;
      if (n === 0) break;
      pending = source.readInto(views[cur ^ 1], done + n);
      ctx.update(views[cur].subarray(0, n));
      done += n;
      cur ^= 1;
      if (onProgress !== null) {
        reported = true;
        onProgress(done, source.size);
      }
    }
    if (onProgress !== null && !reported) onProgress(done, source.size);
    return ctx.digest();
  } finally {
    // The source is closed only when nothing reads from it any more.
    if (pending !== null) await pending.catch(() => {});
    ctx.free();
  }
}

/**
 * The MD5 of bytes in memory, piece by piece as a stream's (the same
 * progress calls), each piece hashed where it lies.
 * @param {Uint8Array} bytes
 * @param {((done: number, total: number | undefined) => void) | null} onProgress
 * @param {Engine} engine
 */
async function md5InPlace(bytes, onProgress, engine) {
  const ctx = await engine();
  try {
    let done = 0;
    do {
      const n = Math.min(PIECE, bytes.length - done);
      ctx.update(bytes.subarray(done, done + n));
      done += n;
      if (onProgress !== null) onProgress(done, bytes.length);
    } while (done < bytes.length);
    return ctx.digest();
  } finally {
    ctx.free();
  }
}
