// The WebAssembly module: the library compiled by build.sh, embedded as
// base64, instantiated once on first use, and the calls into it.
//
// The module does no I/O: every byte reaches it from here. It keeps the
// library's two process-wide buffers (the result and the last error), and
// the package's reads are asynchronous, so calls may interleave at every
// await. Each call here therefore places its bytes, calls, and copies the
// result out, with no await in between.
//
// The module's memory grows when an allocation needs it, which replaces its
// ArrayBuffer and detaches every view of the old one. heap() re-takes its
// view when that happened, and a view of the memory is only used between
// allocations; addresses stay valid across growth, so an address is taken
// from a view before anything is allocated. Bytes that a synchronous read
// put in the module's memory already (the scratch area) are passed where
// they lie; any others are copied in. Whatever a call allocates it frees
// before it returns, except the scratch area, which is kept for the next.

import { scalar as scalarBase64, simd as simdBase64 } from '../dist/wasm.js';
import { KelhashError, OOM, STATUS_NO_MEMORY } from './errors.js';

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
    this.view = new Uint8Array(exports.memory.buffer);
    this.scratchAt = 0;
    this.scratchSize = 0;
  }

  /** A view of the whole memory, valid until the next allocation. */
  heap() {
    const buffer = this.x.memory.buffer;
    if (this.view.buffer !== buffer) this.view = new Uint8Array(buffer);
    return this.view;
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

  /**
   * The address of at least n bytes that stay allocated from one call to
   * the next, for a caller that fills them and calls the module without
   * awaiting in between (a cached file's fingerprints, read synchronously
   * into it). It grows, never shrinks: the fingerprints need at most about
   * 140 KiB.
   * @param {number} n
   */
  scratch(n) {
    if (n > this.scratchSize) {
      if (this.scratchAt !== 0) this.x.free(this.scratchAt);
      this.scratchAt = 0;
      this.scratchSize = 0;
      this.scratchAt = this.alloc(n);
      this.scratchSize = n;
    }
    return this.scratchAt;
  }

  /**
   * Runs f with the address of each view in the module's memory, 0 for a
   * null or empty one: a view that lies there already is passed where it lies, the
   * others are copied into one allocation, with `extra` bytes after them at
   * the address f gets second; freed when f returns.
   * @template T
   * @param {(Uint8Array | null)[]} views
   * @param {number} extra
   * @param {(at: number[], rest: number) => T} f
   */
  placed(views, extra, f) {
    // Addresses first: the allocation below may grow the memory, which
    // detaches the views but moves nothing.
    const buffer = this.x.memory.buffer;
    const at = views.map((v) => (v === null || v.length === 0 ? 0 : v.buffer === buffer ? v.byteOffset : -1));
    let n = extra;
    views.forEach((v, i) => {
      if (at[i] < 0) n += /** @type {Uint8Array} */ (v).length;
    });
    if (n === 0) return f(at, 0);
    return this.with(n, (p) => {
      const heap = this.heap();
      let q = p;
      views.forEach((v, i) => {
        if (at[i] >= 0) return;
        heap.set(/** @type {Uint8Array} */ (v), q);
        at[i] = q;
        q += /** @type {Uint8Array} */ (v).length;
      });
      return f(at, q);
    });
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
    // The lengths first: a view of the memory reads as empty once placing
    // the others grew it.
    const headLength = BigInt(head.length);
    const tailLength = BigInt(tail.length);
    return this.placed([head, tail], 0, ([h, t]) => this.finish(this.x.kelhash_opensubtitles_chunks(
      h, headLength, t, tailLength, BigInt(size), 0, 0n)));
  }

  /**
   * @param {(Uint8Array | null)[]} blocks  four blocks of SHOOTER_BLOCK bytes, or null for a block passed empty
   * @param {number} size
   * @param {Uint8Array | null} name  UTF-8, for a source the fallback name identifies
   */
  shooter(blocks, size, name) {
    // The lengths first: a view of the memory (a block read into the
    // scratch area) reads as empty once the name's allocation grew it.
    const lengths = blocks.map((b) => BigInt(b === null ? 0 : b.length));
    return this.placed(blocks, name === null ? 0 : name.length + 1, (at, text) => {
      if (name !== null) {
        const heap = this.heap();
        heap.set(name, text);
        heap[text + name.length] = 0;
      }
      /** @type {(number | bigint)[]} */
      const args = [];
      at.forEach((p, i) => args.push(p, lengths[i]));
      return this.finish(this.x.kelhash_shooter_chunks(...args, BigInt(size), name === null ? 0 : text, 0, 0n));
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

// The smallest module that uses SIMD (a function returning i8x16.splat of
// 0): an engine that validates it runs the SIMD build.
const SIMD_PROBE = new Uint8Array([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, // magic, version 1
  0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7b, // one type: () -> v128
  0x03, 0x02, 0x01, 0x00, // one function of that type
  0x0a, 0x08, 0x01, 0x06, 0x00, 0x41, 0x00, 0xfd, 0x0f, 0x0b, // i32.const 0, i8x16.splat, end
]);

/**
 * Whether this engine runs WebAssembly SIMD. Asked on first use, not at
 * import: where there is no WebAssembly at all (Node's --jitless, a locked
 * down browser) the package still imports, and its calls reject.
 */
export function hasSimd() {
  return WebAssembly.validate(SIMD_PROBE);
}

/** @type {Promise<Module> | null} */
let loading = null;
/** @type {Module | null} */
let ready = null;

/**
 * A new instance of the SIMD build, or of the scalar one.
 * @param {boolean} simd
 */
export async function instantiate(simd) {
  const bin = atob(simd ? simdBase64 : scalarBase64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  // The module's one import: told that its memory grew, which heap() finds
  // out for itself.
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
    loading = Promise.resolve().then(() => instantiate(hasSimd())).then((m) => {
      ready = m;
      return m;
    }, (e) => {
      loading = null;
      throw e;
    });
  }
  return loading;
}

/** The instance if it is made already, for a call that needs no await. */
export function moduleNow() {
  return ready;
}
