// Hostile tests of a regular file's fingerprints, read synchronously into
// the module's memory: a file that changes between its stat and its reads,
// a FIFO put in its place, many calls of every kind interleaved with it
// while the memory grows, and a file whose size reads as 0 but holds bytes. The oracles: the hashes' definitions (helpers.js)
// over bytes read here with readSync, node:crypto, the stable hash's
// definition.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { syncBuiltinESMExports } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';

import { fingerprints, fingerprintsMany, md5, opensubtitlesHash, shooterHash, stableHash } from '../src/node.js';
import { moduleNow } from '../src/wasm.js';
import { bytesOf, md5Ref, opensubtitlesRef, randomData, shooterRef, stableRef, tempDir } from './helpers.js';

const NAME = 'movie.avi';

// The bytes of a file at an offset, read here.
function fileBytesAt(file) {
  return (o, n) => {
    const buf = new Uint8Array(n);
    const fd = fs.openSync(file, 'r');
    try {
      let got = 0;
      while (got < n) {
        const r = fs.readSync(fd, buf, got, n - got, o + got);
        if (r === 0) break;
        got += r;
      }
      return buf;
    } finally {
      fs.closeSync(fd);
    }
  };
}

function definition(file) {
  const size = fs.statSync(file).size;
  const at = fileBytesAt(file);
  return { opensubtitles: opensubtitlesRef(size, at), shooter: shooterRef(size, at, NAME) };
}

// Runs f once, right after the next call of fs[name], with what it returned:
// the change lands between the binding's stat (or fstat) and what follows.
function after(name, f) {
  const original = fs[name];
  fs[name] = (...args) => {
    const r = original(...args);
    fs[name] = original;
    syncBuiltinESMExports();
    f();
    return r;
  };
  syncBuiltinESMExports();
}

test('a file that changes between its stat and its reads', async (t) => {
  const dir = tempDir(t);
  await fingerprints(new Uint8Array(100), { fallbackName: NAME }); // the module loaded: the reads are synchronous
  const cases = [
    // Shrunk after the size was taken: a range cannot be read whole.
    { what: 'shrinks below its tail', change: (f) => fs.truncateSync(f, 70000), fails: true },
    { what: 'shrinks by a byte', change: (f) => fs.truncateSync(f, 199999), fails: true },
    { what: 'empties', change: (f) => fs.truncateSync(f, 0), fails: true },
    // Grown: the size taken is hashed, from bytes that did not change.
    { what: 'grows', change: (f) => fs.appendFileSync(f, randomData(5000)), fails: false },
  ];
  for (const { what, change, fails } of cases) {
    const file = path.join(dir, `${what}.bin`);
    fs.writeFileSync(file, randomData(200000));
    const before = definition(file);
    after('fstatSync', () => change(file));
    const got = await fingerprints(file, { fallbackName: NAME }).then((v) => ({ v }), (e) => ({ e }));
    if (fails) {
      assert.equal(got.e?.name, 'KelhashError', what);
      assert.match(got.e.message, /^read error/, what);
      assert.match(String(got.e.cause?.message), /short read: \d+ bytes asked at offset \d+, \d+ returned/, what);
    } else {
      assert.deepEqual(got.v, before, what);
    }
  }
});

// Run in a child of its own, with a time limit: a synchronous open of the
// FIFO would block the event loop, and the test runner with it.
const FIFO_CHILD = `
import fs from 'node:fs';
import { spawnSync } from 'node:child_process';
import { syncBuiltinESMExports } from 'node:module';
const { fingerprints } = await import(process.argv[1]);
const [file, fifo] = process.argv.slice(2);
const outcome = (p) => p.then((v) => JSON.stringify(v), (e) => e.name + ': ' + e.message);
// What a FIFO gives, with a writer, when it is a FIFO from the start.
const alone = outcome(fingerprints(fifo));
const writer = await fs.promises.open(fifo, 'w');
const want = await alone;
await writer.close();
await fingerprints(new Uint8Array(10), { fallbackName: 'x' });
const statSync = fs.statSync;
fs.statSync = (...args) => {
  const st = statSync(...args);
  fs.statSync = statSync;
  syncBuiltinESMExports();
  fs.renameSync(file, file + '.old');
  spawnSync('mkfifo', [file]);
  return st;
};
syncBuiltinESMExports();
const call = outcome(fingerprints(file));
const ticked = await Promise.race([new Promise((r) => setTimeout(() => r(true), 50)), call.then(() => false)]);
const w = await fs.promises.open(file, 'w');
const got = await call;
await w.close();
console.log(JSON.stringify({ want, got, ticked }));
`;

test('a FIFO put in the place of a file after its stat holds no thread', { skip: process.platform === 'win32' }, (t) => {
  const dir = tempDir(t);
  const fifo = path.join(dir, 'fifo');
  const file = path.join(dir, 'file');
  fs.writeFileSync(file, randomData(100000));
  assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
  const child = spawnSync(process.execPath, ['--input-type=module', '-e', FIFO_CHILD,
    new URL('../src/node.js', import.meta.url).href, file, fifo], { encoding: 'utf8', timeout: 20000 });
  assert.equal(child.signal, null, 'the child was killed: it hung');
  assert.equal(child.status, 0, child.stderr);
  const { want, got, ticked } = JSON.parse(child.stdout);
  assert.match(want, /^KelhashError: /);
  // The event loop went on while the call waited for a writer, as for any
  // FIFO, and the outcome is a FIFO's.
  assert.equal(ticked, true);
  assert.equal(got, want);
});

