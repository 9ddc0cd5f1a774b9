// The duplicates screen and the draft dialog in Chromium: browser mode on the built-in mock
// answers, and a scripted shell bridge for the states the mocks cannot reach.
//   node tests/browser/duplicates.mjs --dist <dist dir> --artifacts <dir for screenshots>

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { artifacts, framesPassed, openPage, windowState } from './harness.mjs';
import { bridgeControls, scriptedBridge, until } from './scripted_bridge.mjs';

const MB = 1048576;
const volume = (id, extra = {}) => ({
  id,
  root_path: `/data/v${id}`,
  label: `Disk ${id}`,
  last_scan_at: null,
  has_index: true,
  ...extra,
});
const group = (id, n = 3, size = MB) => ({
  id,
  size,
  hash: `${String(id).padStart(4, '0')}${'ab'.repeat(30)}`,
  file_count: n,
  reclaimable: size * (n - 1),
});
const dupFile = (path, mtime, size = MB) => ({ node_id: 1, path, mtime, size });
const threeCopies = [
  dupFile('/data/v1/a/copy.bin', '1700000010'),
  dupFile('/data/v1/b/copy.bin', '1700000020'),
  dupFile('/data/v1/c/copy.bin', '1700000005'),
];

/** A page with the scripted bridge, showing the duplicates screen. */
async function openDuplicates(table, options = {}) {
  const opened = await openPage({ init: table ? scriptedBridge : undefined, initArg: table, ...options });
  await opened.page.getByRole('button', { name: 'Yinelenenler', exact: true }).click();
  const { page } = opened;
  return {
    ...opened,
    groups: page.getByRole('region', { name: 'Yinelenen gruplar' }),
    files: page.getByRole('region', { name: 'Grup dosyaları' }),
    ...bridgeControls(page),
  };
}

const checkedPaths = (files) =>
  files.getByRole('checkbox').evaluateAll((boxes) =>
    boxes.filter((b) => b.checked).map((b) => b.getAttribute('aria-label').slice('Kaldır '.length)),
  );

/** Waits until the element's entrance animation has finished, so a screenshot shows it. */
const settled = (locator) =>
  until(async () => (await locator.evaluate((el) => getComputedStyle(el).opacity)) === '1', 'the entrance');

/** How full the progress bar is drawn, in whole percent of its track. */
const barShare = (progress) =>
  progress.locator('.dup-track').evaluate((track) => {
    const fill = track.querySelector('.dup-fill').getBoundingClientRect().width;
    return Math.round((fill / track.getBoundingClientRect().width) * 100);
  });

/** The answers of one indexed volume with one group of three copies. */
const oneGroup = () => ({
  volumes_list: { ok: [volume(1)] },
  dup_list: { ok: [group(1)] },
  dup_group_files: { ok: threeCopies },
});

/** Draft commands that create and approve `id`, then apply it with `apply`. */
const draftAnswers = (id, apply) => ({
  draft_create: { ok: { id, status: 'proposed', actions: [], summary: null } },
  draft_approve: { ok: null },
  draft_apply: apply,
});

const okResults = (n) => Array.from({ length: n }, (_, action_index) => ({ action_index, ok: true, error: null }));

