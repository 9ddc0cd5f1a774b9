// Loads the built page in Debian's Chromium, served over loopback the way the shell serves
// it: the content security policy with the digest of the inline theme script.
//   node tests/browser/run.mjs --dist <dist dir> --artifacts <dir for screenshots>

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { artifacts, dist, framesPassed, openPage, windowState } from './harness.mjs';

const theme = (page) => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
const cssVar = (page, name) =>
  page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

describe('built page in browser mode', () => {
  test('runs on the mock answers under the security policy and saves a screenshot', async () => {
    const { context, page, problems } = await openPage();
    const seagate = page.getByRole('complementary', { name: 'Kenar çubuğu' }).getByRole('button', { name: /Seagate/ });
    await seagate.getByText('20 Tem').waitFor();
    await seagate.click();
    const list = page.getByRole('region', { name: 'Öğeler' }).last();
    await list.getByText('Backups').waitFor();
    // The order the index answers; the page never re-sorts it.
    assert.deepEqual(
      await list.locator('.folder-row-name').allTextContents(),
      ['Photos', 'Videos', 'Documents', 'Archive.zip', 'Backups'],
    );
    // 1.2e11 bytes at the default two digits.
    await list.getByText('111,76 GB').waitFor();
    assert.equal(await theme(page), 'dark');
    assert.equal(await page.locator('.banner-err').count(), 0);

    await list.getByRole('button', { name: /Photos/ }).click();
    await list.getByText('2025').waitFor();
    assert.deepEqual(await list.locator('.folder-row-name').allTextContents(), ['2024', '2025', 'raw']);
    await list.getByText('3 öğe · 44,70 GB').waitFor();
    await page.screenshot({ path: join(artifacts, 'browser-mode.png') });
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('the mock answers are not in the main bundle, only in the chunk loaded outside the shell', () => {
    const assets = join(dist, 'assets');
    const holding = readdirSync(assets).filter((f) => readFileSync(join(assets, f), 'utf8').includes('Seagate'));
    assert.deepEqual(holding, ['mockCommands.js']);
  });

  test('theme switch sets data-theme, the light tokens and the stored key', async () => {
    const { context, page } = await openPage();
    await page.getByRole('button', { name: 'Ayarlar', exact: true }).click();
    await page.getByRole('group', { name: 'Tema' }).getByRole('button', { name: 'Açık' }).click();
    assert.equal(await theme(page), 'light');
    assert.equal(await page.evaluate(() => localStorage.getItem('varnholme.ui.theme')), 'light');
    assert.equal(await cssVar(page, '--win'), '#eeeef2');
    assert.equal(
      await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
      'rgb(238, 238, 242)',
    );
    await page.screenshot({ path: join(artifacts, 'browser-mode-light.png') });

    await page.getByRole('group', { name: 'Tema' }).getByRole('button', { name: /Koyu/ }).click();
    assert.equal(await theme(page), 'dark');
    assert.equal(await cssVar(page, '--win'), '#09090b');
    await context.close();
  });

  test('the inline script alone sets the stored theme before the bundle runs', async () => {
    for (const [stored, expected] of [
      ['light', 'light'],
      ['Light', 'dark'],
      ['blue', 'dark'],
      [null, 'dark'],
    ]) {
      const storage = stored === null ? {} : { 'varnholme.ui.theme': stored };
      const { context, page } = await openPage({ storage, blockBundle: true });
      assert.equal(await theme(page), expected, `stored ${stored}`);
      assert.equal(await page.locator('#root').innerHTML(), '');
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
      await context.close();
    }
  });

  test('size digits re-render the sizes and persist', async () => {
    const { context, page } = await openPage({ storage: { 'varnholme.ui.sizeFractionDigits': '3' } });
    await page.getByRole('button', { name: 'Son indeksi aç', exact: true }).click();
    const list = page.getByRole('region', { name: 'Öğeler' }).last();
    await list.getByText('111,759 GB').waitFor();
    await page.getByRole('button', { name: 'Ayarlar', exact: true }).click();
    await page.getByLabel('Boyut ondalık hanesi (virgülden sonra)').selectOption('0');
    await page.getByRole('button', { name: 'Öğeler', exact: true }).click();
    await list.getByText('112 GB').first().waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('varnholme.ui.sizeFractionDigits')), '0');
    await context.close();
  });
});

