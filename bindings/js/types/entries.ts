// The declarations (index.d.ts) against the code, both ways: each entry
// exports every value the declarations name, with the declared types, and
// nothing of another type under a declared name. `npm test` runs tsc over
// this file and over src/ with checkJs, so the two cannot drift apart.
import * as node from '../src/node.js';
import * as browser from '../src/browser.js';
import type * as declared from '../index.js';

export const fromNode: typeof declared = node;
export const fromBrowser: typeof declared = browser;
export const toNode: typeof node = {} as typeof declared;
export const toBrowser: typeof browser = {} as typeof declared;
