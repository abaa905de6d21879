// The demo page: the fingerprints of a chosen or dropped file at once, its
// MD5 on request with a progress bar; for a dropped folder or several files,
// a table of them all that fills in as their fingerprints arrive. Everything
// runs in the page; the package reads each File slice by slice.
import { fingerprintsMany, md5, opensubtitlesHash, shooterHash } from '../src/browser.js';

const $ = (id) => document.getElementById(id);
const input = $('file');
const drop = $('drop');
const button = $('md5-button');
const progress = $('progress');

let current = null;
// Each file chosen starts a new generation; results of an older one that
// arrive late are dropped.
let generation = 0;

function formatSize(n) {
  const units = ['bytes', 'KiB', 'MiB', 'GiB', 'TiB'];
  let v = n;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  const exact = `${n.toLocaleString('en')} bytes`;
  return u === 0 ? exact : `${exact} (${v.toFixed(1)} ${units[u]})`;
}

function show(id, text) {
  $(id).textContent = text;
}

function fail(e) {
  show('error', e && e.name === 'KelhashError' ? `${e.message} (status ${e.status})` : String(e));
}

async function choose(file) {
  const g = ++generation;
  current = file;
  document.body.dataset.state = 'hashing';
  show('error', '');
  show('name', file.name);
  show('size', formatSize(file.size));
  show('opensubtitles', '…');
  show('shooter', '…');
  show('md5', '');
  delete $('md5').dataset.state;
  show('percent', '');
  progress.hidden = true;
  progress.value = 0;
  button.disabled = false;
  const [os, sh] = await Promise.allSettled([
    opensubtitlesHash(file),
    shooterHash(file, { fallbackName: file.name }),
  ]);
  if (g !== generation) return;
  show('opensubtitles', os.status === 'fulfilled' ? os.value : '–');
  show('shooter', sh.status === 'fulfilled' ? sh.value : '–');
  if (os.status === 'rejected') fail(os.reason);
  else if (sh.status === 'rejected') fail(sh.reason);
  document.body.dataset.state = 'done';
}

button.addEventListener('click', async () => {
  const g = generation;
  const file = current;
  button.disabled = true;
  progress.hidden = false;
  $('md5').dataset.state = 'hashing';
  try {
    const digest = await md5(file, {
      onProgress(done, total) {
        if (g !== generation) return;
        progress.value = total ? done / total : 1;
        show('percent', `${Math.floor(100 * progress.value)} %`);
      },
    });
    if (g !== generation) return;
    progress.value = 1;
    show('percent', '100 %');
    show('md5', digest);
    $('md5').dataset.state = 'done';
  } catch (e) {
    if (g === generation) fail(e);
  }
});

input.addEventListener('change', () => {
  if (input.files.length > 0) choose(input.files[0]);
});

// The many-file table. Each list of files starts a generation of its own,
// so that a table still filling in stops when another list arrives.
let manyGeneration = 0;

// The files under a dropped directory entry, depth first, the entries of
// each directory in name order so that the table does not depend on the
// order the browser lists them in.
async function walk(entry, out) {
  if (entry.isFile) {
    out.push({ file: await new Promise((resolve, reject) => entry.file(resolve, reject)), name: entry.fullPath.replace(/^\//, '') });
    return;
  }
  if (!entry.isDirectory) return;
  const reader = entry.createReader();
  const children = [];
  // readEntries hands out a directory in batches, until an empty one.
  for (;;) {
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (batch.length === 0) break;
    children.push(...batch);
  }
  children.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  for (const child of children) await walk(child, out);
}

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

function failed(td, e) {
  td.textContent = '–';
  td.classList.add('failed');
  td.title = e && e.name === 'KelhashError' ? `${e.message} (status ${e.status})` : String(e);
}

async function many(list) {
  const g = ++manyGeneration;
  const rows = $('rows');
  const bar = $('many-progress');
  $('many').hidden = false;
  $('many').dataset.state = 'hashing';
  rows.replaceChildren();
  bar.value = 0;
  show('many-count', `0 of ${list.length}`);
  const cells = list.map(({ file, name }) => {
    const row = rows.insertRow();
    cell(row, name);
    cell(row, file.size.toLocaleString('en'));
    return { opensubtitles: cell(row, '…', 'hash'), shooter: cell(row, '…', 'hash') };
  });
  let i = 0;
  const results = fingerprintsMany(list.map((f) => f.file), {
    // A file too small for the Shooter hash is identified by its own name
    // (not the folder path the table shows).
    fallbackName: (file) => file.name,
    onProgress(done, total) {
      if (g !== manyGeneration) return;
      bar.value = total ? done / total : 1;
      show('many-count', `${done} of ${total}`);
    },
  });
  for await (const r of results) {
    if (g !== manyGeneration) return;
    const c = cells[i++];
    if (r.error) {
      failed(c.opensubtitles, r.error);
      failed(c.shooter, r.error);
    } else {
      c.opensubtitles.textContent = r.value.opensubtitles;
      c.shooter.textContent = r.value.shooter;
    }
  }
  bar.value = 1;
  $('many').dataset.state = 'done';
}

$('files').addEventListener('change', () => {
  const files = Array.from($('files').files);
  if (files.length > 0) many(files.map((file) => ({ file, name: file.webkitRelativePath || file.name }))).catch(fail);
});

drop.addEventListener('dragover', (e) => {
  e.preventDefault();
  drop.classList.add('over');
});
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  const files = Array.from(e.dataTransfer.files);
  // The entries are only there during the event: take them now.
  const entries = Array.from(e.dataTransfer.items, (item) => (item.kind === 'file' && item.webkitGetAsEntry
    ? item.webkitGetAsEntry() : null));
  if (files.length === 1 && !(entries[0] && entries[0].isDirectory)) {
    choose(files[0]);
  } else if (entries.length > 0 && entries.every(Boolean)) {
    (async () => {
      const list = [];
      for (const entry of entries) await walk(entry, list);
      await many(list);
    })().catch(fail);
  } else if (files.length > 0) {
    many(files.map((file) => ({ file, name: file.name }))).catch(fail);
  }
});

document.body.dataset.state = 'ready';
