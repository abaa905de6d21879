// fingerprintsMany over the golden files, a missing path, a source of the
// wrong type, a golden file by URL and the failing URL of answers.json's
// range-ignored row, from the project's test server, at several concurrencies: each result is what fingerprints()
// gives for its source, in input order, and onProgress counts them; the
// sources are taken lazily from sync and async iterables, one that throws
// included.

import assert from 'node:assert/strict';
import path from 'node:path';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';

import { fingerprints, fingerprintsMany } from '../src/node.js';
import {
  GOLDEN, GOLDEN_NAME, ROOT, bytesOf, goldenFiles, opensubtitlesRef, randomData, shooterRef, stableRef,
} from './helpers.js';
import { startServer } from './server.js';

let server;
before(async () => {
  server = await startServer(path.join(GOLDEN, 'files'));
});
after(() => server?.stop());

const ignored = JSON.parse(readFileSync(path.join(ROOT, 'tests', 'conformance', 'answers.json'), 'utf8'))
  .rows.find((r) => r.name === 'range-ignored');

const opts = { fallbackName: GOLDEN_NAME };

for (const concurrency of [1, 2, 16]) {
  test(`fingerprintsMany at concurrency ${concurrency} equals one call per source`, async () => {
    const files = goldenFiles();
    const base = `http://127.0.0.1:${server.port}`;
    const sources = [...files.map((f) => f.path), path.join(GOLDEN, 'no-such-file'), 42,
      ignored.url.replaceAll('{base}', base), `${base}/files/${files[0].file}`, files[0].path];
    const progress = [];
    const got = [];
    for await (const r of fingerprintsMany(sources, { ...opts, concurrency, onProgress: (d, t) => progress.push([d, t]) })) {
      got.push(r);
    }
    assert.deepEqual(got.map((r) => r.source), sources);
    for (const [i, f] of files.entries()) {
      assert.deepEqual(got[i].value, { opensubtitles: f.opensubtitles, shooter: f.shooter }, f.file);
    }
    for (const [i, r] of got.entries()) {
      const one = await Promise.resolve().then(() => fingerprints(sources[i], opts)).then((value) => ({ value }), (error) => ({ error }));
      assert.deepEqual(r.value, one.value, String(sources[i]));
      assert.equal(r.error?.constructor, one.error?.constructor, String(sources[i]));
      assert.equal(r.error?.message, one.error?.message, String(sources[i]));
      assert.equal(r.error?.status, one.error?.status, String(sources[i]));
    }
    assert.equal(got[files.length].error.message, 'cannot open file');
    assert.ok(got[files.length + 1].error instanceof TypeError);
    assert.equal(got[files.length + 2].error.message, ignored.expect.message);
    assert.deepEqual(got[files.length + 3].value, got[0].value);
    assert.deepEqual(progress, sources.map((_, i) => [i + 1, sources.length]));
  });
}

test('fingerprintsMany keeps at most `concurrency` sources in flight', async () => {
  const bytes = new Uint8Array(20000).map((_, i) => (i * 7) & 255);
  const want = await fingerprints(bytes);
  for (const concurrency of [1, 2, 16]) {
    let open = 0;
    let most = 0;
    const readers = Array.from({ length: 10 }, () => ({
      size: bytes.length,
      async read(o, n) {
        most = Math.max(most, ++open);
        await new Promise((r) => setTimeout(r, 10));
        open--;
        return bytes.subarray(o, o + n);
      },
    }));
    for await (const r of fingerprintsMany(readers, { concurrency })) assert.deepEqual(r.value, want);
    assert.equal(most, Math.min(concurrency, readers.length), `concurrency ${concurrency}`);
  }
});

test('fingerprintsMany rejects a concurrency that is not a whole number from 1', async () => {
  for (const concurrency of [0, -1, 1.5, '2']) {
    await assert.rejects(fingerprintsMany([], { concurrency }).next(), TypeError);
  }
});

test('fingerprintsMany takes a function for each source\'s fallback name; one that throws fails that source only', async () => {
  const files = goldenFiles();
  const sources = files.map((f) => f.path);
  const refused = new Error('no name for this one');
  const small = files.findIndex((f) => f.size > 0 && f.size <= 8192);
  const asked = [];
  const fallbackName = (source, index) => {
    asked.push([source, index]);
    if (index === small) throw refused;
    if (index === small + 1) return undefined;
    return `episode ${index}.mkv`;
  };
  const got = [];
  for await (const r of fingerprintsMany(sources, { fallbackName, concurrency: 3 })) got.push(r);
  assert.deepEqual(asked, sources.map((s, i) => [s, i]));
  for (const [i, f] of files.entries()) {
    const r = got[i];
    assert.equal(r.source, f.path);
    if (i === small) {
      assert.equal(r.error, refused);
    } else if (f.size > 8192) {
      assert.deepEqual(r.value, { opensubtitles: f.opensubtitles, shooter: f.shooter }, f.file);
    } else if (i === small + 1) {
      assert.equal(r.error.status, 2, f.file); // no name: as fingerprints() without one
    } else {
      assert.deepEqual(r.value, { opensubtitles: f.opensubtitles, shooter: String(stableRef(`episode ${i}.mkv`)) }, f.file);
    }
  }
});

