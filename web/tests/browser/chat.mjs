// The chat panel in Chromium on a scripted shell bridge: a turn followed through its progress
// events, stop and clear, late events of stopped turns, the draft reviewed and applied only
// through the dialog, the reading canvas, and the drawer pinned and floating.
//   node tests/browser/chat.mjs --dist <dist dir> --artifacts <dir for screenshots>

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { artifacts, openPage } from './harness.mjs';
import { scriptedBridge, until } from './scripted_bridge.mjs';

const PREPARING = 'İstek hazırlanıyor…';

const draft = {
  id: 'd-7',
  status: 'proposed',
  summary: '2 action(s)',
  actions: [
    { kind: 'trash', path: '/home/ayse/data/big.iso', bytes: 5_000_000 },
    { kind: 'trash', path: '/home/ayse/data/old.iso', bytes: 3_000_000 },
  ],
};

const tableAnswer = [
  '# En büyük klasörler',
  '',
  '| Klasör | Boyut | Dosya |',
  '|---|---:|---:|',
  ...Array.from({ length: 24 }, (_, i) => `| {{icon:folder}} Proje-${i + 1} | ${(48 - i * 1.5).toFixed(1)} GB | ${1200 - i * 37} |`),
  '',
  '{{icon:tip}} **İpucu:** yinelenenleri **Yinelenenler** ekranında bulabilirsin.',
].join('\n');

const answer = (text, extra = {}) => ({
  ok: { assistant_text: text, tool_trace: [], session_id: 'srv-1', ...extra },
});

// What the shell answers besides the chat's own commands.
const shellDefaults = {
  volumes_list: { ok: [] },
  ollama_status: { ok: { ok: true, model: 'qwen2.5:7b', host: 'http://127.0.0.1:11434' } },
};

const open = (table = {}, options = {}) =>
  openPage({ init: scriptedBridge, initArg: { ...shellDefaults, ...table }, ...options });

const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter(([n]) => n === c).map(([, a]) => a), cmd);

/** Waits until every entrance has ended (endless glows go on), so a measurement sees the layout at rest. */
const settled = (page) =>
  page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity),
  );

const panel = (page) => page.locator('#varnholme-chat-panel');
const bubbles = (page) => panel(page).locator('.chat-bubble');
/** Each bubble's own text, without the assistant badge. */
const texts = (page) => bubbles(page).evaluateAll((els) => els.map((e) => (e.querySelector('.md') ?? e).textContent));
const live = (page) => panel(page).locator('.chat-live');

async function openChat(page) {
  await page.getByRole('button', { name: 'Sohbeti aç' }).click();
  await panel(page).getByText('AI · qwen2.5:7b · http://127.0.0.1:11434').waitFor();
}

async function type(page, text) {
  const box = panel(page).getByRole('textbox', { name: 'Mesaj' });
  await box.fill(text);
  await box.press('Enter');
}

const emit = (page, payload) => page.evaluate((p) => window.__emit('chat_progress', p), payload);
const release = (page, cmd, entry) => page.evaluate(([c, e]) => window.__release(c, e), [cmd, entry]);
const held = (page, cmd) => page.evaluate((c) => window.__held.filter((h) => h.cmd === c).length, cmd);

