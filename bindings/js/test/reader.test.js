// Readers: { size, read(offset, length) } sources of the caller's (a torrent
// stream, object storage). Over the same bytes they hash as the buffer
// functions and the hashes' definitions do; they are asked one read at a
// time, each answer copied before the next; and a read that fails fails the
// hash with its reason, never gives a hash of bytes that are not there. The
// shared cases (the plan, short, long, throwing and refilling readers,
// absurd sizes) are rows of tests/conformance/ (conformance.test.js).

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';

import * as node from '../src/node.js';
import * as browser from '../src/browser.js';
import { READ_ERROR } from '../src/errors.js';
import {
  GOLDEN_NAME, bytesOf, goldenFiles, md5Hex, md5Ref, opensubtitlesRef, randomData, shooterRef, sparse,
} from './helpers.js';

const { KelhashError, fingerprints, md5, opensubtitlesHash, shooterHash } = node;

const MIB = 1 << 20;

// A reader over bytesAt(o, n) that records what it is asked.
function recording(size, bytesAt) {
  const asked = [];
  return {
    asked,
    reader: {
      size,
      async read(offset, length) {
        asked.push([offset, length]);
        return bytesAt(offset, length).slice();
      },
    },
  };
}


async function readError(promise) {
  const e = await promise.then(() => assert.fail('resolved instead of failing'), (x) => x);
  assert.ok(e instanceof KelhashError, `not a KelhashError: ${e && e.stack}`);
  assert.equal(e.status, 1);
  assert.equal(e.message, READ_ERROR);
  return e;
}

// What read() may resolve to, each made from the bytes asked for.
const RESULTS = {
  'Uint8Array': (b) => new Uint8Array(b),
  'Buffer': (b) => Buffer.from(b),
  'ArrayBuffer': (b) => new Uint8Array(b).buffer,
  'DataView in a larger buffer': (b) => {
    const big = new Uint8Array(b.length + 9);
    big.set(b, 4);
    return new DataView(big.buffer, 4, b.length);
  },
  'Uint8Array in a larger buffer': (b) => {
    const big = new Uint8Array(b.length + 9).fill(0x5a);
    big.set(b, 5);
    return big.subarray(5, 5 + b.length);
  },
};

test('golden files through readers of every result type, with a number or a bigint size', async () => {
  for (const f of goldenFiles()) {
    const data = new Uint8Array(await readFile(f.path));
    for (const [kind, make] of Object.entries(RESULTS)) {
      for (const size of [data.length, BigInt(data.length)]) {
        const reader = { size, read: async (o, n) => make(data.subarray(o, o + n)) };
        const what = `${f.file}, ${kind}, ${typeof size}`;
        assert.equal(await opensubtitlesHash(reader), f.opensubtitles, what);
        assert.equal(await shooterHash(reader, { fallbackName: GOLDEN_NAME }), f.shooter, what);
        assert.deepEqual(await fingerprints(reader, { fallbackName: GOLDEN_NAME }),
          { opensubtitles: f.opensubtitles, shooter: f.shooter }, what);
        assert.equal(await md5(reader), f.md5, what);
      }
    }
    // The browser entry takes readers too.
    const reader = { size: data.length, read: async (o, n) => data.subarray(o, o + n) };
    assert.deepEqual(await browser.fingerprints(reader, { fallbackName: GOLDEN_NAME }),
      { opensubtitles: f.opensubtitles, shooter: f.shooter }, f.file);
    assert.equal(await browser.md5(reader), f.md5, f.file);
  }
});

test('random bytes at the size boundaries: a reader hashes as the buffer functions and the definitions', async () => {
  const sizes = [0, 1, 8192, 8193, 12283, 12284, 12285, 12286, 65535, 65536, 65537, 131072, 131073, 3 * MIB + 5];
  for (const size of sizes) {
    const data = randomData(size);
    const name = `clip ${size}.mkv`;
    const reader = { size, read: async (o, n) => data.subarray(o, o + n) };
    const want = {
      opensubtitles: opensubtitlesRef(size, bytesOf(data)),
      shooter: shooterRef(size, bytesOf(data), name),
    };
    assert.deepEqual(await fingerprints(reader, { fallbackName: name }), want, String(size));
    assert.deepEqual(await fingerprints(data, { fallbackName: name }), want, String(size));
    assert.equal(await opensubtitlesHash(reader), await opensubtitlesHash(data), String(size));
    assert.equal(await shooterHash(reader, { fallbackName: name }), await shooterHash(data, { fallbackName: name }));
    assert.equal(await md5(reader), md5Ref(size, bytesOf(data)), String(size));
  }
});

// The ranges the fingerprints ask of a reader are the rows of
// tests/conformance/plan.json (conformance.test.js).
const BIG = 5 * 2 ** 30;

test('MD5 asks a reader for the whole source once, in order, 1 MiB at a time', async () => {
  const size = 3 * MIB + 5;
  const data = randomData(size);
  const { asked, reader } = recording(size, bytesOf(data));
  assert.equal(await md5(reader), md5Hex(data).toUpperCase());
  assert.deepEqual(asked, [[0, MIB], [MIB, MIB], [2 * MIB, MIB], [3 * MIB, 5]]);
});

