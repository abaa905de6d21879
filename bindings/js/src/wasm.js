// The WebAssembly module: the library compiled by build.sh, embedded as
// base64, instantiated once on first use, and the calls into it.
//
// The module does no I/O: every byte reaches it from here. It keeps the
// library's two process-wide buffers (the result and the last error), and
// the package's reads are asynchronous, so calls may interleave at every
// await. Each call here therefore copies its bytes in, calls, and copies
// the result out, with no await in between.
//
// The module's memory grows when an allocation needs it, which replaces its
// ArrayBuffer: a view is taken after the last allocation of a call and never
// kept across one, and no read writes into the module's memory (pieces are
// read into memory of JavaScript's own and copied in). Whatever a call
// allocates it frees before it returns.

import wasmBase64 from '../dist/wasm.js';
import { KelhashError, OOM, STATUS_NO_MEMORY } from './errors.js';
import { OPENSUBTITLES_RANGE, SHOOTER_BLOCK } from './plan.js';

/**
 * @typedef {{
 *   memory: WebAssembly.Memory,
 *   _initialize(): void,
 *   malloc(n: number): number,
 *   free(p: number): void,
 *   kelhash_result(): number,
 *   kelhash_last_error(): number,
 *   kelhash_opensubtitles_chunks(...args: (number | bigint)[]): number,
 *   kelhash_shooter_chunks(...args: (number | bigint)[]): number,
 *   kelhash_stable_utf8(text: number, out: number): number,
 *   kelhash_wasm_md5_ctx_size(): number,
 *   kelhash_wasm_md5_init(ctx: number): void,
 *   kelhash_wasm_md5_update(ctx: number, data: number, n: number): void,
 *   kelhash_wasm_md5_final(ctx: number): void,
 * }} Exports
 */

export class Module {
  /** @param {Exports} exports */
  constructor(exports) {
    this.x = exports;
    exports._initialize();
    this.ctxSize = exports.kelhash_wasm_md5_ctx_size();
  }

  heap() {
    return new Uint8Array(this.x.memory.buffer);
  }

  /** @param {number} n */
  alloc(n) {
    const p = this.x.malloc(n) >>> 0;
    if (p === 0) throw new KelhashError(STATUS_NO_MEMORY, OOM);
    return p;
  }

  /**
   * Runs f with n bytes of the module's memory, freed when f returns.
   * @template T
   * @param {number} n
   * @param {(p: number) => T} f
   */
  with(n, f) {
    const p = this.alloc(n);
    try {
      return f(p);
    } finally {
      this.x.free(p);
    }
  }

  /** A NUL-terminated ASCII string in the module's memory. @param {number} ptr */
  string(ptr) {
    const heap = this.heap();
    let end = ptr;
    while (heap[end] !== 0) end++;
    // The bytes as they are, with no copy into an array first: a result is
    // at most a few hundred characters, well within apply()'s limits.
    return String.fromCharCode.apply(null, /** @type {number[]} */ (/** @type {unknown} */ (heap.subarray(ptr, end))));
  }

  /** The result string of a call, or its KelhashError. @param {number} status */
  finish(status) {
    if (status !== 0) throw new KelhashError(status, this.string(this.x.kelhash_last_error()));
    return this.string(this.x.kelhash_result());
  }

  /**
   * @param {Uint8Array} head
   * @param {Uint8Array} tail
   * @param {number} size
   */
  opensubtitles(head, tail, size) {
    return this.with(head.length + tail.length, (p) => {
      const heap = this.heap();
      heap.set(head, p);
      heap.set(tail, p + head.length);
      return this.finish(this.x.kelhash_opensubtitles_chunks(
        p, BigInt(head.length), p + head.length, BigInt(tail.length), BigInt(size), 0, 0n));
    });
  }

  /**
   * @param {(Uint8Array | null)[]} blocks  four blocks of SHOOTER_BLOCK bytes, or null for a block passed empty
   * @param {number} size
   * @param {Uint8Array | null} name  UTF-8, for a source the fallback name identifies
   */
  shooter(blocks, size, name) {
    const nameBytes = name === null ? 0 : name.length + 1;
    return this.with(4 * SHOOTER_BLOCK + nameBytes, (p) => {
      const heap = this.heap();
      /** @type {(number | bigint)[]} */
      const args = [];
      blocks.forEach((b, i) => {
        const at = p + i * SHOOTER_BLOCK;
        if (b !== null) heap.set(b, at);
        args.push(at, BigInt(b === null ? 0 : b.length));
      });
      let text = 0;
      if (name !== null) {
        text = p + 4 * SHOOTER_BLOCK;
        heap.set(name, text);
        heap[text + name.length] = 0;
      }
      return this.finish(this.x.kelhash_shooter_chunks(...args, BigInt(size), text, 0, 0n));
    });
  }

  /** @param {Uint8Array} bytes  UTF-8 */
  stable(bytes) {
    return this.with(bytes.length + 1 + 8, (p) => {
      const heap = this.heap();
      heap.set(bytes, p);
      heap[p + bytes.length] = 0;
      const word = p + ((bytes.length + 1 + 3) & ~3);
      const status = this.x.kelhash_stable_utf8(p, word);
      if (status !== 0) throw new KelhashError(status, this.string(this.x.kelhash_last_error()));
      return new DataView(this.x.memory.buffer).getInt32(word, true);
    });
  }

  /** A digest's context, to be given back with md5Free. */
  md5Begin() {
    const ctx = this.alloc(this.ctxSize);
    this.x.kelhash_wasm_md5_init(ctx);
    return ctx;
  }

  /** @param {number} ctx @param {Uint8Array} bytes */
  md5Update(ctx, bytes) {
    if (bytes.length === 0) return;
    this.with(bytes.length, (p) => {
      this.heap().set(bytes, p);
      this.x.kelhash_wasm_md5_update(ctx, p, bytes.length);
    });
  }

  /** The digest's 32 uppercase digits. @param {number} ctx */
  md5End(ctx) {
    this.x.kelhash_wasm_md5_final(ctx);
    return this.string(this.x.kelhash_result());
  }

  /** @param {number} ctx */
  md5Free(ctx) {
    this.x.free(ctx);
  }
}

/** @type {Promise<Module> | null} */
let loading = null;

async function instantiate() {
  const bin = atob(wasmBase64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  // The module's one import: told that its memory grew, which nothing here
  // needs to hear, since no view of the memory is kept.
  const { instance } = await WebAssembly.instantiate(bytes, { env: { emscripten_notify_memory_growth() {} } });
  return new Module(/** @type {Exports} */ (/** @type {unknown} */ (instance.exports)));
}

/**
 * The one instance, made on first use. A failed instantiation (a page whose
 * content security policy forbids WebAssembly) is not cached.
 * @returns {Promise<Module>}
 */
export function module() {
  if (loading === null) {
    loading = instantiate().catch((e) => {
      loading = null;
      throw e;
    });
  }
  return loading;
}