/** Opens the dialog for the preselected copies and confirms; answers the dialog. */
async function confirmRemoval({ page, files }) {
  await files.locator('.dup-newest').waitFor();
  await page.getByRole('button', { name: 'Kaldır', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Taslak onayla' });
  await dialog.getByRole('button', { name: 'Onayla ve uygula' }).click();
  return dialog;
}

describe('duplicates screen in browser mode (mock answers)', () => {
  test('hash, the newest copy left out, removal confirmed; screenshots dark and light', async () => {
    const { context, page, groups, files, problems } = await openDuplicates(null, { reducedMotion: 'reduce' });
    await groups.getByRole('button', { name: /abc…/ }).waitFor();
    await files.locator('.dup-newest').waitFor();
    assert.deepEqual(await checkedPaths(files), ['/mock/vol/copy-a.bin', '/mock/vol/copy-c.bin']);
    assert.equal(await files.getByRole('row').filter({ has: page.locator('.dup-newest') }).getByRole('checkbox').getAttribute('aria-label'), 'Kaldır /mock/vol/copy-b.bin');
    await page.getByText('2,00 MB seçili (2 dosya)').waitFor();
    assert.equal(await page.getByTestId('dup-reclaimable').textContent(), '2,00 MB');

    await page.getByRole('button', { name: 'Hash başlat' }).click();
    await page.getByRole('status').getByText('Hash tamamlandı').waitFor();
    await page.screenshot({ path: join(artifacts, 'duplicates-dark.png') });

    await page.getByRole('button', { name: 'Kaldır', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Taslak onayla' });
    await dialog.getByText("2 dosya masaüstü Çöp Kutusu'na · 2,00 MB").waitFor();
    await page.screenshot({ path: join(artifacts, 'draft-dialog-dark.png') });
    await page.evaluate(() => localStorage.setItem('varnholme.ui.theme', 'light'));
    await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'light'));
    await page.screenshot({ path: join(artifacts, 'draft-dialog-light.png') });

    await dialog.getByRole('button', { name: 'Onayla ve uygula' }).click();
    await page.getByText("2 işlem uygulandı · 2,00 MB Çöp Kutusu'na").waitFor();
    assert.equal(await dialog.count(), 0);
    await page.getByText('0 B seçili', { exact: true }).waitFor();
    // The removed copies left the list; the newest stays.
    assert.equal(await files.getByRole('checkbox').count(), 1);
    await settled(groups.getByRole('button', { name: /abc…/ }));
    await page.screenshot({ path: join(artifacts, 'duplicates-light.png') });
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(problems, []);
    await context.close();
  });
  test('sizes follow the digits preference, also when another window changes it', async () => {
    const t = await openDuplicates(null, { storage: { 'varnholme.ui.sizeFractionDigits': '3' }, reducedMotion: 'reduce' });
    await t.page.getByText('2,000 MB seçili (2 dosya)').waitFor();
    assert.equal(await t.page.getByTestId('dup-reclaimable').textContent(), '2,000 MB');
    await t.page.evaluate(() => {
      localStorage.setItem('varnholme.ui.sizeFractionDigits', '0');
      window.dispatchEvent(new StorageEvent('storage', { key: 'varnholme.ui.sizeFractionDigits', newValue: '0' }));
    });
    await t.page.getByText('2 MB seçili (2 dosya)').waitFor();
    assert.equal(await t.groups.getByText('1 MB · 2 | 3').count(), 1);
    assert.equal(await t.files.getByRole('row').nth(1).getByText('1 MB').count(), 1);
    await t.context.close();
  });
});

describe('duplicates screen over a scripted shell bridge', () => {
  test('a hash job: progress from events and polls, controls locked, done reloads and says so', async () => {
    const t = await openDuplicates({
      ...oneGroup(),
      dup_list: [{ ok: [] }, { ok: [group(1)] }],
      hash_start: { ok: 'hash-7' },
      hash_status: { ok: { id: 'hash-7', state: 'running', pct: 12.4 } },
    });
    const { page, groups } = t;
    await groups.getByText('Grup yok. Tarama + Hash çalıştırın.').waitFor();
    await page.getByRole('button', { name: '10 MB' }).click();
    await page.getByRole('button', { name: 'Hash başlat' }).click();
    assert.deepEqual(await t.calls('hash_start'), [{ volumeId: 1, minSize: 10485760 }]);
    const progress = page.getByRole('status');
    await progress.getByText('12%').waitFor();
    // From here the polls carry no percentage, so only the events move it.
    await t.answer('hash_status', { ok: { id: 'hash-7', state: 'running' } });
    assert.equal(await page.getByRole('combobox', { name: 'Klasör' }).isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Hepsi' }).isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Hash başlat' }).count(), 0);

    await t.emit('job_progress', { job_id: 'other', pct: 99, bytes_done: null, bytes_total: null, message: 'x' });
    await t.emit('job_progress', { job_id: 'hash-7', pct: 37.8, bytes_done: null, bytes_total: null, message: 'sha256 3/9' });
    await progress.getByText('sha256 3/9').waitFor();
    await progress.getByText('37%').waitFor();
    assert.equal(await barShare(progress), 37);
    // An event that was on its way before the last report does not move the row back.
    await t.emit('job_progress', { job_id: 'hash-7', pct: 21, bytes_done: null, bytes_total: null, message: 'sha256 2/9' });
    await progress.getByText('sha256 2/9').waitFor();
    assert.equal(await progress.locator('.dup-pct').textContent(), '37%');
    await t.emit('job_progress', { job_id: 'hash-7', pct: 141.6, bytes_done: null, bytes_total: null, message: 'sha256 9/9' });
    await progress.getByText('sha256 9/9').waitFor();
    await progress.getByText('100%').waitFor();
    assert.equal(await barShare(progress), 100);
    // The engine's English steps read in Turkish, the file's path as it came.
    await t.emit('job_progress', { job_id: 'hash-7', pct: 100, bytes_done: null, bytes_total: null, message: 'hashed d08/f0869-a.bin' });
    await progress.getByText('hash hesaplandı: d08/f0869-a.bin', { exact: true }).waitFor();
    await t.emit('job_progress', { job_id: 'hash-7', pct: 100, bytes_done: null, bytes_total: null, message: 'done' });
    await progress.getByText('tamam', { exact: true }).waitFor();
    await t.emit('job_progress', { job_id: 'hash-7', pct: null, bytes_done: null, bytes_total: null, message: null });
    await progress.getByText('…', { exact: true }).waitFor();
    await page.screenshot({ path: join(artifacts, 'duplicates-hashing.png') });

    await t.answer('hash_status', { ok: { id: 'hash-7', state: 'done', pct: 100 } });
    await page.getByText('Hash tamamlandı').waitFor();
    await t.groups.getByRole('button', { name: /0001/ }).waitFor();
    assert.equal((await t.calls('dup_list')).length >= 2, true);
    assert.equal(await page.getByRole('combobox', { name: 'Klasör' }).isDisabled(), false);
    await t.context.close();
  });

  for (const [name, end, banner] of [
    ['an error without a text shows the fallback', { state: 'error' }, 'hash başarısız oldu'],
    ['an error shows its own text', { state: 'error', error: 'read /data/v1/x: Permission denied (os error 13)' }, 'read /data/v1/x: Permission denied (os error 13)'],
    ['a cancelled job shows no banner', { state: 'cancelled' }, null],
  ]) {
    test(`hash job end: ${name}`, async () => {
      const t = await openDuplicates({
        ...oneGroup(),
        hash_start: { ok: 'hash-1' },
        hash_status: { ok: { id: 'hash-1', state: 'running' } },
        scan_cancel: { ok: null },
      });
      await t.page.getByRole('button', { name: 'Hash başlat' }).click();
      await t.page.getByRole('button', { name: 'Hash iptal' }).click();
      assert.deepEqual(await t.calls('scan_cancel'), [{ jobId: 'hash-1' }]);
      await t.page.getByText('iptal isteniyor…').waitFor();
      await t.answer('hash_status', { ok: { id: 'hash-1', ...end } });
      await t.page.getByRole('button', { name: 'Hash başlat' }).waitFor();
      if (banner) await t.page.getByRole('alert').getByText(banner, { exact: true }).waitFor();
      else assert.equal(await t.page.locator('.dup-body .banner').count(), 0);
      await t.context.close();
    });
  }

  test('a job whose status keeps failing is given up with the error, and polling stops', async () => {
    const t = await openDuplicates({ ...oneGroup(), hash_start: { ok: 'hash-3' }, hash_status: { reject: 'unknown job hash-3' } });
    await t.page.getByRole('button', { name: 'Hash başlat' }).click();
    await t.page.getByRole('alert').getByText('bilinmeyen iş: hash-3').waitFor();
    await t.page.getByRole('button', { name: 'Hash başlat' }).waitFor();
    const asked = (await t.calls('hash_status')).length;
    assert.equal(asked, 5);
    await new Promise((ok) => setTimeout(ok, 1500));
    assert.equal((await t.calls('hash_status')).length, asked);
    await t.context.close();
  });

  test('failed commands show their own text in the red banner', async () => {
    const t = await openDuplicates({
      volumes_list: { ok: [volume(1)] },
      dup_list: { reject: 'Bu klasör için henüz tarama indeksi yok. Yeniden tara ile oluştur.' },
      hash_start: { reject: 'volume 1 busy' },
    });
    await t.page.getByRole('alert').getByText('Bu klasör için henüz tarama indeksi yok. Yeniden tara ile oluştur.').waitFor();
    await t.page.getByRole('button', { name: 'Hash başlat' }).click();
    await t.page.getByRole('alert').getByText('volume 1 busy').waitFor();
    assert.equal(await t.page.getByRole('button', { name: 'Hash başlat' }).isEnabled(), true);
    await t.context.close();

    const v = await openDuplicates({ volumes_list: { reject: 'registry locked' } });
    await v.page.getByRole('alert').getByText('registry locked').waitFor();
    await v.context.close();
  });

  test('no volumes, a volume without an index, a volume without groups', async () => {
    const none = await openDuplicates({ volumes_list: { ok: [] } });
    await none.page.getByText('Klasör yok — Öğeler’den ekle').waitFor();
    assert.equal(await none.page.getByRole('button', { name: 'Hash başlat' }).isDisabled(), true);
    await none.files.getByText('Grup seçin').waitFor();
    await none.context.close();

    const t = await openDuplicates({
      volumes_list: { ok: [volume(1, { has_index: false }), volume(2, { label: null })] },
      dup_list: { by: 'volumeId', map: { 1: { ok: [] }, 2: { ok: [] } } },
    });
    const select = t.page.getByRole('combobox', { name: 'Klasör' });
    assert.equal(await select.inputValue(), '2');
    assert.equal(await select.getAttribute('title'), '/data/v2');
    assert.deepEqual(await select.locator('option').allTextContents(), ['Disk 1 (indeks yok)', '/data/v2']);
    await t.groups.getByText('Grup yok. Tarama + Hash çalıştırın.').waitFor();
    assert.equal(await t.page.getByText('Geri kazanılabilir').count(), 0);
    await select.selectOption('1');
    await t.page.getByText('Bu klasörde indeks yok. Öğeler sekmesinde tara veya son indeksi aç.').waitFor();
    assert.equal(await t.page.getByRole('button', { name: 'Hash başlat' }).isDisabled(), true);
    await t.page.getByRole('tab', { name: 'Klasörler' }).click();
    await t.page.getByText('Klasör görünümü').waitFor();
    await t.page.getByText('Yakında').waitFor();
    assert.equal(await t.groups.count(), 0);
    await t.context.close();
  });

  test('a removal that partly fails keeps the dialog with what remains, and the retry does only that', async () => {
    const missing = { action_index: 1, ok: false, error: 'not found: path missing: /data/v1/c/copy.bin' };
    const t = await openDuplicates({
      ...oneGroup(),
      ...draftAnswers('d-1', [
        { ok: { ok: false, results: [okResults(1)[0], missing] } },
        { ok: { ok: true, results: okResults(2) } },
      ]),
    });
    const { page, files } = t;
    const dialog = await confirmRemoval(t);
    const alert = page.getByRole('alert');
    await alert.getByText('diskte bulunamadı: /data/v1/c/copy.bin').waitFor();
    await alert.getByText('Kalan 1 dosya: /data/v1/c/copy.bin').waitFor();
    await dialog.getByText("1 dosya masaüstü Çöp Kutusu'na · 1,00 MB").waitFor();
    assert.equal(await dialog.getByRole('row').count(), 2);
    // The copy that went to the Trash has left the list behind the dialog.
    assert.equal(await files.getByRole('checkbox', { name: 'Kaldır /data/v1/a/copy.bin' }).count(), 0);
    await page.screenshot({ path: join(artifacts, 'draft-dialog-partial-failure.png') });

    await dialog.getByRole('button', { name: 'Onayla ve uygula' }).click();
    await page.getByText("1 işlem uygulandı · 1,00 MB Çöp Kutusu'na").waitFor();
    assert.deepEqual(await t.calls('draft_create'), [
      {
        actions: [
          { kind: 'trash', path: '/data/v1/a/copy.bin', bytes: MB },
          { kind: 'trash', path: '/data/v1/c/copy.bin', bytes: MB },
        ],
      },
    ]);
    assert.deepEqual(await t.calls('draft_approve'), [{ id: 'd-1' }]);
    assert.deepEqual(await t.calls('draft_apply'), [{ id: 'd-1' }, { id: 'd-1' }]);
    assert.equal(await page.getByRole('alert').count(), 0);
    await t.context.close();
  });

  test('while a draft applies, the dialog cannot be dismissed', async () => {
    const t = await openDuplicates({ ...oneGroup(), ...draftAnswers('d-2', { hold: true }) });
    const dialog = await confirmRemoval(t);
    await dialog.getByRole('button', { name: 'Uygulanıyor…' }).waitFor();
    await until(async () => (await t.held('draft_apply')).length === 1, 'the apply call');
    await t.page.mouse.click(5, 790);
    assert.equal(await dialog.count(), 1);
    assert.equal(await dialog.getByRole('button', { name: 'İptal' }).isDisabled(), true);
    assert.equal(await t.page.getByRole('button', { name: 'Kaldır', exact: true }).isDisabled(), true);
    await t.release('draft_apply', { ok: { ok: true, results: [] } });
    await t.page.getByText("2 işlem uygulandı · 2,00 MB Çöp Kutusu'na").waitFor();
    assert.equal(await dialog.count(), 0);
    await t.context.close();
  });

  test('answers for a volume or group no longer chosen never land', async () => {
    const t = await openDuplicates({
      volumes_list: { ok: [volume(1), volume(2)] },
      dup_list: { by: 'volumeId', map: { 1: { hold: true }, 2: { ok: [group(20)] } } },
      dup_group_files: { by: 'groupId', map: { 20: { ok: [dupFile('/data/v2/x', '1'), dupFile('/data/v2/y', '2')] } } },
    });
    await until(async () => (await t.held('dup_list')).length >= 1, 'the first load');
    await t.page.getByRole('combobox', { name: 'Klasör' }).selectOption('2');
    await t.files.getByRole('checkbox', { name: 'Kaldır /data/v2/x' }).waitFor();
    // Volume 1's groups arrive late and are dropped.
    while ((await t.held('dup_list')).length > 0) await t.release('dup_list', { ok: [group(10)] });
    // Frames of the page rather than wall-clock time, so a slow page still gets to the answer.
    await framesPassed(t.groups, 10);
    assert.equal(await t.groups.getByRole('button').count(), 1);
    assert.equal(await t.groups.getByRole('button', { name: /^0020/ }).count(), 1);
    assert.deepEqual((await t.calls('dup_group_files')).map((a) => a.volumeId), [2]);
    await t.context.close();
  });

  test("a finished hash job's reload for a volume left meanwhile does not land", async () => {
    const t = await openDuplicates({
      volumes_list: { ok: [volume(1), volume(2)] },
      dup_list: { by: 'volumeId', map: { 1: [{ ok: [] }, { hold: true }], 2: { ok: [group(20)] } } },
      dup_group_files: { ok: [] },
      hash_start: { ok: 'hash-1' },
      hash_status: { ok: { id: 'hash-1', state: 'done', pct: 100 } },
    });
    await t.groups.getByText('Grup yok. Tarama + Hash çalıştırın.').waitFor();
    await t.page.getByRole('button', { name: 'Hash başlat' }).click();
    await until(async () => (await t.held('dup_list')).length === 1, 'the reload after the job');
    await t.page.getByRole('combobox', { name: 'Klasör' }).selectOption('2');
    await t.groups.getByRole('button', { name: /^0020/ }).waitFor();
    await t.release('dup_list', { ok: [group(10)] });
    // Frames of the page rather than wall-clock time, so a slow page still gets to the answer.
    await framesPassed(t.groups, 10);
    assert.equal(await t.groups.getByRole('button', { name: /^0010/ }).count(), 0);
    assert.equal(await t.groups.getByRole('button', { name: /^0020/ }).count(), 1);
    assert.equal(await t.page.getByText('Hash tamamlandı').count(), 0);
    await t.context.close();
  });

  test('ticking every copy of a group is refused with a Turkish text, and no draft is made', async () => {
    const t = await openDuplicates({ ...oneGroup(), ...draftAnswers('d-9', { ok: { ok: true, results: okResults(3) } }) });
    const { page, files } = t;
    await files.locator('.dup-newest').waitFor();
    await files.getByRole('checkbox', { name: 'Kaldır /data/v1/b/copy.bin' }).check();
    assert.deepEqual((await checkedPaths(files)).sort(), threeCopies.map((f) => f.path).sort());
    await page.getByRole('button', { name: 'Kaldır', exact: true }).click();
    await page.getByRole('alert').getByText('Her gruptan en az bir kopya kalmalı.', { exact: true }).waitFor();
    assert.equal(await page.getByRole('dialog').count(), 0);
    assert.deepEqual(await t.calls('draft_create'), []);
    await page.screenshot({ path: join(artifacts, 'duplicates-every-copy-refused.png') });

    // Leaving one copy clears the refusal and the removal goes through as usual.
    await files.getByRole('checkbox', { name: 'Kaldır /data/v1/a/copy.bin' }).uncheck();
    await page.getByRole('alert').waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Kaldır', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Taslak onayla' });
    await dialog.getByText("2 dosya masaüstü Çöp Kutusu'na · 2,00 MB").waitFor();
    await t.context.close();
  });

  test('a folder removed elsewhere leaves the list when the screen is shown again', async () => {
    const t = await openDuplicates({
      volumes_list: { ok: [volume(1), volume(2)] },
      dup_list: { by: 'volumeId', map: { 1: { ok: [group(1)] }, 2: { ok: [group(20)] } } },
      dup_group_files: { ok: threeCopies },
    });
    const { page } = t;
    const select = page.getByRole('combobox', { name: 'Klasör' });
    await t.groups.getByRole('button', { name: /^0001/ }).waitFor();
    assert.equal(await select.inputValue(), '1');

    // Volume 1 is removed on the home screen; back on this screen it is no longer offered.
    await t.answer('volumes_list', { ok: [volume(2)] });
    await page.getByRole('button', { name: 'Tarama', exact: true }).click();
    await page.getByRole('button', { name: 'Yinelenenler', exact: true }).click();
    await until(async () => (await select.locator('option').allTextContents()).join() === 'Disk 2', 'the list without Disk 1');
    assert.equal(await select.inputValue(), '2');
    await t.groups.getByRole('button', { name: /^0020/ }).waitFor();
    assert.equal(await t.groups.getByRole('button', { name: /^0001/ }).count(), 0);

    // The last folder removed too: nothing is offered and "Hash başlat" cannot start.
    await t.answer('volumes_list', { ok: [] });
    await page.getByRole('button', { name: 'Tarama', exact: true }).click();
    await page.getByRole('button', { name: 'Yinelenenler', exact: true }).click();
    await page.getByText('Klasör yok — Öğeler’den ekle').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Hash başlat' }).isDisabled(), true);
    assert.equal(await t.groups.getByRole('button').count(), 0);
    await t.context.close();
  });

  test('a folder removed while the screen shows it: the engine text is not shown, the folder leaves', async () => {
    const t = await openDuplicates({
      volumes_list: { ok: [volume(1), volume(2)] },
      dup_list: { by: 'volumeId', map: { 1: { ok: [] }, 2: { ok: [] } } },
      hash_start: { reject: 'not found: volume 1' },
    });
    const { page } = t;
    await t.groups.getByText('Grup yok. Tarama + Hash çalıştırın.').waitFor();
    await t.answer('volumes_list', { ok: [volume(2)] });
    await page.getByRole('button', { name: 'Hash başlat' }).click();
    await page.getByRole('alert').getByText('Bu klasör artık kayıtlı değil.', { exact: true }).waitFor();
    const select = page.getByRole('combobox', { name: 'Klasör' });
    await until(async () => (await select.locator('option').allTextContents()).join() === 'Disk 2', 'the list without Disk 1');
    assert.equal(await page.locator('.dup-page').getByText('not found').count(), 0);
    await t.context.close();
  });

  test('a scan that finishes brings a new volume into the list', async () => {
    const t = await openDuplicates({ volumes_list: { ok: [] }, dup_list: { ok: [] } });
    await t.page.getByText('Klasör yok — Öğeler’den ekle').waitFor();
    await t.answer('volumes_list', { ok: [volume(4)] });
    await t.emit('scan_finished', { volume_id: 4, cancelled: false, files_seen: 1, dirs_seen: 1, errors_skipped: 0, hidden_skipped: 0, message: '' });
    await until(async () => (await t.page.getByRole('combobox', { name: 'Klasör' }).count()) === 1, 'the volume');
    assert.equal(await t.page.getByRole('combobox', { name: 'Klasör' }).inputValue(), '4');
    await t.context.close();
  });

  test('79 groups are a plain list, 80 a windowed one', async () => {
    for (const [n, windowed] of [[79, false], [80, true]]) {
      const t = await openDuplicates({
        volumes_list: { ok: [volume(1)] },
        dup_list: { ok: Array.from({ length: n }, (_, i) => group(i + 1)) },
        dup_group_files: { ok: [] },
      });
      await t.groups.getByRole('button', { name: /^0001/ }).waitFor();
      assert.equal(await t.page.getByLabel('Yinelenen gruplar listesi').count(), windowed ? 1 : 0, `${n} groups`);
      await t.context.close();
    }
  });

  test('50,000 groups and a group of 10,000 files stay windowed in real layout', async () => {
    const t = await openDuplicates({
      volumes_list: { ok: [volume(1)] },
      dup_list: { ok: Array.from({ length: 50000 }, (_, i) => group(i + 1, 2)) },
      dup_group_files: {
        ok: Array.from({ length: 10000 }, (_, i) => dupFile(`/data/v1/d${i % 7}/f${String(i).padStart(5, '0')}`, String(1700000000 + (i === 4321 ? 999 : i % 50)))),
      },
    }, { reducedMotion: 'reduce' });
    const groupList = t.page.getByLabel('Yinelenen gruplar listesi');
    const fileList = t.page.getByLabel('Grup dosya listesi');
    await fileList.getByRole('checkbox', { name: 'Kaldır /data/v1/d0/f00000' }).waitFor();
    const rendered = (list, selector) => list.locator(selector).count();
    // About the visible rows and 8 each side, whatever the list's length.
    const capacity = async (list, rowHeight) => Math.ceil((await list.evaluate((el) => el.clientHeight)) / rowHeight) + 16;
    for (const [list, selector, height] of [[groupList, '.dup-group', 56], [fileList, '.dup-file', 40]]) {
      const n = await rendered(list, selector);
      assert.ok(n > 16 && n <= (await capacity(list, height)), `${selector}: ${n} rows in the document`);
    }
    await t.page.getByText('(9999 dosya)', { exact: false }).waitFor();

    await groupList.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await groupList.getByRole('button', { name: /^50000/ }).waitFor();
    // A list thrown back after reaching its end does so a few frames later.
    await framesPassed(groupList, 10);
    assert.deepEqual(await groupList.evaluate(windowState), { bottomSpacer: '0px', extent: 50000 * 56, atEnd: true });
    assert.equal(await groupList.getByRole('button', { name: /^50000/ }).count(), 1);
    assert.ok((await rendered(groupList, '.dup-group')) <= (await capacity(groupList, 56)));
    await fileList.evaluate((el) => (el.scrollTop = 4321 * 40));
    const newest = fileList.getByRole('checkbox', { name: 'Kaldır /data/v1/d2/f04321' });
    assert.equal(await newest.isChecked(), false);
    await fileList.getByRole('checkbox', { name: 'Kaldır /data/v1/d3/f04322' }).uncheck();
    await t.page.getByText('(9998 dosya)', { exact: false }).waitFor();
    await t.page.screenshot({ path: join(artifacts, 'duplicates-large.png') });
    await t.context.close();
  });
});