test('a fallback name whose copy grows the module memory after a file was read into it', async (t) => {
  const dir = tempDir(t);
  await fingerprints(new Uint8Array(100), { fallbackName: NAME });
  // Longer than the whole memory: placing it must grow the memory, which
  // detaches the views of the blocks just read.
  const name = 'n'.repeat(moduleNow().x.memory.buffer.byteLength + (1 << 20));
  for (const size of [100000, 5000]) {
    const file = path.join(dir, `${size}.bin`);
    fs.writeFileSync(file, randomData(size));
    const at = fileBytesAt(file);
    assert.deepEqual(await fingerprints(file, { fallbackName: name }),
      { opensubtitles: opensubtitlesRef(size, at), shooter: shooterRef(size, at, name) }, String(size));
  }
});

test('many calls of every kind interleaved with files read into the module memory', async (t) => {
  const dir = tempDir(t);
  const sizes = [0, 1, 8191, 8192, 8193, 12288, 65535, 65536, 65537, 139264, 139265, 3 << 20];
  const files = sizes.map((n, i) => {
    const f = path.join(dir, `${i}.bin`);
    fs.writeFileSync(f, randomData(n));
    return f;
  });
  // A sparse file of 5 GiB with random bytes where the hashes read.
  const big = path.join(dir, 'sparse.bin');
  const bigSize = 5 * 2 ** 30 + 12345;
  const fd = fs.openSync(big, 'w');
  fs.ftruncateSync(fd, bigSize);
  const third = Math.floor(bigSize / 3);
  for (const o of [0, 4096, third, third * 2, bigSize - 65536]) fs.writeSync(fd, randomData(65536), 0, 65536, o);
  fs.closeSync(fd);
  files.push(big);
  const want = files.map((f) => definition(f));
  const long = path.join(dir, 'md5.bin');
  fs.writeFileSync(long, randomData(24 << 20));
  const longMd5 = md5Ref(24 << 20, fileBytesAt(long));
  // A text that grows the module's memory, between and during the calls.
  const text = 'κελ'.repeat(11 << 20);
  const textHash = stableRef(text);

  for (let round = 0; round < 3; round++) {
    const calls = [];
    const expect = [];
    files.forEach((f, i) => {
      calls.push(fingerprints(f, { fallbackName: NAME }));
      expect.push(want[i]);
      if (i % 4 === 0) {
        calls.push(stableHash(text));
        expect.push(textHash);
      }
    });
    calls.push(md5(long));
    expect.push(longMd5);
    calls.push((async () => {
      const out = [];
      for await (const r of fingerprintsMany([...files].reverse(), { concurrency: 5, fallbackName: NAME })) {
        out.push(r.error ?? r.value);
      }
      return out;
    })());
    expect.push([...want].reverse());
    // The same files as bytes in memory: read by the async way, copied in.
    calls.push(Promise.all(files.slice(0, -1).map((f) => fingerprints(fs.readFileSync(f), { fallbackName: NAME }))));
    expect.push(want.slice(0, -1));
    assert.deepEqual(await Promise.all(calls), expect, `round ${round}`);
  }
});

// A /proc file says 0 bytes and holds more: it is read to its end and hashed
// as the bytes it gives, by every function and in every form of a file, as
// the command hashes it. An empty file stays the empty file.
const PROC = '/proc/version'; // its bytes do not change between reads
const procSkip = (() => {
  try {
    return fs.statSync(PROC).isFile() && fs.statSync(PROC).size === 0 ? false : `${PROC}'s size does not read as 0`;
  } catch {
    return `no ${PROC}`;
  }
})();

test('a file whose size reads as 0 is hashed as the bytes it holds', { skip: procSkip }, async (t) => {
  const empty = path.join(tempDir(t), 'empty');
  fs.writeFileSync(empty, '');
  const fh = await fs.promises.open(PROC, 'r');
  try {
    for (const file of [PROC, empty]) {
      const data = fs.readFileSync(file);
      if (file === PROC) assert.ok(data.length > 0);
      const want = { opensubtitles: opensubtitlesRef(data.length, bytesOf(data)), shooter: shooterRef(data.length, bytesOf(data), NAME) };
      const forms = file === PROC ? [file, new URL(`file://${file}`), fh] : [file];
      for (const form of forms) {
        const what = `${file} as ${form.constructor.name}`;
        assert.deepEqual(await fingerprints(form, { fallbackName: NAME }), want, what);
        assert.equal(await opensubtitlesHash(form), want.opensubtitles, what);
        assert.equal(await shooterHash(form, { fallbackName: NAME }), want.shooter, what);
        assert.equal(await md5(form), md5Ref(data.length, bytesOf(data)), what);
      }
      for (const concurrency of [1, 3]) {
        const got = [];
        for await (const r of fingerprintsMany([file, file, file], { concurrency, fallbackName: NAME })) got.push(r.error ?? r.value);
        assert.deepEqual(got, [want, want, want], `${file} at concurrency ${concurrency}`);
      }
    }
  } finally {
    await fh.close();
  }
});
