// URLs whose server goes quiet: a request that receives nothing for its
// timeout (30 s, or the caller's `timeout`, in seconds) fails with a read
// error that names the timeout, whether the server never answers or stops
// halfway through a body; a slow server that keeps sending is waited for
// however long the whole takes; and the caller's AbortSignal stops a call at
// once with the signal's reason. defaults.test.js has the default limits.
// The fingerprints' cases of a stalled, dripping or failing range server
// are rows of answers.json (conformance.test.js); here the same test server
// (tests/http/range_server.py) also never answers at all, and stalls or
// trickles a plain GET's body.

import assert from 'node:assert/strict';
import { getEventListeners } from 'node:events';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import * as node from '../src/node.js';
import * as browser from '../src/browser.js';
import { READ_ERROR } from '../src/errors.js';
import { md5Ref, opensubtitlesRef, shooterRef } from './helpers.js';
import { startServer } from './server.js';

const { KelhashError, fingerprints, md5, opensubtitlesHash, shooterHash } = node;

// The file the server serves: byte i is (7 i + 3) mod 256.
const SIZE = 200003;
const content = (o, n) => Uint8Array.from({ length: n }, (_, i) => ((o + i) * 7 + 3) & 255);
const WANT = {
  opensubtitles: opensubtitlesRef(SIZE, content),
  shooter: shooterRef(SIZE, content, null),
  md5: md5Ref(SIZE, content),
};

// silent accepts the connection and never answers; stall sends the headers
// and the first 100 bytes of the body, then nothing; trickle sends
// everything, the headers after 100 ms and then 8 KiB every 60 ms; good
// sends everything at once. A GET with a Range is answered 206 for that
// range, one without 200 for the whole file.
const MODES = {
  silent: 'silent/movie.mkv',
  stall: 'stall/movie.mkv?body=100',
  trickle: `drip/movie.mkv?delay=0.1&every=0.06&count=${Math.ceil(SIZE / 8192)}&piece=8192`,
  good: 'files/movie.mkv',
};

let dir;
let server;

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'kelhash-js-timeout-'));
  writeFileSync(path.join(dir, 'movie.mkv'), content(0, SIZE));
  server = await startServer(dir);
});

