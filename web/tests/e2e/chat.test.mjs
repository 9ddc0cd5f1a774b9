// The assistant's chat in the real window against a scripted OpenAI-style model server on loopback:
// the endpoint is tested and saved from the settings screen (a wrong key shows the server's 401
// text), a question asked in the drawer runs the scripted tools, and the draft of the answer, once
// confirmed, sends a file of a scanned folder to the real (throw-away) Trash. The tests run in order
// on one app and one home.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { AppSession, SELECT_ALL, freshHome, startDisplay, trashed, waitFor } from './harness.mjs';
import { MODEL, REFUSAL, startModelServer } from './model_server.mjs';

describe('the chat in the window', () => {
  let display;
  let home;
  let root;
  let victim;
  let model;
  let app;
  let releaseAnswer;
  const answerHeld = new Promise((ok) => (releaseAnswer = ok));

  before(async () => {
    display = await startDisplay({ width: 1600, height: 1000 });
    home = freshHome();
    root = home.tree('sohbet', { 'eski rapor.txt': 'eski rapor içeriği', 'notlar.txt': 'kalsın' });
    victim = join(root, 'eski rapor.txt');
    model = await startModelServer(async (toolResults) => {
      if (toolResults === 0) return { calls: [{ name: 'list_volumes' }] };
      if (toolResults === 1) {
        const action = { kind: 'trash', path: victim, bytes: 21 };
        return { text: 'Taslak hazır.', calls: [{ name: 'propose_draft', arguments: { actions: [action] } }] };
      }
      // The last answer waits until the test has watched the tool steps arrive in the running turn.
      await answerHeld;
      return { text: 'Eski raporu **Çöp Kutusu’na** taşımayı önerdim; taslağı inceleyip onaylayabilirsin.' };
    });
    app = await AppSession.launch({ display, home });
  });
  after(async () => {
    releaseAnswer();
    await app?.close();
    await model?.close();
    home?.remove();
    await display?.stop();
  });

  test('a wrong key makes the connection test show the server’s 401 text', async () => {
    await app.waitForElement('.side-nav .side-item[title="Ayarlar"]');
    await app.nav('Ayarlar');
    await app.type(await app.waitForElement('#settings-base-url'), SELECT_ALL + model.baseUrl);
    await app.type(await app.waitForElement('#settings-api-key'), 'sk-yanlis-anahtar');
    await app.clickByText('.settings-actions button', 'Bağlantıyı test et');
    const alert = await app.waitForElement('.settings-msg.is-err', { text: REFUSAL });
    assert.match(await app.text(alert), /401/);
    await app.waitForElement('.settings-actions .pill-down', { text: 'offline' });
    const tried = model.requests.filter((r) => r.url === '/v1/models');
    assert.ok(tried.length > 0 && tried.every((r) => r.auth === 'Bearer sk-yanlis-anahtar'), 'the key typed was sent');
  });

  test('the endpoint tested without a key lists the model and is saved; the chat chip turns ready', async () => {
    await app.type('#settings-api-key', SELECT_ALL + '\uE003');
    await app.clickByText('.settings-actions button', 'Bağlantıyı test et');
    await app.waitForElement('.settings-msg.is-ok', { text: `Bağlandı · ${model.baseUrl} · 1 model — listeden seçin` });
    await app.clickByText('.settings-actions button', 'Kaydet');
    await app.waitForElement('.settings-msg.is-ok', { text: 'Kaydedildi' });
    const saved = await app.invoke('ai_settings_get');
    assert.equal(saved.base_url, model.baseUrl);
    assert.equal(saved.model, MODEL);
    // The sidebar's chip asks again once the settings screen is left.
    await app.nav('Tarama');
    await app.waitForElement('.side-ai', { text: 'AI hazır' });
    assert.match(await app.text('.side-ai'), new RegExp(MODEL));

    await app.click('button[aria-controls="varnholme-chat-panel"]');
    await app.waitForElement('#varnholme-chat-panel .chat-status.is-ok', { text: `AI · ${MODEL}` });
  });

  test('a question runs the tools and answers with a draft that, confirmed, sends the file to the Trash', async () => {
    const { id: volumeId } = await app.invoke('volume_add', { path: root });
    const scanned = await app.scan(volumeId);
    assert.equal(scanned.payload.cancelled, false);

    await app.type(await app.waitForElement('#varnholme-chat-panel textarea.chat-input'), 'Eski raporu temizler misin?');
    await app.record('chat_progress');
    await app.clickByText('#varnholme-chat-panel .chat-send', 'Gönder');
    const toolSteps = async () =>
      (await app.recorded('chat_progress')).filter((e) => e.phase === 'tool').map((e) => e.tool_name);
    await waitFor(async () => (await toolSteps()).includes('propose_draft'), { what: 'the tool steps' });
    assert.deepEqual(await toolSteps(), ['list_volumes', 'propose_draft']);
    // The turn still runs: the drawer shows its progress and offers to stop it.
    await app.waitForElement('#varnholme-chat-panel .chat-live');
    await app.waitForElement('#varnholme-chat-panel .chat-send', { text: 'Durdur' });
    releaseAnswer();
    await app.waitForElement('#varnholme-chat-panel .chat-bubble.is-user', { text: 'Eski raporu temizler misin?' });
    const answer = await app.waitForElement('#varnholme-chat-panel .chat-bubble.is-assistant', {
      text: 'taslağı inceleyip onaylayabilirsin',
    });
    // The Markdown renderer is a chunk of its own, served from the embedded assets.
    await app.waitForElement('#varnholme-chat-panel .chat-bubble.is-assistant .md strong', { text: 'Çöp Kutusu’na' });
    assert.deepEqual(
      await app.exec(
        (el) => Array.from(el.querySelectorAll('.chat-trace li'), (li) => li.textContent.split(':')[0]),
        answer,
      ),
      ['list_volumes', 'propose_draft'],
      'the tool steps in order, none failed',
    );
    assert.equal((await app.findAll('#varnholme-chat-panel .chat-trace li.is-failed')).length, 0);
    assert.ok(existsSync(victim), 'nothing moves before the draft is confirmed');

    await app.settle();
    await app.screenshot('chat-drawer-dark-1600x1000');

    await app.clickByText('#varnholme-chat-panel .chat-bubble.is-assistant button', 'Taslağı incele');
    await app.waitForElement('.draft-dialog');
    assert.deepEqual(await app.textContents('.draft-dialog .draft-row:not(.draft-row-head) .draft-target'), [victim]);
    await app.clickByText('.draft-buttons button', 'Onayla ve uygula');
    await waitFor(async () => (await app.findAll('.draft-dialog')).length === 0, { what: 'the dialog to close' });

    const trash = trashed(home);
    assert.ok(trash.has(victim), 'the file has a .trashinfo naming it');
    assert.equal(readFileSync(trash.get(victim), 'utf8'), 'eski rapor içeriği');
    assert.ok(!existsSync(victim));
    assert.equal(readFileSync(join(root, 'notlar.txt'), 'utf8'), 'kalsın', 'the other file stays');
    assert.equal(trash.size, 1);

    // The turn's requests carried the saved model and no key.
    const turns = model.requests.filter((r) => r.url === '/v1/chat/completions');
    assert.equal(turns.length, 3);
    for (const t of turns) {
      assert.equal(JSON.parse(t.body).model, MODEL);
      assert.equal(t.auth, null);
    }
  });
});
