// Which engine computes an MD5 in Node: node:crypto where createHash('md5')
// works, the WebAssembly module where it throws (as it does under a FIPS
// policy). createHash is replaced on the built-in module, and the change
// published to its ES exports, so the package's own import sees it; each
// case checks the digests of the golden files against files.tsv.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { readFileSync } from 'node:fs';
import { syncBuiltinESMExports } from 'node:module';
import { test } from 'node:test';

import { md5 } from '../src/node.js';
import { goldenFiles } from './helpers.js';

const original = crypto.createHash;

/** Runs f with createHash('md5') counted, and made to throw when `refuse`. */
async function withCreateHash(refuse, f) {
  let asked = 0;
  crypto.createHash = (algorithm, ...rest) => {
    if (String(algorithm).toLowerCase() === 'md5') {
      asked++;
      if (refuse) throw new Error('error:0308010C:digital envelope routines::unsupported');
    }
    return original.call(crypto, algorithm, ...rest);
  };
  syncBuiltinESMExports();
  try {
    await f();
  } finally {
    crypto.createHash = original;
    syncBuiltinESMExports();
  }
  return asked;
}

for (const [engine, refuse] of [['node:crypto', false], ['the module, createHash refusing MD5', true]]) {
  test(`md5 of the golden files by ${engine}`, async () => {
    const files = goldenFiles();
    const asked = await withCreateHash(refuse, async () => {
      for (const f of files) {
        assert.equal(await md5(f.path), f.md5, `${f.file} by path`);
        assert.equal(await md5(readFileSync(f.path)), f.md5, `${f.file} as bytes`);
      }
    });
    // One createHash per digest: node:crypto was asked every time, and,
    // when it refused, the digests above came from the module.
    assert.equal(asked, 2 * files.length);
  });
}