describe('style sheet in Chromium', () => {
  test('dark and light token values; radii and fonts shared', async () => {
    const { context, page } = await openPage();
    const read = () =>
      page.evaluate(() => {
        const s = getComputedStyle(document.documentElement);
        const names = ['--accent', '--text', '--surface', '--r-xl', '--r-sm', '--font', '--mono', '--aurora'];
        return Object.fromEntries(names.map((n) => [n, s.getPropertyValue(n).trim()]));
      });
    await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
    const missing = await read();
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
    const dark = await read();
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
    const light = await read();
    assert.deepEqual(missing, dark);
    assert.equal(dark['--accent'], '#ff7a3d');
    assert.equal(light['--accent'], '#e8591a');
    assert.equal(light['--text'], '#17181c');
    assert.equal(light['--surface'], 'rgba(255, 255, 255, .84)');
    assert.notEqual(light['--aurora'], dark['--aurora']);
    for (const shared of ['--r-xl', '--r-sm', '--font', '--mono']) assert.equal(light[shared], dark[shared], shared);
    assert.equal(dark['--r-xl'], '20px');
    assert.equal(
      await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme),
      'light',
    );
    await context.close();
  });

  test('shared classes: rise delay, disabled button, keyframes present', async () => {
    const { context, page } = await openPage();
    const probe = await page.evaluate(() => {
      const mk = (html) => {
        const d = document.createElement('div');
        d.innerHTML = html;
        document.body.appendChild(d);
        return d.firstElementChild;
      };
      const rise3 = mk('<div class="rise" style="--i: 3"></div>');
      const rise = mk('<div class="rise"></div>');
      const btn = mk('<button class="btn" disabled>x</button>');
      const names = new Set();
      for (const sheet of document.styleSheets)
        for (const rule of sheet.cssRules) if (rule instanceof CSSKeyframesRule) names.add(rule.name);
      const cs = (el) => getComputedStyle(el);
      return {
        delay3: cs(rise3).animationDelay,
        delay0: cs(rise).animationDelay,
        riseName: cs(rise).animationName,
        cursor: cs(btn).cursor,
        opacity: cs(btn).opacity,
        keyframes: [...names].sort(),
      };
    });
    assert.equal(probe.delay3, '0.135s');
    assert.equal(probe.delay0, '0s');
    assert.equal(probe.riseName, 'vn-rise');
    assert.equal(probe.cursor, 'default');
    assert.equal(probe.opacity, '0.42');
    assert.deepEqual(probe.keyframes, [
      'chat-slide-in', 'vn-ambient', 'vn-blink', 'vn-breathe', 'vn-fade', 'vn-ind', 'vn-pop',
      'vn-ring-draw', 'vn-rise', 'vn-sheen', 'vn-spin', 'vn-sweep', 'vn-tile-in', 'vn-view-in', 'vn-wave',
    ]);
    await context.close();
  });

  test('reduced motion: every animation and transition is instant, once, undelayed', async () => {
    const { context, page } = await openPage({ reducedMotion: 'reduce' });
    const probe = await page.evaluate(() => {
      const d = document.createElement('div');
      d.innerHTML = '<div class="rise" style="--i: 5"></div><span class="spin"></span><button class="btn">b</button>';
      document.body.appendChild(d);
      const [rise, spin, btn] = d.children;
      const cs = (el) => getComputedStyle(el);
      return {
        rise: [cs(rise).animationDuration, cs(rise).animationDelay],
        spin: [cs(spin).animationDuration, cs(spin).animationIterationCount],
        btn: cs(btn).transitionDuration.split(', ')[0],
      };
    });
    assert.deepEqual(probe.rise, ['1e-05s', '0s']);
    assert.deepEqual(probe.spin, ['1e-05s', '1']);
    assert.equal(probe.btn, '1e-05s');
    await context.close();
  });
});

describe('with a mocked shell bridge', () => {
  // Records the page's calls the way the shell would receive them.
  const bridge = () => {
    window.__calls = [];
    window.__VARNHOLME__ = {
      invoke(cmd, args) {
        window.__calls.push([cmd, args]);
        if (cmd === 'plugin:app|version') return Promise.resolve('0.1.9');
        if (cmd === 'volumes_list')
          return Promise.resolve([
            { id: 7, root_path: '/data', label: null, last_scan_at: null, has_index: true },
          ]);
        if (cmd === 'query_children') return Promise.reject('not found: volume 7');
        return Promise.reject(`Command ${cmd} not found`);
      },
      listen() {
        return Promise.resolve(() => {});
      },
    };
  };

  test('commands go through the bridge with camelCase keys and errors show in Turkish', async () => {
    const { context, page } = await openPage({ init: bridge });
    await page.getByRole('button', { name: /\/data/ }).first().click();
    await page.getByRole('alert').getByText('klasör kaydı bulunamadı (7)').waitFor();
    const calls = await page.evaluate(() => window.__calls);
    assert.ok(calls.some(([c]) => c === 'plugin:app|version'));
    assert.deepEqual(
      calls.find(([c]) => c === 'query_children'),
      ['query_children', { volumeId: 7, parentId: null }],
    );
    // No mock data leaks in.
    assert.equal(await page.getByText('Seagate').count(), 0);
    await page.getByText('v0.1.9').waitFor();
    await context.close();
  });

  test('a long listing is windowed in real layout and scrolls to its last row', async () => {
    const bigBridge = () => {
      const rows = Array.from({ length: 10000 }, (_, i) => ({
        id: i + 1,
        name: `f${String(i).padStart(5, '0')}`,
        is_dir: false,
        size: 10000 - i,
        file_count: null,
        path: `f${i}`,
      }));
      window.__VARNHOLME__ = {
        invoke(cmd) {
          if (cmd === 'plugin:app|version') return Promise.resolve('0.1.9');
          if (cmd === 'volumes_list')
            return Promise.resolve([{ id: 1, root_path: '/big', label: 'big', last_scan_at: null, has_index: true }]);
          if (cmd === 'query_children')
            return Promise.resolve({ rows, entries: rows.length, size: rows.reduce((s, r) => s + r.size, 0) });
          return Promise.reject(`Command ${cmd} not found`);
        },
        listen: () => Promise.resolve(() => {}),
      };
    };
    const { context, page, problems } = await openPage({ init: bigBridge });
    await page.getByRole('button', { name: 'Son indeksi aç', exact: true }).click();
    const list = page.getByLabel('Klasör listesi');
    await list.getByText('f00000').waitFor();
    const count = () => list.locator('.folder-row').count();
    const height = await list.evaluate((el) => el.clientHeight);
    assert.equal(await count(), Math.ceil(height / 50) + 16);
    await list.evaluate((el) => {
      el.scrollTop = el.scrollHeight;
    });
    await list.getByText('f09999').waitFor();
    assert.ok((await count()) <= Math.ceil(height / 50) + 16);
    await framesPassed(list, 10);
    assert.deepEqual(await list.evaluate(windowState), { bottomSpacer: '0px', extent: 10000 * 50, atEnd: true });
    assert.equal(await list.getByText('f09999').count(), 1);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