describe('duplicates screen loaded while hidden', () => {
  test('in a tall window the rows fill the lists at once when the screen is shown', async () => {
    const opened = await openPage({
      init: scriptedBridge,
      initArg: {
        volumes_list: { ok: [volume(1)] },
        dup_list: { ok: Array.from({ length: 500 }, (_, i) => group(i + 1, 300)) },
        dup_group_files: { ok: Array.from({ length: 300 }, (_, i) => dupFile(`/data/v1/f${String(i).padStart(3, '0')}`, '1700000000')) },
      },
      viewport: { width: 1600, height: 1600 },
      reducedMotion: 'reduce',
    });
    const { page } = opened;
    const t = bridgeControls(page);
    await until(async () => (await t.calls('dup_group_files')).length >= 1, 'the lists loaded behind the home screen');
    const groupList = page.getByLabel('Yinelenen gruplar listesi');
    const fileList = page.getByLabel('Grup dosya listesi');
    await fileList.locator('.dup-file').first().waitFor({ state: 'attached' });
    assert.equal(await groupList.isVisible(), false);

    await page.getByRole('button', { name: 'Yinelenenler', exact: true }).click();
    await framesPassed(groupList, 2);
    // Without scrolling, the last row in the document reaches past the list's visible bottom.
    const filled = (list, row) =>
      list.evaluate((el, css) => {
        const rows = el.querySelectorAll(css);
        const box = el.getBoundingClientRect();
        return { height: box.height, reach: rows[rows.length - 1].getBoundingClientRect().bottom - box.top };
      }, row);
    for (const [list, row] of [[groupList, '.dup-group'], [fileList, '.dup-file']]) {
      const { height, reach } = await filled(list, row);
      assert.ok(height > 900, `${row}: the list is ${height} px high`);
      assert.ok(reach >= height, `${row}: rows reach ${reach} px of ${height}`);
    }
    await opened.context.close();
  });
});