test('5 GiB through a reader: the definitions\' fingerprints, one read at a time', async () => {
  const third = Math.floor(BIG / 3);
  const content = sparse(BIG, [
    { at: 0, bytes: randomData(70000) },
    { at: third - 100, bytes: randomData(5000) },
    { at: 2 * third - 100, bytes: randomData(5000) },
    { at: 2 ** 32 - 50, bytes: randomData(100) },
    { at: BIG - 70000, bytes: randomData(70000) },
  ]);
  let out = 0;
  let most = 0;
  const asked = [];
  const reader = {
    size: BigInt(BIG),
    async read(o, n) {
      asked.push(o);
      most = Math.max(most, ++out);
      await new Promise((r) => setTimeout(r, 5));
      out--;
      return content(o, n);
    },
  };
  assert.deepEqual(await fingerprints(reader),
    { opensubtitles: opensubtitlesRef(BIG, content), shooter: shooterRef(BIG, content, null) });
  assert.equal(asked.length, 4);
  assert.ok(asked.every((o) => typeof o === 'number'));
  assert.equal(most, 1, 'a read was asked before the one before it was answered');
});

test('a reader that hands back one buffer it refills: copied, so the hashes are right', async () => {
  const size = 200003;
  const data = randomData(size);
  const want = { opensubtitles: opensubtitlesRef(size, bytesOf(data)), shooter: shooterRef(size, bytesOf(data), null) };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // Each of these answers a read with a view of memory that the next read
  // fills with other bytes.
  const refilling = {
    // Fills its one buffer when asked, answers a little later.
    'fills when asked': () => {
      const buf = new Uint8Array(size);
      return async (o, n) => {
        buf.set(data.subarray(o, o + n));
        await sleep(5);
        return buf.subarray(0, n);
      };
    },
    // Fills it just before it answers.
    'fills when it answers': () => {
      const buf = new Uint8Array(size);
      return async (o, n) => {
        await sleep(5);
        buf.set(data.subarray(o, o + n));
        return buf.subarray(0, n);
      };
    },
    // A ring of two buffers: the third read takes the first one again.
    'a ring of two buffers': () => {
      const ring = new Uint8Array(2 * size);
      let next = 0;
      return async (o, n) => {
        const at = next;
        next = (next + 1) % 2;
        const view = ring.subarray(at * size, at * size + n);
        view.set(data.subarray(o, o + n));
        return view;
      };
    },
  };
  for (const [what, make] of Object.entries(refilling)) {
    assert.deepEqual(await fingerprints({ size, read: make() }), want, what);
    assert.equal(await shooterHash({ size, read: make() }), want.shooter, what);
    assert.equal(await md5({ size, read: make() }), md5Hex(data).toUpperCase(), what);
  }
  // ... and so do Node's Buffers, small ones of which share a pool.
  const pooled = await shooterHash({ size: 9000, read: async (o, n) => Buffer.from(data.subarray(o, o + n)) },
    { fallbackName: GOLDEN_NAME });
  assert.equal(pooled, shooterRef(9000, bytesOf(data), GOLDEN_NAME));
});

test('a read that throws or rejects: read error, the reader\'s own error as cause; no bytes: TypeError', async () => {
  const boom = new Error('disk on fire');
  const failing = [
    ['throws', { size: 100000, read() { throw boom; } }, boom],
    ['rejects', { size: 100000, read: async () => { throw boom; } }, boom],
    ['rejects with a string', { size: 100000, read: () => Promise.reject('gone') }, 'gone'],
  ];
  const wrong = [
    ['resolves to nothing', { size: 100000, read: async () => undefined }, 'undefined'],
    ['resolves to an array', { size: 100000, read: async (o, n) => new Array(n).fill(0) }, 'an Array'],
  ];
  for (const hash of [opensubtitlesHash, (r) => shooterHash(r), fingerprints, md5]) {
    for (const [what, reader, cause] of failing) assert.equal((await readError(hash(reader))).cause, cause, what);
    for (const [what, reader, kind] of wrong) {
      await assert.rejects(hash(reader), { name: 'TypeError', message: new RegExp(`must resolve to bytes, not ${kind}$`) },
        what);
    }
  }
});

test('a stream with pieces missing (only its first 1 MiB there yet) gives an error, not a hash', async () => {
  const size = 700 * MIB;
  const data = randomData(MIB);
  const missing = [];
  const reader = {
    size,
    async read(o, n) {
      if (o + n > MIB) {
        const e = new Error(`piece at ${o} not yet available`);
        missing.push(e);
        throw e;
      }
      return data.subarray(o, o + n);
    },
  };
  for (const hash of [opensubtitlesHash, (r) => shooterHash(r), fingerprints, md5]) {
    missing.length = 0;
    const seen = [];
    const e = await readError(hash === md5 ? md5(reader, { onProgress: (d) => seen.push(d) }) : hash(reader));
    assert.ok(missing.includes(e.cause), String(e.cause));
    // MD5 got as far as the bytes that are there, and no further.
    if (hash === md5) assert.deepEqual(seen, [MIB]);
  }
  // With every piece there, the same reader shape hashes.
  const whole = { size: MIB, read: async (o, n) => data.subarray(o, o + n) };
  assert.equal(await md5(whole), md5Hex(data).toUpperCase());
});

test('a reader\'s size: RangeError for a number that is no size, TypeError for no number, at the call', () => {
  const read = async (o, n) => new Uint8Array(n);
  for (const [kind, sizes] of [[RangeError, [1.5, NaN, Infinity, 2 ** 53, -1n, 2n ** 53n]], [TypeError, ['10', null, undefined, {}]]]) {
    for (const size of sizes) {
      for (const api of [node, browser]) {
        for (const name of ['opensubtitlesHash', 'shooterHash', 'fingerprints', 'md5']) {
          assert.throws(() => api[name]({ size, read }), kind, `${name} size ${String(size)}`);
        }
      }
    }
  }
  // Something with a size but no read() is not a reader.
  for (const api of [node, browser]) assert.throws(() => api.fingerprints({ size: 3, read: 'x' }), TypeError);
});