describe('chat turns', () => {
  test('a turn shows its live steps and ends in an answer with its trace, canvas and draft buttons', async () => {
    const { context, page, problems } = await open({ chat_send: { hold: true } });
    await openChat(page);
    await panel(page).getByText('Disk hakkında sor').waitFor();
    await type(page, '  en büyük klasörler?  ');
    await until(async () => (await held(page, 'chat_send')) === 1, 'chat_send');
    const [sent] = await calls(page, 'chat_send');
    assert.equal(sent.message, 'en büyük klasörler?');
    assert.match(sent.sessionId, /^[0-9a-f-]{36}$/);
    await live(page).getByText(PREPARING).waitFor();
    assert.equal(await panel(page).getByRole('button', { name: 'Gönder' }).count(), 0);

    const s = sent.sessionId;
    await emit(page, { session_id: s, phase: 'waiting', message: PREPARING });
    await emit(page, { session_id: s, phase: 'tool', message: 'Araç çalışıyor: top_folders', tool_name: 'top_folders' });
    await live(page).getByText('Araç · top_folders').waitFor();
    await emit(page, { session_id: 'other', phase: 'stream', message: 'başka oturum' });
    await emit(page, { session_id: s, phase: 'thinking', message: 'Önce klasörlere bakayım' });
    await live(page).getByText('Düşünce (canlı)').waitFor();
    await emit(page, { session_id: s, phase: 'stream', message: '**Photos** en büyüğü' });
    await live(page).getByText('Yanıt yazılıyor').waitFor();
    assert.equal(await live(page).locator('strong').textContent(), 'Photos');
    assert.equal(await live(page).locator('.md-caret').count(), 1);
    assert.equal(await panel(page).getByText('başka oturum').count(), 0);

    await release(page, 'chat_send', {
      ok: {
        assistant_text: tableAnswer,
        draft_id: 'd-7',
        session_id: 'srv-1',
        thinking: 'klasörleri sıraladım',
        tool_trace: [
          { name: 'top_folders', ok: true, summary: '24 klasör' },
          { name: 'shell', ok: false, summary: 'tool denied: shell' },
        ],
      },
    });
    const reply = bubbles(page).last();
    await reply.getByText('Araç izi (2)').click();
    await reply.getByText('! tool denied: shell').waitFor();
    assert.equal(await live(page).count(), 0);
    assert.equal(await reply.locator('table tbody tr').count(), 24);
    assert.ok((await reply.locator('svg.md-icon').count()) >= 25);
    await reply.getByRole('button', { name: 'Canvas' }).waitFor();
    await reply.getByRole('button', { name: 'Taslağı incele' }).waitFor();

    // The server's session id is used from now on.
    await page.evaluate(() => window.__answer('chat_send', { ok: { assistant_text: 'tamamdır', tool_trace: [], session_id: 'srv-1' } }));
    await type(page, 'teşekkürler');
    await bubbles(page).getByText('tamamdır').waitFor();
    assert.equal((await calls(page, 'chat_send'))[1].sessionId, 'srv-1');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('stop adds one note; the stopped turn’s late events and answer never reach the next turn', async () => {
    const { context, page } = await open({ chat_send: { hold: true } });
    await openChat(page);
    await type(page, 'ilk soru');
    await until(async () => (await held(page, 'chat_send')) === 1, 'first send');
    const s = (await calls(page, 'chat_send'))[0].sessionId;
    await emit(page, { session_id: s, phase: 'waiting', message: PREPARING });
    await emit(page, { session_id: s, phase: 'stream', message: 'eski yanıt' });
    await live(page).getByText('eski yanıt').waitFor();

    await panel(page).getByRole('button', { name: 'Durdur' }).click();
    assert.deepEqual(await calls(page, 'chat_cancel'), [{ sessionId: s }]);
    assert.equal(await live(page).count(), 0);
    await release(page, 'chat_send', { reject: 'cancelled' });
    await emit(page, { session_id: s, phase: 'stream', message: 'eski yanıt devam' });
    assert.deepEqual(await texts(page), ['ilk soru', 'Yanıt durduruldu.']);

    // The next turn of the same session: the old turn's last words and its closing
    // "cancelled" arrive after it started.
    await type(page, 'ikinci soru');
    await until(async () => (await held(page, 'chat_send')) === 1, 'second send');
    assert.equal((await calls(page, 'chat_send'))[1].sessionId, s);
    await emit(page, { session_id: s, phase: 'stream', message: 'eski yanıtın sonu' });
    await emit(page, { session_id: s, phase: 'waiting', message: PREPARING });
    await emit(page, { session_id: s, phase: 'cancelled', message: 'Yanıt iptal edildi.' });
    await emit(page, { session_id: s, phase: 'stream', message: 'yeni yanıt' });
    await live(page).getByText('yeni yanıt').waitFor();
    assert.equal(await panel(page).getByText('eski yanıtın sonu').count(), 0);
    await release(page, 'chat_send', answer('yeni yanıt bitti'));
    await bubbles(page).getByText('yeni yanıt bitti').waitFor();
    assert.equal(await bubbles(page).getByText('Yanıt durduruldu.').count(), 1);
    assert.equal(await bubbles(page).getByText('Yanıt iptal edildi.').count(), 0);

    // The backend cancelling a running turn itself ends it with the cancel note.
    await type(page, 'üçüncü');
    await until(async () => (await held(page, 'chat_send')) === 1, 'third send');
    await emit(page, { session_id: 'srv-1', phase: 'waiting', message: PREPARING });
    await emit(page, { session_id: 'srv-1', phase: 'cancelled', message: 'Yanıt iptal edildi.' });
    await until(async () => (await live(page).count()) === 0, 'live block gone');
    await release(page, 'chat_send', { reject: 'Cancelled by the user' });
    await bubbles(page).getByText('Yanıt iptal edildi.').waitFor();
    await context.close();
  });

  test('clear while a turn runs empties the list, drops the answer and starts a new session', async () => {
    const { context, page } = await open({ chat_send: { hold: true } });
    await openChat(page);
    await type(page, 'soru');
    await until(async () => (await held(page, 'chat_send')) === 1, 'send');
    const first = (await calls(page, 'chat_send'))[0].sessionId;
    await panel(page).getByRole('button', { name: /Temizle/ }).click();
    assert.deepEqual(await calls(page, 'chat_clear'), [{ sessionId: first }]);
    await release(page, 'chat_send', answer('geç yanıt'));
    await panel(page).getByText('Disk hakkında sor').waitFor();
    assert.equal(await bubbles(page).count(), 0);
    assert.equal(await panel(page).getByRole('button', { name: /Temizle/ }).isDisabled(), true);

    await type(page, 'yeni');
    await until(async () => (await held(page, 'chat_send')) === 1, 'second send');
    assert.notEqual((await calls(page, 'chat_send'))[1].sessionId, first);
    await context.close();
  });

  test('a failed send shows its text in the banner; the assistant being off shows in the header', async () => {
    const { context, page } = await open({
      chat_send: { reject: 'model error: HTTP 500' },
      ollama_status: { ok: { ok: false, model: '', host: '' } },
    });
    await page.getByRole('button', { name: 'Sohbeti aç' }).click();
    await panel(page).getByText('AI kapalı — Ayarlar').waitFor();
    await type(page, 'merhaba');
    await panel(page).getByRole('alert').getByText('model error: HTTP 500').waitFor();
    // Shift+Enter makes a new line instead of sending.
    const box = panel(page).getByRole('textbox', { name: 'Mesaj' });
    await box.fill('a');
    await box.press('Shift+Enter');
    assert.equal(await box.inputValue(), 'a\n');
    assert.equal((await calls(page, 'chat_send')).length, 1);
    await context.close();
  });
});

describe('drafts from the chat', () => {
  const withDraft = {
    chat_send: answer('Şu iki dosyayı Çöp Kutusu’na taşımayı öneriyorum.', { draft_id: 'd-7' }),
    draft_get: { ok: draft },
    draft_approve: { ok: null },
    draft_apply: { ok: { ok: true, results: [] } },
  };

  test('a typed approval is answered locally and opens the dialog; confirming approves and applies', async () => {
    const { context, page } = await open(withDraft);
    await openChat(page);
    await type(page, 'tamam');
    await bubbles(page).getByText('Şu iki dosyayı').waitFor();
    assert.equal((await calls(page, 'chat_send')).length, 1, '"tamam" without a draft is sent');
    await type(page, 'Evet, onaylıyorum!');
    const dialog = page.getByRole('dialog', { name: 'Taslak onayla' });
    await dialog.getByText('/home/ayse/data/old.iso').waitFor();
    assert.equal((await calls(page, 'chat_send')).length, 1);
    assert.deepEqual(await calls(page, 'draft_get'), [{ id: 'd-7' }]);
    const note = bubbles(page).last();
    await note.getByText('Sohbetten onay uygulanmaz.', { exact: false }).waitFor();
    assert.equal(await note.locator('strong').first().textContent(), 'Onayla');
    // Unique bubble ids although the user bubble and the note were made together.
    const ids = await bubbles(page).evaluateAll((els) => els.map((e) => e.dataset.entry));
    assert.equal(new Set(ids).size, ids.length);

    await dialog.getByRole('button', { name: 'Onayla ve uygula' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(await calls(page, 'draft_approve'), [{ id: 'd-7' }]);
    assert.deepEqual(await calls(page, 'draft_apply'), [{ id: 'd-7' }]);
    await context.close();
  });

  test('a report that failed keeps the dialog open with the error; the backdrop is locked while applying', async () => {
    const { context, page } = await open({
      ...withDraft,
      draft_apply: [{ hold: true }, { ok: { ok: false, results: [{ action_index: 0, ok: false, error: null }] } }],
    });
    await openChat(page);
    await type(page, 'temizle');
    await bubbles(page).last().getByRole('button', { name: 'Taslağı incele' }).click();
    const dialog = page.getByRole('dialog', { name: 'Taslak onayla' });
    await dialog.getByRole('button', { name: 'Onayla ve uygula' }).click();
    await until(async () => (await held(page, 'draft_apply')) === 1, 'apply');
    await page.locator('.draft-backdrop').click({ position: { x: 5, y: 5 } });
    assert.equal(await dialog.count(), 1);
    await release(page, 'draft_apply', { ok: { ok: false, results: [{ action_index: 0, ok: false, error: 'Permission denied (os error 13)' }] } });
    await panel(page).getByText('Erişim izni yok (sistem hatası 13)').waitFor();
    await dialog.getByRole('button', { name: 'Onayla ve uygula' }).click();
    await panel(page).getByText('uygulama başarısız oldu').waitFor();
    assert.equal(await dialog.count(), 1);
    await dialog.getByRole('button', { name: 'İptal' }).click();
    await dialog.waitFor({ state: 'detached' });
    await context.close();
  });
});

describe('the drawer', () => {
  test('pinning a closed drawer opens it in the layout; the conversation survives closing and unpinning', async () => {
    const { context, page } = await open({ chat_send: answer('yanıt bir') });
    await openChat(page);
    await type(page, 'soru bir');
    await bubbles(page).getByText('yanıt bir').waitFor();
    assert.match(await panel(page).getAttribute('class'), /is-floating/);
    await panel(page).getByRole('button', { name: 'Kapat' }).click();
    assert.equal(await panel(page).count(), 0);
    await page.getByRole('button', { name: 'Sohbeti aç' }).click();
    await bubbles(page).getByText('yanıt bir').waitFor();
    await panel(page).getByRole('button', { name: 'Layouta sabitle' }).click();
    assert.match(await panel(page).getAttribute('class'), /is-pinned/);
    assert.equal(await page.evaluate(() => localStorage.getItem('varnholme.chat.pinned')), '1');
    await bubbles(page).getByText('yanıt bir').waitFor();
    await context.close();

    const again = await open({}, { storage: { 'varnholme.chat.pinned': '1' } });
    await again.page.getByRole('button', { name: 'Sohbeti aç' }).click();
    assert.match(await panel(again.page).getAttribute('class'), /is-pinned/);
    await panel(again.page).getByRole('button', { name: 'Sabitlemeyi kaldır' }).click();
    assert.match(await panel(again.page).getAttribute('class'), /is-floating/);
    await again.context.close();
  });

  test('the canvas stays beside the open drawer; screenshots pinned and floating, dark and light', async () => {
    for (const theme of ['dark', 'light'])
      for (const pinned of [true, false]) {
        const { context, page, problems } = await open(
          { chat_send: answer(tableAnswer, { draft_id: 'd-7' }) },
          { storage: { 'varnholme.ui.theme': theme, 'varnholme.chat.pinned': pinned ? '1' : '0' } },
        );
        await openChat(page);
        await type(page, 'En büyük klasörleri tablo olarak göster');
        await bubbles(page).last().getByRole('button', { name: 'Canvas' }).click();
        const canvas = page.getByRole('dialog', { name: 'En büyük klasörler' });
        await canvas.locator('table').waitFor();
        await settled(page);
        const box = await canvas.boundingBox();
        assert.equal(1280 - (box.x + box.width), 400, 'the canvas leaves the drawer visible');
        await page.screenshot({ path: join(artifacts, `chat-${pinned ? 'pinned' : 'floating'}-${theme}.png`) });
        if (!pinned) {
          await panel(page).getByRole('button', { name: 'Kapat' }).click();
          assert.equal(await canvas.count(), 1, 'closing the drawer keeps the canvas');
          const wide = await canvas.boundingBox();
          assert.equal(1280 - (wide.x + wide.width), 8);
          await canvas.getByRole('button', { name: 'Canvas kapat' }).click();
          assert.equal(await canvas.count(), 0);
        }
        assert.deepEqual(problems, []);
        await context.close();
      }
  });
});
