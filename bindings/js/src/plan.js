// The plan: which bytes of a source of `size` bytes each fingerprint needs,
// merged into as few ranges as can be read, and the fingerprints computed
// from what those reads fetched. Ranges are [offset, length].

/** The OpenSubtitles hash reads the first and the last min(size, 65536) bytes. */
export const OPENSUBTITLES_RANGE = 65536;
/** The Shooter hash reads four blocks of 4096 bytes... */
export const SHOOTER_BLOCK = 4096;
/** ...unless the source has at most 8192 bytes: then it hashes the fallback name. */
export const SHOOTER_THRESHOLD = 8192;
/** A URL's first request asks for bytes 0 to 65535: the head, and the size. */
export const FIRST_REQUEST = 65536;

/** @typedef {[number, number]} Range  [offset, length] */
/** @typedef {'opensubtitles' | 'shooter' | 'both'} Request */
/** @typedef {(offset: number, length: number) => Uint8Array} BytesAt */

/** @param {number} size @returns {Range[]} */
function opensubtitlesRanges(size) {
  const m = Math.min(size, OPENSUBTITLES_RANGE);
  return size > m ? [[0, m], [size - m, m]] : [[0, m]];
}

/**
 * The Shooter blocks' offsets in the library's order (not ascending), or
 * none for a source identified by its name.
 * @param {number} size
 */
function shooterOffsets(size) {
  if (size <= SHOOTER_THRESHOLD) return [];
  const third = (size - (size % 3)) / 3;
  return [SHOOTER_BLOCK, third * 2, third, size - 2 * SHOOTER_BLOCK];
}

// A block with fewer than SHOOTER_BLOCK bytes left before the end is hashed
// by the library as zeros when it is passed empty: it is not read.
/** @param {number} size @param {number} offset */
const blockRead = (size, offset) => size - offset >= SHOOTER_BLOCK;

/**
 * Ranges sorted by offset, those that overlap or touch joined into one;
 * empty ones dropped.
 * @param {Range[]} ranges
 * @returns {Range[]}
 */
export function merge(ranges) {
  /** @type {Range[]} */
  const out = [];
  for (const [o, n] of ranges.filter((r) => r[1] > 0).sort((a, b) => a[0] - b[0])) {
    const last = out[out.length - 1];
    if (last !== undefined && o <= last[0] + last[1]) last[1] = Math.max(last[1], o + n - last[0]);
    else out.push([o, n]);
  }
  return out;
}

/**
 * The merged ranges a request reads.
 * @param {number} size
 * @param {Request} request
 * @returns {Range[]}
 */
export function plan(size, request) {
  /** @type {Range[]} */
  const ranges = [];
  if (request !== 'shooter') ranges.push(...opensubtitlesRanges(size));
  if (request !== 'opensubtitles') {
    for (const o of shooterOffsets(size)) if (blockRead(size, o)) ranges.push([o, SHOOTER_BLOCK]);
  }
  return merge(ranges);
}

/**
 * The bytes of any part of the ranges, from what reading each of them
 * fetched.
 * @param {Range[]} ranges  merged
 * @param {Uint8Array[]} data  each range's bytes, in the same order
 * @returns {BytesAt}
 */
export function fetched(ranges, data) {
  return (o, n) => {
    if (n === 0) return new Uint8Array(0);
    const i = ranges.findIndex(([a, m]) => a <= o && o + n <= a + m);
    return data[i].subarray(o - ranges[i][0], o - ranges[i][0] + n);
  };
}

/**
 * @typedef {{
 *   opensubtitles(head: Uint8Array, tail: Uint8Array, size: number): string,
 *   shooter(blocks: (Uint8Array | null)[], size: number, name: Uint8Array | null): string,
 * }} Hasher
 */

/**
 * The fingerprints of a request from the fetched bytes of its plan, in calls
 * that follow each other with no await between them.
 * @param {Hasher} wasm
 * @param {number} size
 * @param {Request} request
 * @param {Uint8Array | null} name  the fallback name as UTF-8
 * @param {BytesAt} bytesAt
 */
export function fingerprintsFrom(wasm, size, request, name, bytesAt) {
  let opensubtitles;
  let shooter;
  if (request !== 'shooter') {
    const [head, tail] = opensubtitlesRanges(size);
    const h = bytesAt(...head);
    opensubtitles = wasm.opensubtitles(h, tail === undefined ? h : bytesAt(...tail), size);
  }
  if (request !== 'opensubtitles') {
    const offsets = shooterOffsets(size);
    const blocks = offsets.length === 0 ? [null, null, null, null]
      : offsets.map((o) => (blockRead(size, o) ? bytesAt(o, SHOOTER_BLOCK) : null));
    shooter = wasm.shooter(blocks, size, name);
  }
  return { opensubtitles, shooter };
}
