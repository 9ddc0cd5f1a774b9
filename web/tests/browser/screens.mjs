// The screens in Chromium: the shell's navigation, narrow layout, notifications and updates,
// and the folder browser, on the browser mocks or on a mocked shell (fake_shell.mjs).
//   node tests/browser/screens.mjs --dist <dist dir> --artifacts <dir for screenshots>

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { installFakeShell } from './fake_shell.mjs';
import { artifacts, openPage, WAIT_CEILING_MS } from './harness.mjs';

const tree = {
  Music: { 'a.flac': 3_000_000, Live: { 'b.flac': 2_000_000 } },
  Projects: { Site: { 'index.html': 40_000, assets: { 'logo.png': 90_000 } }, 'notes.txt': 8_000 },
  'big.iso': 5_000_000,
};

const oneVolume = {
  volumes: [{ id: 3, root_path: '/home/ayse/data', label: 'data', last_scan_at: '2026-08-01T10:00:00Z', has_index: true }],
  trees: { 3: tree },
};

const withShell = (config = oneVolume, options = {}) =>
  openPage({ init: installFakeShell, initArg: config, ...options });

const calls = (page, name) =>
  page.evaluate((n) => window.__calls.filter(([c]) => c === n).map(([, a]) => a), name);

const sidebar = (page) => page.getByRole('complementary', { name: 'Kenar çubuğu' });
const navButton = (page, label) => sidebar(page).getByRole('navigation', { name: 'Ana' }).getByRole('button', { name: label });
const itemsList = (page) => page.locator('.browse-list');
const rowNames = (page) => itemsList(page).locator('.folder-row-name').allTextContents();
const crumbs = (page) => page.getByRole('navigation', { name: 'Konum' }).locator('.crumb-name').allTextContents();

/** Waits until no animation is running, so a screenshot shows the screen at rest. */
const settled = (page) =>
  page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));

/** Waits until the page's recorded calls satisfy the check. */
async function until(page, check, what) {
  // The same ceiling as the page's own waits: on a loaded machine a call can take long to show.
  for (const end = Date.now() + WAIT_CEILING_MS; Date.now() < end; ) {
    if (await check()) return;
    await page.waitForTimeout(50);
  }
  assert.fail(`timed out waiting for ${what}`);
}