// Sources of several sizes as bytes, with their fingerprints by definition.
const DATA = [0, 100, 9000, 70000, 200003].map((n) => randomData(n));
const WANT = DATA.map((d) => ({
  opensubtitles: opensubtitlesRef(d.length, bytesOf(d)),
  shooter: shooterRef(d.length, bytesOf(d), GOLDEN_NAME),
}));

// The iterables of DATA: a generator, an async generator that waits before
// each source; each records how many it has given. `fail` throws after
// that many; `endless` never ends (DATA over and over).
function iterables({ fail = -1, endless = false } = {}) {
  const counts = { sync: 0, async: 0 };
  const closed = { sync: false, async: false };
  const refused = new Error('the listing failed');
  function* sync() {
    try {
      for (let i = 0; endless || i < DATA.length; i++) {
        if (i === fail) throw refused;
        counts.sync++;
        yield DATA[i % DATA.length];
      }
    } finally {
      closed.sync = true;
    }
  }
  async function* later() {
    try {
      for (let i = 0; endless || i < DATA.length; i++) {
        await new Promise((r) => setTimeout(r, 2));
        if (i === fail) throw refused;
        counts.async++;
        yield DATA[i % DATA.length];
      }
    } finally {
      closed.async = true;
    }
  }
  return { sources: { sync: sync(), async: later() }, counts, closed, refused };
}

test('fingerprintsMany takes sources lazily from sync and async iterables, at most `concurrency` ahead', async () => {
  for (const concurrency of [1, 2, 16]) {
    for (const kind of ['sync', 'async']) {
      const { sources, counts } = iterables();
      const got = [];
      const progress = [];
      const onProgress = (d, t) => progress.push([d, t]);
      for await (const r of fingerprintsMany(sources[kind], { concurrency, fallbackName: GOLDEN_NAME, onProgress })) {
        // Taken but not yielded yet: this one included, at most concurrency.
        assert.ok(counts[kind] - got.length <= concurrency, `${kind} at ${concurrency}: ${counts[kind]} taken, ${got.length} yielded`);
        assert.ok(DATA.includes(r.source));
        got.push(r.value);
      }
      assert.deepEqual(got, WANT, `${kind} at ${concurrency}`);
      // The count is known once the iterable has ended, not before: its
      // end is seen when a source more is asked for, with fewer than
      // `concurrency` in flight.
      const ends = DATA.length - concurrency + 1;
      assert.deepEqual(progress, DATA.map((_, i) => [i + 1, i < ends ? undefined : DATA.length]), `${kind} at ${concurrency}`);
    }
  }
});

test('fingerprintsMany closed early takes no more sources and closes an endless iterable', async () => {
  for (const kind of ['sync', 'async']) {
    const { sources, counts, closed } = iterables({ endless: true });
    const got = [];
    for await (const r of fingerprintsMany(sources[kind], { concurrency: 3, fallbackName: GOLDEN_NAME })) {
      got.push(r.value);
      if (got.length === 7) break;
    }
    assert.deepEqual(got, [...WANT, ...WANT].slice(0, 7), kind);
    assert.ok(counts[kind] <= 7 + 3, `${kind}: ${counts[kind]} taken`);
    assert.equal(closed[kind], true, kind);
  }
});

test('fingerprintsMany over an iterable that throws yields what it gave first, then throws its error', async () => {
  for (const concurrency of [1, 2, 16]) {
    for (const kind of ['sync', 'async']) {
      const { sources, refused } = iterables({ fail: 3 });
      const got = [];
      const e = await (async () => {
        for await (const r of fingerprintsMany(sources[kind], { concurrency, fallbackName: GOLDEN_NAME })) got.push(r.value);
      })().then(() => assert.fail('no error'), (x) => x);
      assert.equal(e, refused, `${kind} at ${concurrency}`);
      assert.deepEqual(got, WANT.slice(0, 3), `${kind} at ${concurrency}`);
    }
  }
});

test('fingerprintsMany refuses what is not iterable', async () => {
  for (const sources of [42, null, { length: 2 }]) {
    await assert.rejects(fingerprintsMany(sources).next(), TypeError, String(sources));
  }
});
