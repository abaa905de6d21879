// The default limits of a URL's call, on a mocked clock (the sockets are
// real), so that 30 s and 300 s pass at once, and exactly: without a
// `timeout` a request gives up after 30 s with no byte, without a
// `deadline` the fingerprints give up after 300 s and MD5 never does.
//
// A file of its own, run in a process of its own, with the timers mocked
// once, before this process fetches anything. Node 18's mocked timers
// cannot run beside its fetch (undici hands them timers of its own, and
// their queue throws "Cannot read properties of undefined (reading
// 'runAt')"), so there these tests are skipped; the limits are the same
// code on every Node, and run on the newer ones.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, mock, test } from 'node:test';

import { KelhashError, fingerprints, md5, opensubtitlesHash } from '../src/node.js';
import { READ_ERROR } from '../src/errors.js';
import { GOLDEN } from './helpers.js';
import { startServer } from './server.js';

const [major, minor] = process.versions.node.split('.').map(Number);
const skip = major < 20 || (major === 20 && minor < 4)
  ? `Node ${process.versions.node}'s mocked timers break its fetch (Node 20.4 or later runs these)` : false;

let server;

before(async () => {
  if (skip) return;
  server = await startServer(path.join(GOLDEN, 'files'));
  // Node 18 takes a list of the timers to mock, later versions { apis }.
  try {
    mock.timers.enable({ apis: ['setTimeout'] });
  } catch {
    mock.timers.enable(['setTimeout']);
  }
});

after(async () => {
  if (skip) return;
  mock.timers.reset();
  await server.stop();
});

const turns = async (n) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setImmediate(r));
};

const requests = async () => (await server.stats()).requests;

// Starts a call and waits until the server has its first request.
async function started(call) {
  const before = await requests();
  const state = { outcome: null };
  const p = call().then((v) => { state.outcome = v; }, (e) => { state.outcome = e; });
  for (let i = 0; i < 2000 && (await requests()) === before; i++) await turns(1);
  // A stalled body: its headers are in, and the wait starts over.
  await turns(20);
  return { state, p };
}

test('without a timeout of the caller\'s, a request gives up after 30 s with nothing received', { skip }, async () => {
  for (const [what, call] of [
    ['no answer, fingerprints', () => fingerprints(server.url('silent', '200003.bin'), { fallbackName: 'a.avi' })],
    ['no answer, md5', () => md5(server.url('silent', '200003.bin'))],
    ['headers, then no byte', () => opensubtitlesHash(server.url('stall', '200003.bin'))],
  ]) {
    const { state, p } = await started(call);
    mock.timers.tick(29900);
    await turns(20);
    assert.equal(state.outcome, null, `${what}: gave up before 30 s`);
    mock.timers.tick(200);
    await p;
    assert.ok(state.outcome instanceof KelhashError, `${what}: ${state.outcome}`);
    assert.equal(state.outcome.message, READ_ERROR, what);
    assert.equal(state.outcome.cause.message, 'timed out: no byte for 30 s', what);
  }
});

test('without a deadline of the caller\'s, the fingerprints give up after 300 s, MD5 never', { skip }, async () => {
  // A byte each 0.3 s: the timeout (off here) would never fire, the
  // deadline does.
  const drip = server.url('drip', '200003.bin?every=0.3&count=1000000');
  const { state, p } = await started(() => fingerprints(drip, { timeout: Infinity }));
  mock.timers.tick(299900);
  await turns(20);
  assert.equal(state.outcome, null, 'gave up before 300 s');
  mock.timers.tick(200);
  await p;
  assert.ok(state.outcome instanceof KelhashError, String(state.outcome));
  assert.equal(state.outcome.message, READ_ERROR);
  assert.equal(state.outcome.cause.message, 'deadline: 300 s passed');

  // MD5 of a server that never answers, without a timeout: days pass on
  // the clock and it still waits, until the caller gives up.
  const controller = new AbortController();
  const md5Call = await started(() => md5(server.url('silent', '200003.bin'),
    { timeout: Infinity, signal: controller.signal }));
  for (let day = 0; day < 10; day++) {
    mock.timers.tick(24 * 3600 * 1000);
    await turns(5);
  }
  assert.equal(md5Call.state.outcome, null, 'MD5 gave up by itself');
  const reason = new Error('enough');
  controller.abort(reason);
  await md5Call.p;
  assert.equal(md5Call.state.outcome, reason);
});
