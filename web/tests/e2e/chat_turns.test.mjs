// Stopping and clearing the chat in the real window, against a scripted model server on loopback
// that holds a streamed answer half-way until the test lets it go; then pictures of the drawer with
// a long table in the canvas and of the settings screen, at 1280 px wide. The tests run in order on
// one app and one home.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { AppSession, SELECT_ALL, freshHome, startDisplay } from './harness.mjs';
import { MODEL, lastQuestion, latch, startModelServer } from './model_server.mjs';

const PANEL = '#varnholme-chat-panel';
const STOPPED = 'Yanıt durduruldu.';

/** A question, its scripted answer and the first half of it, which the server streams before it holds. */
function turn(question, text) {
  const half = Math.floor(text.length / 2);
  return { question, text, head: text.slice(0, half).trim(), tail: text.slice(half).trim() };
}
const first = turn('İlk soru: en eski dosyalar hangileri?', 'Birinci yanıtın başı burada; birinci yanıtın gecikmiş sonu');
const second = turn('İkinci soru: en büyük klasör hangisi?', 'İkinci yanıtın başı burada; ikinci yanıtın kendi sonu');

const tableQuestion = 'En büyük klasörleri tablo olarak göster';
const tableAnswer = [
  '# En büyük klasörler',
  '',
  '| Klasör | Boyut | Dosya | Son değişiklik |',
  '|---|---:|---:|---|',
  ...Array.from(
    { length: 28 },
    (_, i) => `| {{icon:folder}} Proje-${i + 1}/çıktılar/derleme | ${(48 - i * 1.5).toFixed(1)} GB | ${1200 - i * 37} | 2026-0${(i % 9) + 1}-1${i % 10} |`,
  ),
  '',
  '{{icon:tip}} **İpucu:** yinelenenleri **Yinelenenler** ekranında bulabilirsin.',
].join('\n');

/** Each bubble's own text (without the assistant badge), in order. */
const bubbleTexts = (app) =>
  app.exec((panel) =>
    Array.from(document.querySelectorAll(`${panel} .chat-bubble`), (e) => (e.querySelector('.md') ?? e).textContent.trim()),
    PANEL,
  );

async function ask(app, question) {
  await app.type(`${PANEL} textarea.chat-input`, question);
  await app.clickByText(`${PANEL} .chat-send`, 'Gönder');
}