describe('application shell', () => {
  test('navigation shows one screen at a time and reports screens and context', async () => {
    const { context, page, problems } = await withShell();
    await sidebar(page).getByText('AI hazır').waitFor();
    await sidebar(page).getByText('qwen2.5:7b').waitFor();
    assert.deepEqual((await calls(page, 'telemetry_screen'))[0], { path: '/' });
    assert.equal((await calls(page, 'ui_context_set'))[0].snapshot.nav, 'home');

    const screens = ['browse', 'yinelenenler', 'ayarlar'];
    for (const [label, visible, path] of [
      ['Yinelenenler', 'yinelenenler', '/duplicates'],
      ['Ayarlar', 'ayarlar', '/settings'],
      ['Öğeler', 'browse', '/items'],
      ['Tarama', 'browse', '/'],
    ]) {
      await navButton(page, label).click();
      assert.equal(await navButton(page, label).getAttribute('aria-current'), 'page');
      for (const s of screens) {
        const panel = page.locator(`[data-screen="${s}"]`);
        assert.equal(await panel.isVisible(), s === visible, `${label}: ${s}`);
        assert.equal(await panel.getAttribute('aria-hidden'), s === visible ? 'false' : 'true');
      }
      await until(page, async () => (await calls(page, 'telemetry_screen')).at(-1)?.path === path, path);
    }

    // Leaving the settings screen asks for the assistant's status again; other switches do not.
    const statusCalls = async () => (await calls(page, 'ollama_status')).length;
    const before = await statusCalls();
    await navButton(page, 'Ayarlar').click();
    await navButton(page, 'Öğeler').click();
    await until(page, async () => (await statusCalls()) === before + 1, 'ollama_status again');
    await navButton(page, 'Yinelenenler').click();
    await page.waitForTimeout(200);
    assert.equal(await statusCalls(), before + 1);

    await page.getByRole('button', { name: 'Sohbeti aç' }).click();
    await until(page, async () => (await calls(page, 'telemetry_screen')).at(-1)?.path === '/chat', '/chat');
    assert.equal(await page.locator('#varnholme-chat-panel').count(), 1);
    await page.getByRole('button', { name: 'Sohbeti kapat' }).click();
    await until(page, async () => (await calls(page, 'telemetry_screen')).at(-1)?.path === '/duplicates', 'back');
    assert.equal(await page.locator('#varnholme-chat-panel').count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('narrow window: icon rail, and the floating capsule stays left of the chat', async () => {
    for (const [width, rail, capsule] of [
      [1280, '232px', '404px'],
      [1100, '82px', '354px'],
    ]) {
      const { context, page } = await withShell(oneVolume, { viewport: { width, height: 760 } });
      await sidebar(page).getByText('data', { exact: true }).waitFor({ state: 'attached' });
      const side = await page.evaluate(() => getComputedStyle(document.querySelector('.shell')).gridTemplateColumns);
      assert.equal(side.split(' ')[0], rail, `grid at ${width}`);
      assert.equal(await page.locator('.side-brand-name').isVisible(), width >= 1180);
      await page.getByRole('button', { name: 'Sohbeti aç' }).click();
      assert.equal(await page.locator('.shell').getAttribute('class'), 'shell has-chat-overlay');
      const right = await page.evaluate(() => getComputedStyle(document.querySelector('.shell-buttons')).right);
      assert.equal(right, capsule, `capsule at ${width}`);
      // Floating: drawn into the body, not into the grid.
      assert.equal(await page.locator('body > #varnholme-chat-panel').count(), 1);
      await context.close();
    }
  });

  test('where a GPU draws, the home glow plays as styled and waits while the window rests', async () => {
    const { context, page } = await withShell(oneVolume);
    await page.locator('.home-hero').waitFor();
    assert.equal(await page.evaluate(() => window.__VARNHOLME__.drawing), undefined);
    const glow = () =>
      page.evaluate(() =>
        Object.fromEntries(document.querySelector('.home-hero').getAnimations().map((a) => [a.animationName, a.playState])),
      );
    assert.equal((await glow())['vn-ambient'], 'running');
    await page.evaluate(() => document.documentElement.setAttribute('data-window-rest', ''));
    const resting = await glow();
    assert.equal(resting['vn-ambient'], 'paused');
    assert.notEqual(resting['vn-rise'], 'paused', 'the entrance is not held back');
    await page.evaluate(() => document.documentElement.removeAttribute('data-window-rest'));
    assert.equal((await glow())['vn-ambient'], 'running');
    await context.close();
  });

  test('a pinned chat opens in the layout column', async () => {
    const { context, page } = await withShell(oneVolume, { storage: { 'varnholme.chat.pinned': '1' } });
    await page.getByRole('button', { name: 'Sohbeti aç' }).click();
    assert.equal(await page.locator('.shell > #varnholme-chat-panel').count(), 1);
    assert.equal(await page.locator('.shell').getAttribute('class'), 'shell has-chat-pinned');
    await context.close();
  });

  test('screenshots of the home and items screens, dark and light, wide and narrow', async () => {
    for (const themeName of ['dark', 'light'])
      for (const [width, height] of [
        [1600, 1000],
        [1100, 760],
      ]) {
        const { context, page } = await openPage({
          viewport: { width, height },
          reducedMotion: 'reduce',
          storage: { 'varnholme.ui.theme': themeName },
        });
        await page.locator('.donut-center').getByText('249,32 GB').waitFor();
        await settled(page);
        await page.screenshot({ path: join(artifacts, `home-${themeName}-${width}x${height}.png`) });
        await page.getByRole('button', { name: 'Son indeksi aç', exact: true }).click();
        await page.getByRole('img', { name: 'Boyut haritası' }).getByRole('button', { name: /^Backups/ }).waitFor();
        await itemsList(page).getByText('Backups').waitFor();
        await settled(page);
        await page.screenshot({ path: join(artifacts, `items-${themeName}-${width}x${height}.png`) });
        await context.close();
      }
  });
});

describe('notifications and updates', () => {
  const info = (i) => ({ id: `n${i}`, kind: 'info', title: `Bildirim ${i}`, body: 'metin', createdAt: 1_700_000_000_000 + i * 1000, read: false });

  test('the store keeps its order and read marks across a reload', async () => {
    const stored = JSON.stringify([3, 11, 0, 7, 1, 2, 4, 5, 6, 8, 9, 10].map(info));
    const { context, page } = await openPage({ storage: { 'varnholme.ui.notifications': stored } });
    const bell = page.getByRole('button', { name: 'Bildirimler' });
    await bell.getByText('9+').waitFor();
    await bell.click();
    const panel = page.getByRole('dialog', { name: 'Bildirimler' });
    const titles = await panel.locator('.bell-item-title').allTextContents();
    assert.deepEqual(titles, Array.from({ length: 12 }, (_, i) => `Bildirim ${11 - i}`));
    assert.equal(await bell.locator('.icon-badge').count(), 0);
    await panel.getByRole('listitem').filter({ hasText: 'Bildirim 11' }).getByRole('button', { name: 'Kaldır' }).click();
    await page.keyboard.press('Escape');
    assert.equal(await panel.count(), 0);

    await page.reload();
    await bell.waitFor();
    assert.equal(await bell.locator('.icon-badge').count(), 0);
    const kept = await page.evaluate(() => JSON.parse(localStorage.getItem('varnholme.ui.notifications')));
    assert.deepEqual(
      kept.map((n) => [n.id, n.read]),
      Array.from({ length: 11 }, (_, i) => [`n${10 - i}`, true]),
    );
    await bell.click();
    await page.getByRole('dialog', { name: 'Bildirimler' }).getByText('Bildirim 10').waitFor();
    // A press outside closes the panel.
    await page.mouse.click(700, 500);
    assert.equal(await page.getByRole('dialog', { name: 'Bildirimler' }).count(), 0);
    await context.close();
  });

  test('an offered update becomes a notice; a check that finds none removes it', async () => {
    const offer = { version: '0.2.0', body: 'Yenilikler\nikinci satır', rawJson: { mandatory: false } };
    const { context, page } = await withShell({ ...oneVolume, update: offer });
    const bell = page.getByRole('button', { name: 'Bildirimler' });
    await bell.getByText('1').waitFor();
    await bell.click();
    const panel = page.getByRole('dialog', { name: 'Bildirimler' });
    await panel.getByText('Güncelleme mevcut — v0.2.0').waitFor();
    assert.equal(await panel.locator('.bell-item-body').innerText(), 'Yenilikler\nikinci satır');
    await panel.getByRole('button', { name: 'İndir ve kur' }).waitFor();
    assert.equal(await calls(page, 'plugin:updater|download_and_install').then((c) => c.length), 0);

    await page.evaluate(() => (window.__fake.update = null));
    await panel.getByRole('button', { name: 'Güncellemeleri kontrol et' }).click();
    await panel.getByText('Güncel — v0.1.9').waitFor();
    await panel.getByText('Bildirim yok').waitFor();
    await context.close();
  });

  test('a failed install shows its text; an unpublished feed says so', async () => {
    const { context, page } = await withShell({ ...oneVolume, update: { version: '0.2.0', rawJson: {} } });
    await page.evaluate(() => {
      const real = window.__VARNHOLME__.invoke;
      window.__VARNHOLME__.invoke = (cmd, args) =>
        cmd === 'plugin:updater|download_and_install' ? Promise.reject('signature mismatch') : real(cmd, args);
    });
    await page.getByRole('button', { name: 'Bildirimler' }).click();
    const panel = page.getByRole('dialog', { name: 'Bildirimler' });
    await panel.getByRole('button', { name: 'İndir ve kur' }).click();
    await panel.getByText('signature mismatch').waitFor();
    assert.deepEqual((await calls(page, 'telemetry_update')).map((a) => a.outcome), ['install', 'failed']);

    await page.evaluate(() => {
      const real = window.__VARNHOLME__.invoke;
      window.__VARNHOLME__.invoke = (cmd, args) =>
        cmd === 'plugin:updater|check' ? Promise.reject('HTTP status 404') : real(cmd, args);
    });
    await panel.getByRole('button', { name: 'Güncellemeleri kontrol et' }).click();
    await panel.getByText('henüz yayın yok veya CDN/imza yapılandırılmamış').waitFor();
    await context.close();
  });

  test('a mandatory update installs and restarts at start without a click', async () => {
    const { context, page } = await withShell({ ...oneVolume, update: { version: '0.3.0', rawJson: { mandatory: true } } });
    await until(page, async () => (await calls(page, 'plugin:process|restart')).length === 1, 'restart');
    assert.equal((await calls(page, 'plugin:updater|download_and_install')).length, 1);
    assert.deepEqual((await calls(page, 'telemetry_update'))[0], { outcome: 'install', to: '0.3.0', mandatory: true });
    await context.close();
  });
});

describe('folder browser', () => {
  test('keyboard: rows are reached with Tab, Enter opens a folder, file rows are skipped', async () => {
    const { context, page } = await withShell();
    await page.getByRole('button', { name: 'Son indeksi aç', exact: true }).click();
    await itemsList(page).getByText('Projects').waitFor();
    assert.deepEqual(await rowNames(page), ['Music', 'Projects', 'big.iso']);
    await itemsList(page).getByRole('button', { name: /Music/ }).focus();
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.querySelector('.folder-row-name')?.textContent), 'Projects');
    await page.keyboard.press('Enter');
    await itemsList(page).getByText('notes.txt').waitFor();
    assert.deepEqual(await crumbs(page), ['data', 'Projects']);
    // The file row is not a stop for the keyboard.
    await itemsList(page).getByRole('button', { name: /Site/ }).focus();
    await page.keyboard.press('Tab');
    assert.notEqual(
      await page.evaluate(() => document.activeElement.querySelector('.folder-row-name')?.textContent),
      'notes.txt',
    );
    await page.getByRole('navigation', { name: 'Konum' }).getByRole('button', { name: 'data' }).focus();
    await page.keyboard.press('Enter');
    await itemsList(page).getByText('Music').waitFor();
    assert.deepEqual(await crumbs(page), ['data']);
    await context.close();
  });

  test('a folder tile opens that folder; file tiles are disabled', async () => {
    const { context, page } = await openPage();
    await page.getByRole('button', { name: 'Son indeksi aç', exact: true }).click();
    const map = page.getByRole('img', { name: 'Boyut haritası' });
    await map.getByRole('button', { name: /^Backups/ }).click();
    await map.getByRole('button', { name: /^TimeMachine/ }).waitFor();
    assert.deepEqual(await crumbs(page), ['Seagate', 'Backups']);
    await page.getByRole('navigation', { name: 'Konum' }).getByRole('button', { name: 'Seagate' }).click();
    assert.equal(await map.getByRole('button', { name: /^Archive\.zip/ }).isDisabled(), true);
    await context.close();
  });

  test('add a folder, follow and cancel its scan, then browse the result', async () => {
    const { context, page } = await withShell({ volumes: [], trees: { 1: tree }, pick: '/home/ayse/data' });
    await sidebar(page).getByText('Henüz kayıtlı tarama yok.').waitFor();
    await sidebar(page).getByRole('button', { name: 'Klasör ekle' }).click();
    await until(page, async () => (await calls(page, 'scan_start')).length === 1, 'scan_start');
    assert.deepEqual(await calls(page, 'plugin:dialog|open'), [
      { options: { directory: true, multiple: false, title: 'Tarama klasörü seç' } },
    ]);
    assert.deepEqual(await calls(page, 'volume_add'), [{ path: '/home/ayse/data' }]);
    assert.deepEqual(await calls(page, 'scan_start'), [{ volumeId: 1, includeHidden: true }]);
    assert.equal(await sidebar(page).getByRole('button', { name: 'Klasör ekle' }).isDisabled(), true);

    const status = page.locator('[data-screen="browse"] .scan-progress');
    const emit = (name, payload) => page.evaluate(([n, p]) => window.__emit(n, p), [name, payload]);
    await emit('job_progress', { job_id: 'scan-1', pct: 40, bytes_done: 1_048_576, bytes_total: 0, message: '1234 öğe' });
    await status.getByText('1.234 öğe · 1,00 MB').waitFor();
    await status.getByText('40%').waitFor();
    // Another job's progress is not this scan's.
    await page.waitForTimeout(250);
    await emit('job_progress', { job_id: 'hash-9', pct: 99, bytes_done: null, bytes_total: null, message: 'hash' });
    await page.waitForTimeout(250);
    await status.getByText('1.234 öğe · 1,00 MB').waitFor();
    // The engine's English step reads in Turkish.
    await emit('job_progress', { job_id: 'scan-1', pct: 99, bytes_done: null, bytes_total: null, message: 'recomputing directory aggregates' });
    await status.getByText('klasör toplamları hesaplanıyor…', { exact: true }).waitFor();
    await page.waitForTimeout(250);

    await status.getByRole('button', { name: 'İptal' }).click();
    assert.deepEqual(await calls(page, 'scan_cancel'), [{ jobId: 'scan-1' }]);
    await status.getByText('İptal isteniyor…').waitFor();
    await page.waitForTimeout(250);
    await emit('job_progress', { job_id: 'scan-1', pct: 45, bytes_done: null, bytes_total: null, message: '1300 öğe' });
    await page.waitForTimeout(250);
    await status.getByText('İptal isteniyor…').waitFor();
    await emit('job_progress', { job_id: 'scan-1', pct: 45, bytes_done: null, bytes_total: null, message: 'iptal · 1300 öğe' });
    await status.getByText('iptal · 1300 öğe').waitFor();

    await page.evaluate(() => window.__fake.rescan(1));
    await emit('scan_finished', { volume_id: 1, cancelled: true, files_seen: 4, dirs_seen: 3, errors_skipped: 0, hidden_skipped: 0, message: '', job_id: 'scan-1' });
    await page.getByText('Tarama iptal edildi (kısmi indeks)').waitFor();
    await itemsList(page).getByText('Music').waitFor();
    assert.equal(await status.count(), 0);
    await sidebar(page).getByRole('button', { name: /data/ }).getByText(/Ağu/).waitFor();
    await context.close();
  });

  test('after a rescan the open folder is found again, or the view goes back to the root', async () => {
    const { context, page } = await withShell();
    await page.getByRole('button', { name: 'Son indeksi aç', exact: true }).click();
    await itemsList(page).getByRole('button', { name: /Projects/ }).click();
    await itemsList(page).getByRole('button', { name: /Site/ }).click();
    await itemsList(page).getByText('index.html').waitFor();
    const emit = (name, payload) => page.evaluate(([n, p]) => window.__emit(n, p), [name, payload]);
    const finish = (job) =>
      emit('scan_finished', { volume_id: 3, cancelled: false, files_seen: 1, dirs_seen: 1, errors_skipped: 0, hidden_skipped: 0, message: '', job_id: job });

    // The same tree scanned again: every id changes, the folder is still there.
    await page.getByRole('button', { name: 'Yeniden tara' }).click();
    await until(page, async () => (await calls(page, 'scan_start')).length === 1, 'scan_start');
    await page.evaluate(() => window.__fake.rescan(3));
    await finish('scan-1');
    await page.getByText('Tarama tamamlandı').waitFor();
    await itemsList(page).getByText('index.html').waitFor();
    assert.deepEqual(await crumbs(page), ['data', 'Projects', 'Site']);
    const session = await page.evaluate(() => JSON.parse(localStorage.getItem('varnholme.overview.lastSession')));
    assert.ok(session.parentId > 2000, `new id stored: ${session.parentId}`);

    // Scanned again after the folder was deleted on disk: back to the root, no error.
    await page.getByRole('button', { name: 'Yeniden tara' }).click();
    await until(page, async () => (await calls(page, 'scan_start')).length === 2, 'second scan_start');
    await page.evaluate(() => window.__fake.rescan(3, { Music: { 'a.flac': 3_000_000 }, Projects: { 'notes.txt': 8_000 } }));
    await finish('scan-2');
    await itemsList(page).getByText('Music').waitFor();
    assert.deepEqual(await crumbs(page), ['data']);
    assert.equal(await page.locator('[data-screen="browse"] .banner-err').count(), 0);
    await context.close();
  });

  test('a scan that cannot start shows why and leaves the controls usable', async () => {
    const { context, page } = await withShell();
    await page.evaluate(() => {
      const real = window.__VARNHOLME__.invoke;
      window.__VARNHOLME__.invoke = (cmd, args) =>
        cmd === 'scan_start' ? Promise.reject('volume 3 is locked by another job') : real(cmd, args);
    });
    await page.getByRole('button', { name: 'Yeniden tara' }).click();
    await page.getByRole('alert').getByText('volume 3 is locked by another job').waitFor();
    assert.equal(await page.locator('[data-screen="browse"] .scan-progress').count(), 0);
    assert.equal(await sidebar(page).getByRole('button', { name: 'Klasör ekle' }).isDisabled(), false);
    await itemsList(page).getByText('Boş görünüyor.', { exact: false }).waitFor();
    await context.close();
  });

  test('a late finish of a replaced scan leaves the new scan followed', async () => {
    const { context, page } = await withShell();
    await page.getByRole('button', { name: 'Yeniden tara' }).click();
    await until(page, async () => (await calls(page, 'scan_start')).length === 1, 'first scan');
    await page.getByRole('button', { name: 'Tarama', exact: true }).click();
    await page.getByRole('button', { name: 'Yeniden tara' }).click();
    await until(page, async () => (await calls(page, 'scan_start')).length === 2, 'second scan');
    assert.deepEqual(await calls(page, 'scan_cancel'), [{ jobId: 'scan-1' }]);
    await page.evaluate(() =>
      window.__emit('scan_finished', { volume_id: 3, cancelled: true, files_seen: 0, dirs_seen: 0, errors_skipped: 0, hidden_skipped: 0, message: '', job_id: 'scan-1' }),
    );
    await page.waitForTimeout(300);
    assert.equal(await page.getByText('Tarama iptal edildi (kısmi indeks)').count(), 0);
    await page.locator('[data-screen="browse"] .scan-progress').getByRole('button', { name: 'İptal' }).waitFor();
    await context.close();
  });

  test('the last folder comes back after a reload; removing the volume forgets it', async () => {
    const { context, page } = await openPage();
    await page.getByRole('button', { name: 'Son indeksi aç', exact: true }).click();
    await itemsList(page).getByRole('button', { name: /Photos/ }).click();
    await itemsList(page).getByText('2025').waitFor();
    await page.reload();
    await navButton(page, 'Öğeler').click();
    await itemsList(page).getByText('2025').waitFor();
    assert.deepEqual(await crumbs(page), ['Seagate', 'Photos']);

    await navButton(page, 'Tarama').click();
    await page.getByRole('button', { name: 'Listeden sil' }).click();
    await page.getByText('Henüz kayıtlı tarama yok.').first().waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('varnholme.overview.lastSession')), null);
    await navButton(page, 'Öğeler').click();
    await page.getByText('Açık indeks yok').waitFor();
    await context.close();
  });

  test('opening an index while another volume\'s folder loads shows only the one opened last', async () => {
    const two = {
      volumes: [
        ...oneVolume.volumes,
        { id: 5, root_path: '/mnt/usb', label: 'usb', last_scan_at: '2026-07-01T10:00:00Z', has_index: true },
      ],
      trees: { 3: tree, 5: { 'photo.jpg': 4_000 } },
    };
    const { context, page } = await withShell(two);
    await sidebar(page).getByRole('button', { name: /data/ }).click();
    await itemsList(page).getByText('Music').waitFor();
    await page.evaluate(() => (window.__fake.held[3] = true));
    await itemsList(page).getByRole('button', { name: /Projects/ }).click();
    await sidebar(page).getByRole('button', { name: /usb/ }).click();
    await itemsList(page).getByText('photo.jpg').waitFor();
    await page.evaluate(() => window.__fake.release(3));
    await page.waitForTimeout(300);
    assert.deepEqual(await rowNames(page), ['photo.jpg']);
    assert.deepEqual(await crumbs(page), ['usb']);
    await context.close();
  });

  test('removing the open volume empties the view even when the removal fails', async () => {
    const { context, page } = await withShell();
    await page.getByRole('button', { name: 'Son indeksi aç', exact: true }).click();
    await itemsList(page).getByText('Music').waitFor();
    await page.evaluate(() => {
      const real = window.__VARNHOLME__.invoke;
      window.__VARNHOLME__.invoke = (cmd, args) =>
        cmd === 'volume_remove' ? Promise.reject('database is locked') : real(cmd, args);
    });
    await navButton(page, 'Tarama').click();
    await page.getByRole('button', { name: 'Listeden sil' }).click();
    await page.getByRole('alert').getByText('veritabanı kilitli').waitFor();
    // The list is asked again, so the card comes back.
    await page.getByRole('button', { name: 'Listeden sil' }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('varnholme.overview.lastSession')), null);
    await navButton(page, 'Öğeler').click();
    await page.getByText('Açık indeks yok').waitFor();
    await context.close();
  });

  test('a volume without an index is disabled in the sidebar and cannot be opened', async () => {
    const config = { volumes: [{ id: 4, root_path: '/srv/new', label: '', last_scan_at: null, has_index: false }], trees: {} };
    const { context, page } = await withShell(config);
    const item = sidebar(page).getByRole('button', { name: /\/srv\/new/ });
    await item.getByText('İndeks yok').waitFor();
    assert.equal(await item.isDisabled(), true);
    assert.equal(await item.getAttribute('title'), '/srv/new — henüz indeks yok');
    assert.equal(await page.getByRole('button', { name: 'Son indeksi aç', exact: true }).isDisabled(), true);
    await page.getByText('İlk taramadan sonra en büyük klasörler burada görünür.').waitFor();
    await context.close();
  });
});
