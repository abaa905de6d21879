// The rules every host keeps, as the rows of tests/conformance/: the plan
// (the ranges a reader is asked for, and what a URL asks in its second
// round), the HTTP answers of the project's range server, and the readers
// that behave in named ways. Each row is a test of its own.

import assert from 'node:assert/strict';
import { closeSync, ftruncateSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import * as node from '../src/node.js';
import { FIRST_REQUEST, OPENSUBTITLES_RANGE, SHOOTER_BLOCK, SHOOTER_THRESHOLD } from '../src/plan.js';
import { GOLDEN, goldenFiles } from './helpers.js';
import { startServer } from './server.js';

const { KelhashError, fingerprints, md5, opensubtitlesHash, shooterHash } = node;

const TABLES = path.join(GOLDEN, '..', 'conformance');
const table = (name) => JSON.parse(readFileSync(path.join(TABLES, `${name}.json`), 'utf8'));
const forJs = (rows) => rows.filter((r) => r.hosts === undefined || r.hosts.includes('js'));

const planTable = table('plan');
const answers = table('answers');
const readers = table('readers');
const golden = new Map(goldenFiles().map((f) => [f.file, f]));

// A request of a table, as this package makes it.
function call(request, source, options = {}) {
  const name = { fallbackName: answers.fallback_name };
  switch (request) {
    case 'opensubtitles': return opensubtitlesHash(source, options);
    case 'shooter': return shooterHash(source, { ...name, ...options });
    case 'both': return fingerprints(source, { ...name, ...options });
    case 'fingerprints': return fingerprints(source, { ...name, ...options });
    case 'md5': return md5(source, options);
    default: throw new Error(`no such request: ${request}`);
  }
}

function wanted(request, file) {
  const f = golden.get(file);
  assert.ok(f, `no golden file ${file}`);
  return request === 'md5' ? f.md5 : { opensubtitles: f.opensubtitles, shooter: f.shooter };
}

// The texts a failure shows: its message and its causes, each with its name.
function texts(e) {
  const out = [];
  for (let c = e, i = 0; c !== undefined && c !== null && i < 6; c = c.cause, i++) {
    out.push(c instanceof Error ? `${c.name}: ${c.message}` : String(c));
  }
  return out;
}

// An outcome against a row's expect: the golden result, a read error, or
// an argument or type error of this package's own.
async function judge(row, start) {
  const { expect } = row;
  let promise;
  try {
    promise = start();
  } catch (e) {
    if (expect.error === 'argument') return assert.ok(e instanceof RangeError, `${row.name}: ${e}`);
    if (expect.error === 'type') return assert.ok(e instanceof TypeError, `${row.name}: ${e}`);
    throw e;
  }
  const outcome = await promise.then((value) => ({ value }), (error) => ({ error }));
  if (expect.result) {
    assert.ok(!('error' in outcome), `${row.name}: ${outcome.error && texts(outcome.error).join(' <- ')}`);
    assert.deepEqual(outcome.value, wanted(row.request, row.file), row.name);
    return null;
  }
  assert.ok('error' in outcome, `${row.name}: resolved to ${JSON.stringify(outcome.value)}`);
  const e = outcome.error;
  if (expect.error === 'type') return assert.ok(e instanceof TypeError, `${row.name}: ${e}`);
  assert.ok(e instanceof KelhashError, `${row.name}: not a KelhashError: ${e && e.stack}`);
  assert.equal(e.status, expect.status, row.name);
  assert.match(e.message, new RegExp(`^(?:${expect.message})$`), row.name);
  if (expect.cause !== null && expect.cause !== undefined) {
    assert.ok(e.cause instanceof Error, `${row.name}: no cause`);
    assert.match(e.cause.message, new RegExp(expect.cause), row.name);
  }
  return e;
}

test('the constants are the tables\'', () => {
  assert.deepEqual({ OPENSUBTITLES_RANGE, SHOOTER_BLOCK, SHOOTER_THRESHOLD, FIRST_REQUEST }, planTable.constants);
});

describe('plan.json', () => {
  let dir;
  let server;
  before(async () => {
    // Sparse files of every size of the table, for the URLs' second round.
    dir = mkdtempSync(path.join(tmpdir(), 'kelhash-js-plan-'));
    for (const size of new Set(planTable.rows.map((r) => r.size))) {
      const fd = openSync(path.join(dir, `${size}.bin`), 'w');
      ftruncateSync(fd, size);
      closeSync(fd);
    }
    server = await startServer(dir);
  });
  after(async () => {
    await server?.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  for (const row of planTable.rows) {
    test(`${row.size} bytes, ${row.request}`, async () => {
      // A reader asked for each merged range once, in offset order, with
      // offsets and lengths as numbers.
      const asked = [];
      const reader = {
        size: row.size,
        async read(offset, length) {
          asked.push([offset, length]);
          return new Uint8Array(length);
        },
      };
      await call(row.request, reader);
      assert.deepEqual(asked, row.ranges);
      // A URL: the first request, then the second round, all at once.
      await server.reset();
      await call(row.request, server.url('files', `${row.size}.bin`));
      const { log } = await server.stats();
      const ranges = log.map(([, range]) => range);
      assert.equal(ranges[0], `bytes=0-${FIRST_REQUEST - 1}`);
      assert.deepEqual(ranges.slice(1).sort(), row.second_round.map(([o, n]) => `bytes=${o}-${o + n - 1}`).sort());
    });
  }
});

describe('answers.json', () => {
  let server;
  before(async () => {
    server = await startServer(path.join(GOLDEN, 'files'));
  });
  after(() => server?.stop());

  for (const row of forJs(answers.rows)) {
    test(row.name, async () => {
      const hostport = `127.0.0.1:${server.port}`;
      const url = row.url.replaceAll('{base}', `http://${hostport}`).replaceAll('{hostport}', hostport);
      await server.reset();
      const started = Date.now();
      const e = await judge(row, () => call(row.request, url, row.options));
      const took = (Date.now() - started) / 1000;
      if (row.max_seconds !== undefined) assert.ok(took < row.max_seconds, `${row.name}: ${took} s`);
      if (row.max_requests !== undefined) {
        const { requests } = await server.stats();
        assert.ok(requests <= row.max_requests, `${row.name}: ${requests} requests`);
      }
      for (const t of e === null || e === undefined ? [] : texts(e)) {
        if (row.secret) assert.ok(!t.includes(row.secret), `${row.name}: the secret is shown in ${t}`);
        // eslint-disable-next-line no-control-regex
        if (row.no_control) assert.doesNotMatch(t, /[\x00-\x08\x0b-\x1f\x7f-\x9f]/, row.name);
      }
    });
  }
});

// A reader, or a Blob-like, over a golden file's bytes (repeated `repeat`
// times), that behaves as the row names it.
function behaving(row, data) {
  const size = row.size;
  const holds = row.holds ?? data.length;
  const at = (o, n) => data.subarray(Math.min(o, holds), Math.min(o + n, holds));
  const reused = new Uint8Array(data.length + 1);
  const blob = new Blob([data.subarray(0, holds)]);
  switch (row.behaviour) {
    case 'exact': return { size, read: async (o, n) => data.slice(o, o + n) };
    case 'short': return { size, read: async (o, n) => data.slice(o, o + n - 1) };
    case 'long': return { size, read: async (o, n) => data.slice(o, o + n + 1) };
    case 'ends-early': return { size, read: async (o, n) => at(o, n).slice() };
    case 'throws': return { size, read() { throw new Error('reader failed'); } };
    case 'reused-buffer': return {
      size,
      async read(o, n) {
        reused.set(data.subarray(o, o + n));
        return reused.subarray(0, n);
      },
    };
    case 'returns-text': return { size, read: async (o, n) => 'x'.repeat(n) };
    case 'blob-size-lies': return { size, slice: (a, b) => blob.slice(a, b), arrayBuffer: () => blob.arrayBuffer() };
    case 'blob-slice-ignores-bounds': return { size, slice: () => blob, arrayBuffer: () => blob.arrayBuffer() };
    default: throw new Error(`no such behaviour: ${row.behaviour}`);
  }
}

describe('readers.json', () => {
  for (const row of forJs(readers.rows)) {
    test(row.name, { timeout: 10000 }, async () => {
      const file = readFileSync(path.join(GOLDEN, 'files', row.file));
      const data = new Uint8Array(file.length * (row.repeat ?? 1));
      for (let at = 0; at < data.length; at += file.length) data.set(file, at);
      await judge(row, () => call(row.request, behaving(row, data)));
    });
  }
});