describe('duplicates screen in a narrow window', () => {
  test('at 1,180 px the figures and the hint give way and the columns narrow', async () => {
    for (const [width, narrow] of [[1181, false], [1180, true]]) {
      const t = await openDuplicates(null, { viewport: { width, height: 760 }, reducedMotion: 'reduce' });
      await t.files.locator('.dup-newest').waitFor();
      assert.equal(await t.page.getByText('Geri kazanılabilir').isVisible(), !narrow, `figures at ${width}`);
      assert.equal(await t.page.getByText('Seçilenler masaüstü Çöp Kutusu’na taşınır').isVisible(), !narrow);
      const columns = await t.files.getByRole('row').first().evaluate((el) => getComputedStyle(el).gridTemplateColumns);
      assert.match(columns, narrow ? /^40px .* 108px 78px$/ : /^52px .* 140px 96px$/);
      assert.equal(await t.groups.evaluate((el) => el.getBoundingClientRect().width), narrow ? 280 : 320);
      if (narrow) await t.page.screenshot({ path: join(artifacts, 'duplicates-narrow.png') });
      await t.context.close();
    }
  });

  test('a screen body of at most 760 px narrows the group pane further', async () => {
    const t = await openDuplicates(null, { viewport: { width: 820, height: 700 }, reducedMotion: 'reduce' });
    await t.files.locator('.dup-newest').waitFor();
    assert.ok((await t.page.locator('.dup-body').evaluate((el) => el.clientWidth)) <= 760);
    assert.equal(await t.groups.evaluate((el) => el.getBoundingClientRect().width), 250);
    await t.context.close();
  });
});
