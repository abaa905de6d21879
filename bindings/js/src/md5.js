// The MD5 of a whole source, streamed: read in pieces, each piece copied into
// the module and hashed into a context of the digest's own, so that digests
// in progress at once share nothing but the result buffer, which only the
// final call writes.

import { module } from './wasm.js';

// A source is read in pieces of this size. Two buffers per digest: the next
// piece is read into one while the other is hashed.
export const PIECE = 1 << 20;

/**
 * @typedef {{
 *   size: number | undefined,
 *   readInto(view: Uint8Array, offset: number): Promise<number>,
 * }} Stream  readInto reads up to view.length bytes at offset (the next
 *   bytes of a pipe), resolving to their count, 0 at the end
 */

/**
 * @param {Stream} source
 * @param {((done: number, total: number | undefined) => void) | null} onProgress
 */
export async function md5Of(source, onProgress) {
  const wasm = await module();
  const views = [new Uint8Array(PIECE), new Uint8Array(PIECE)];
  const ctx = wasm.md5Begin();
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
      wasm.md5Update(ctx, views[cur].subarray(0, n));
      done += n;
      cur ^= 1;
      if (onProgress !== null) {
        reported = true;
        onProgress(done, source.size);
      }
    }
    if (onProgress !== null && !reported) onProgress(done, source.size);
    return wasm.md5End(ctx);
  } finally {
    // The source is closed only when nothing reads from it any more.
    if (pending !== null) await pending.catch(() => {});
    wasm.md5Free(ctx);
  }
}