describe('stopping and clearing the chat in the window', () => {
  let display;
  let home;
  let model;
  let app;
  const firstHeld = latch();
  const secondHeld = latch();

  before(async () => {
    display = await startDisplay({ width: 1600, height: 1000 });
    home = freshHome();
    model = await startModelServer((toolResults, request) => {
      const asked = String(lastQuestion(request));
      if (asked.includes(first.question)) return { text: first.text, pause: firstHeld.held };
      if (asked.includes(second.question)) return { text: second.text, pause: secondHeld.held };
      return { text: tableAnswer };
    });
    app = await AppSession.launch({ display, home });
    await app.waitForElement('.side-nav .side-item[title="Ayarlar"]');
    await app.nav('Ayarlar');
    await app.type(await app.waitForElement('#settings-base-url'), SELECT_ALL + model.baseUrl);
    await app.clickByText('.settings-actions button', 'Bağlantıyı test et');
    await app.waitForElement('.settings-msg.is-ok', { text: `Bağlandı · ${model.baseUrl}` });
    await app.clickByText('.settings-actions button', 'Kaydet');
    await app.waitForElement('.settings-msg.is-ok', { text: 'Kaydedildi' });
    await app.nav('Tarama');
    await app.click('button[aria-controls="varnholme-chat-panel"]');
    await app.waitForElement(`${PANEL} .chat-status.is-ok`, { text: `AI · ${MODEL}` });
  });
  after(async () => {
    firstHeld.release();
    secondHeld.release();
    await app?.close();
    await model?.close();
    home?.remove();
    await display?.stop();
  });

  test('a turn stopped mid-stream ends in one stop note; its closing event leaves the next turn running', async () => {
    await app.record('chat_progress');
    await ask(app, first.question);
    await app.waitForElement(`${PANEL} .chat-live`, { text: first.head });
    await app.clickByText(`${PANEL} .chat-send`, 'Durdur');
    await app.waitForElement(`${PANEL} .chat-send`, { text: 'Gönder' });
    assert.deepEqual(await bubbleTexts(app), [first.question, STOPPED]);
    assert.equal((await app.findAll(`${PANEL} .chat-live`)).length, 0);

    // The next question while the stopped turn still waits on its model answer.
    await ask(app, second.question);
    await app.waitForElement(`${PANEL} .chat-live`, { text: second.head });
    firstHeld.release();
    await app.waitForEvent('chat_progress', (e) => e.phase === 'cancelled');
    // The page has handled that event once two frames are drawn: the running turn is untouched.
    await app.settle();
    assert.equal((await app.text(`${PANEL} .chat-send`)).trim(), 'Durdur', 'the second turn still runs');
    const live = await app.text(`${PANEL} .chat-live`);
    assert.ok(live.includes(second.head) && !live.includes(first.tail), live);

    secondHeld.release();
    await app.waitForElement(`${PANEL} .chat-bubble.is-assistant`, { text: second.text });
    assert.deepEqual(await bubbleTexts(app), [first.question, STOPPED, second.question, second.text]);
    const cancelled = (await app.recorded('chat_progress')).filter((e) => e.phase === 'cancelled');
    assert.equal(cancelled.length, 1, 'only the stopped turn was cancelled');
  });

  test('clear empties the drawer, and the next question starts a conversation of its own', async () => {
    await app.click(`${PANEL} .chat-clear`);
    await app.waitForElement(`${PANEL} .chat-empty`);
    assert.deepEqual(await bubbleTexts(app), []);
    assert.equal(await app.exec((css) => document.querySelector(css).disabled, `${PANEL} .chat-clear`), true);

    await ask(app, tableQuestion);
    await app.waitForElement(`${PANEL} .chat-bubble.is-assistant table`);
    const texts = await bubbleTexts(app);
    assert.equal(texts.length, 2);
    assert.equal(texts[0], tableQuestion);
    assert.match(texts[1], /Proje-28/);
    const sent = model.chats().at(-1).body.messages.map((m) => String(m.content ?? ''));
    assert.ok(sent.some((c) => c.includes(tableQuestion)));
    assert.ok(!sent.some((c) => c.includes(first.question) || c.includes(second.question)), 'the cleared turns are forgotten');
  });

  test('screenshots at 1280 px: the drawer pinned and floating with the table in the canvas, the settings screen', async () => {
    await app.setWindowRect({ width: 1280, height: 800 });
    const pinButton = `${PANEL} .chat-head button[aria-pressed]`;
    for (const theme of ['dark', 'light']) {
      await app.setTheme(theme);
      await app.nav('Tarama');
      await app.waitForElement('.side-ai', { text: 'AI hazır' });
      if ((await app.findAll(PANEL)).length === 0) await app.click('button[aria-controls="varnholme-chat-panel"]');
      for (const pinned of [false, true]) {
        if ((await app.attribute(pinButton, 'aria-pressed')) !== String(pinned)) await app.click(pinButton);
        await app.waitForElement(`${PANEL}.${pinned ? 'is-pinned' : 'is-floating'}`);
        await app.clickByText(`${PANEL} .chat-bubble.is-assistant button`, 'Canvas');
        await app.waitForElement('.chat-canvas table');
        await app.settle();
        const name = `chat-${pinned ? 'pinned' : 'floating'}-${theme}-1280x800`;
        await app.screenshot(name);
        await app.click('.chat-canvas button[aria-label="Canvas kapat"]');
      }
      await app.click(`${PANEL} button[aria-label="Kapat"]`);
      await app.nav('Ayarlar');
      await app.waitForElement('.settings-scroll');
      await app.settle();
      await app.screenshot(`settings-${theme}-1280x800`);
      await app.exec(() => document.querySelector('#settings-base-url').scrollIntoView({ block: 'center' }));
      await app.settle();
      await app.screenshot(`settings-ai-${theme}-1280x800`);
      await app.exec(() => document.querySelector('.settings-scroll').scrollTo(0, 0));
    }
  });
});
