// The project's range-capable HTTP test server (tests/http/range_server.py),
// run as a child process on 127.0.0.1 over one directory: it prints its port
// on its first line and serves until its standard input closes. Its /_stats
// count the requests it answered and every byte it wrote, headers included.

import { spawn } from 'node:child_process';
import { get } from 'node:http';
import path from 'node:path';

import { ROOT } from './helpers.js';

export const SERVER_SCRIPT = path.join(ROOT, 'tests', 'http', 'range_server.py');

// The JSON of one of the server's own paths (_stats, _reset), on a
// connection of its own: node:http without an agent, never fetch. Fetch's
// pool is the one the calls under test use, so a count asked through it
// could open a spare connection, take one that a call left open, or (Node
// 18) go out on the connection of a request the server holds unanswered
// and end that request; and a test that wraps the global fetch must not
// wrap this.
function ownJson(port, p) {
  return new Promise((resolve, reject) => {
    const req = get({ host: '127.0.0.1', port, path: `/${p}`, agent: false }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => {
        try {
          resolve(JSON.parse(Buffer.concat(parts).toString()));
        } catch (e) {
          reject(e);
        }
      });
      res.on('error', reject);
    });
    req.on('error', reject);
  });
}

export async function startServer(dir) {
  // The server's standard error holds a traceback for every connection that
  // a test drops on purpose; it is shown only when the server does not start.
  const child = spawn('python3', [SERVER_SCRIPT, dir], { stdio: ['pipe', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => { if (err.length < 10000) err += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const port = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`the test server printed no port within 10 s: ${err}`)), 10000);
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(Number(out.slice(0, nl)));
      }
    });
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`the test server exited (${code}) before printing its port: ${err}`)));
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    port,
    url: (...parts) => `${base}/${parts.join('/')}`,
    stats: () => ownJson(port, '_stats'),
    reset: () => ownJson(port, '_reset'),
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}