after(async () => {
  if (server) await server.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const url = (mode) => server.url(MODES[mode]);

const requestCount = async () => (await server.stats()).requests;

const HASHES = [
  ['fingerprints', (u, o) => fingerprints(u, o)],
  ['opensubtitlesHash', (u, o) => opensubtitlesHash(u, o)],
  ['shooterHash', (u, o) => shooterHash(u, o)],
  ['md5', (u, o) => md5(u, o)],
];

async function rejection(promise) {
  return promise.then(() => assert.fail('resolved instead of failing'), (x) => x);
}

// Resolves once the server has been asked for something more than `count`
// requests in all.
async function requested(count) {
  for (let i = 0; i < 1000 && (await requestCount()) <= count; i++) await new Promise((r) => setTimeout(r, 5));
  assert.ok((await requestCount()) > count, 'no request reached the server');
}

// Resolves once every connection is closed: a call that gave up has
// dropped its connections rather than left them open. Node's fetch lets go
// of the socket of an aborted request only when its pool's keep-alive
// time (4 s) is up.
async function allClosed() {
  for (let i = 0; i < 400 && (await server.stats()).open > 0; i++) await new Promise((r) => setTimeout(r, 20));
  assert.equal((await server.stats()).open, 0, 'a connection was left open');
}

test('a server that never answers, or stops halfway through a body: read error after the timeout',
  { timeout: 60000 }, async () => {
    const cases = [...HASHES.map(([name, hash]) => [`${name} silent`, hash, url('silent')]),
      ['md5 stall', md5, url('stall')]];
    for (const [what, hash, u] of cases) {
      const started = Date.now();
      const e = await rejection(hash(u, { timeout: 0.3 }));
      const took = Date.now() - started;
      assert.ok(e instanceof KelhashError, `${what}: ${e && e.stack}`);
      assert.equal(e.status, 1, what);
      assert.equal(e.message, READ_ERROR, what);
      assert.equal(e.cause.name, 'TimeoutError', what);
      assert.equal(e.cause.message, 'timed out: no byte for 0.3 s', what);
      assert.ok(took >= 290 && took < 3000, `${what}: ${took} ms`);
    }
    await allClosed();
    // The browser entry has the same option.
    const e = await rejection(browser.fingerprints(new URL(url('silent')), { timeout: 0.2 }));
    assert.equal(e.cause.message, 'timed out: no byte for 0.2 s');
  });

test('the timeout is for waiting, not for the whole: an MD5 that keeps receiving slowly is waited for',
  { timeout: 60000 }, async () => {
    // The answer takes longer than the timeout, each of its pieces less.
    const began = Date.now();
    assert.equal(await md5(url('trickle'), { timeout: 0.25 }), WANT.md5);
    assert.ok(Date.now() - began > 1000, `${Date.now() - began} ms`);
    // A timeout longer than a timer takes is none at all, not one that
    // fires at once.
    assert.equal(await md5(url('good'), { timeout: 2 ** 40 }), WANT.md5);
    assert.equal(await md5(url('good'), { timeout: Infinity, deadline: Infinity }), WANT.md5);
  });

test('the caller\'s AbortSignal stops a call at once with the signal\'s reason and drops its connections',
  { timeout: 60000 }, async () => {
    for (const mode of ['silent', 'stall']) {
      for (const [name, hash] of HASHES) {
        const controller = new AbortController();
        const reason = new Error('the user went away');
        const seen = await requestCount();
        const p = rejection(hash(url(mode), { signal: controller.signal }));
        await requested(seen);
        await new Promise((r) => setTimeout(r, 50));
        const started = Date.now();
        controller.abort(reason);
        assert.equal(await p, reason, `${name} ${mode}`);
        assert.ok(Date.now() - started < 2000, `${name} ${mode}: ${Date.now() - started} ms`);
      }
    }
    await allClosed();
    // Without a reason of its own, the signal's is an AbortError, as fetch
    // rejects with.
    const controller = new AbortController();
    const p = rejection(md5(url('stall'), { signal: controller.signal }));
    await new Promise((r) => setTimeout(r, 100));
    controller.abort();
    const e = await p;
    assert.equal(e, controller.signal.reason);
    assert.equal(e.name, 'AbortError');
    // The browser entry has the same option.
    const c2 = new AbortController();
    const p2 = rejection(browser.fingerprints(new URL(url('stall')), { signal: c2.signal }));
    await new Promise((r) => setTimeout(r, 100));
    c2.abort('stop');
    assert.equal(await p2, 'stop');
  });

test('a signal aborted already: rejected with its reason before any request', async () => {
  const reason = new Error('cancelled before it began');
  const seen = await requestCount();
  for (const [name, hash] of HASHES) {
    assert.equal(await rejection(hash(url('good'), { signal: AbortSignal.abort(reason) })), reason, name);
  }
  await new Promise((r) => setTimeout(r, 50));
  assert.equal(await requestCount(), seen);
});

test('a call that succeeds leaves no listener on the signal, and aborting it later changes nothing', async () => {
  const controller = new AbortController();
  const { signal } = controller;
  const both = await fingerprints(url('good'), { signal, timeout: 5 });
  assert.deepEqual(both, { opensubtitles: WANT.opensubtitles, shooter: WANT.shooter });
  assert.equal(await md5(url('good'), { signal }), WANT.md5);
  assert.equal(await shooterHash(url('good'), { signal }), WANT.shooter);
  assert.equal(getEventListeners(signal, 'abort').length, 0);
  controller.abort();
  // Other sources take the options and have no requests to time out or abort.
  const data = content(0, SIZE);
  assert.equal(await md5(data, { signal, timeout: 1 }), WANT.md5);
});
