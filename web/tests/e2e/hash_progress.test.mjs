// The hash progress row in the real window: a folder of a few thousand candidates is hashed from the
// duplicates screen while the page itself samples the row at every change and every frame. The
// figure and the bar must show the same number at every moment, never go back, and the run must
// not flood the window with one event per file.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { AppSession, freshHome, startDisplay } from './harness.mjs';

const KB = 1024;
const SINGLES = 10000; // equal in size, each its own content: sampled, then skipped
const PAIRS = 1000; // two copies each: read whole
const CANDIDATES = SINGLES + 2 * PAIRS;
// One event per whole percent, the first report and the last.
const MOST_EVENTS = 100 + 2;

function block(seed, size) {
  const out = Buffer.alloc(size);
  for (let i = 0; i < size; i += 4) out.writeUInt32LE((seed * 2654435761 + i * 40503) >>> 0, i);
  return out;
}

function writeTree(root) {
  for (let d = 0; d < 30; d++) mkdirSync(join(root, `k${d}`), { recursive: true });
  for (let i = 0; i < SINGLES; i++) writeFileSync(join(root, `k${i % 30}`, `tek-${i}.bin`), block(i + 1, KB));
  for (let i = 0; i < PAIRS; i++) {
    const bytes = block(100_000 + i, 8 * KB);
    writeFileSync(join(root, `k${i % 30}`, `çift-${i}-a.bin`), bytes);
    writeFileSync(join(root, `k${(i + 7) % 30}`, `çift-${i}-b.bin`), bytes);
  }
}

describe('the hash progress row in the window', () => {
  let display;
  let home;
  let app;
  let root;

  before(async () => {
    display = await startDisplay({ width: 1600, height: 1000 });
    home = freshHome();
    root = join(home.root, 'çok');
    writeTree(root);
    app = await AppSession.launch({ display, home });
  });
  after(async () => {
    await app?.close();
    home?.remove();
    await display?.stop();
  });

  test('the figure and the bar move together, never back, on a few events', async (t) => {
    const volume = await app.invoke('volume_add', { path: root });
    await app.scan(volume.id);
    await app.refresh();
    await app.waitForElement('.vol-card');
    await app.nav('Yinelenenler');
    await app.waitForScript((id) => document.querySelector('.dup-page select')?.value === String(id), {}, volume.id);
    await app.waitForElement('.dup-groups', { text: 'Grup yok. Tarama + Hash çalıştırın.' });

    await app.record('job_progress');
    // The page samples the row itself: at every change of the row and at every frame.
    await app.exec(() => {
      const samples = [];
      window.__rowSamples = samples;
      const sample = () => {
        const row = document.querySelector('.dup-progress');
        if (!row) return;
        const track = row.querySelector('.dup-track').getBoundingClientRect().width;
        const fill = row.querySelector('.dup-fill').getBoundingClientRect().width;
        samples.push({ figure: row.querySelector('.dup-pct').textContent, share: (fill / track) * 100 });
      };
      new MutationObserver(sample).observe(document.querySelector('.dup-page'), {
        subtree: true,
        childList: true,
        characterData: true,
        attributes: true,
      });
      const frame = () => {
        sample();
        if (!window.__stopSampling) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
    await app.click(await app.waitForElement('.dup-controls .btn-primary:not([disabled])', { text: 'Hash başlat' }));
    await app.waitForElement('.dup-page .banner-ok', { text: 'Hash tamamlandı' });
    await app.exec(() => {
      window.__stopSampling = true;
    });

    const samples = await app.exec(() => window.__rowSamples);
    assert.ok(samples.length > 0, 'the row was seen');
    let last = 0;
    for (const s of samples) {
      if (s.figure === '…') continue;
      const figure = Number.parseInt(s.figure, 10);
      assert.match(s.figure, /^\d{1,3}%$/);
      assert.ok(figure <= 100, s.figure);
      // A pixel of the track is well under one percent.
      assert.ok(Math.abs(s.share - figure) <= 1, `the figure reads ${s.figure} while the bar is ${s.share.toFixed(1)} % full`);
      assert.ok(figure >= last, `the row went back from ${last}% to ${s.figure}`);
      last = figure;
    }

    const groups = await app.invoke('dup_list', { volumeId: volume.id });
    assert.equal(groups.length, PAIRS);
    const jobs = new Set((await app.recorded('job_progress')).map((e) => e.job_id));
    assert.equal(jobs.size, 1);
    const [job] = jobs;
    const events = (await app.recorded('job_progress')).filter((e) => e.job_id === job);
    assert.ok(events.length <= MOST_EVENTS, `${events.length} events for ${CANDIDATES} candidates`);
    assert.equal(events.at(-1).message, 'done');
    assert.equal(events.at(-1).pct, 100);
    const pcts = events.map((e) => e.pct);
    assert.deepEqual(pcts, [...pcts].sort((a, b) => a - b), 'the events never go back');
    t.diagnostic(`${samples.length} samples of the row, ${events.length} events for ${CANDIDATES} candidates`);
    const status = await app.invoke('hash_status', { jobId: job });
    assert.equal(status.state, 'done');
    assert.equal(status.pct, 100);
  });
});
