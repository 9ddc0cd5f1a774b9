// The model's API key typed into the settings screen of the real window, with a real Secret Service
// (gnome-keyring on a private session bus) and a loopback model server that wants that key: a wrong
// key is refused with the server's text, the good one is saved into the keyring, used by the chat,
// kept by an empty save, removed only by its own button, and never written to a file of the home.
// The tests run in order on one app and one home.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { AppSession, SELECT_ALL, filesHolding, freshHome, startDisplay, startSecretService } from './harness.mjs';
import { MODEL, REFUSAL, startModelServer } from './model_server.mjs';

const KEY = `sk-e2e-${randomBytes(12).toString('hex')}`;
const STORED_PLACEHOLDER = '••••••••  (değiştirmek için yazın)';
const STORED_NOTE = 'Kayıtlı bir anahtar var (gösterilmez).';
const ANSWER = 'Anahtarla gelen soruya yanıt.';

describe('the API key in the settings screen', () => {
  let display;
  let home;
  let secrets;
  let model;
  let app;
  const stored = async () => {
    const { base_url: apiRoot } = await app.invoke('ai_settings_get');
    return secrets.lookup({ data_dir: home.dataDir, api_root: apiRoot });
  };
  const save = async () => {
    await app.clickByText('.settings-actions button', 'Kaydet');
    await app.waitForElement('.settings-msg.is-ok', { text: 'Kaydedildi' });
  };

  before(async () => {
    display = await startDisplay({ width: 1600, height: 1000 });
    home = freshHome();
    secrets = await startSecretService(home);
    model = await startModelServer(() => ({ text: ANSWER }), { key: KEY });
    app = await AppSession.launch({ display, home, env: secrets.env });
  });
  after(async () => {
    await app?.close();
    await model?.close();
    await secrets?.stop();
    home?.remove();
    await display?.stop();
  });

  test('a wrong key shows the server’s 401 text; the good key is tested and saved, and the chip turns ready', async () => {
    await app.waitForElement('.side-nav .side-item[title="Ayarlar"]');
    await app.nav('Ayarlar');
    await app.type(await app.waitForElement('#settings-base-url'), SELECT_ALL + model.baseUrl);
    await app.type('#settings-api-key', 'sk-yanlis-anahtar');
    await app.clickByText('.settings-actions button', 'Bağlantıyı test et');
    await app.waitForElement('.settings-msg.is-err', { text: REFUSAL });
    await app.waitForElement('.settings-actions .pill-down', { text: 'offline' });

    await app.type('#settings-api-key', SELECT_ALL + KEY);
    await app.clickByText('.settings-actions button', 'Bağlantıyı test et');
    await app.waitForElement('.settings-msg.is-ok', { text: `Bağlandı · ${model.baseUrl} · 1 model` });
    await app.waitForElement('.settings-actions .pill-ok', { text: 'online' });
    await save();

    // The page holds no key once it is saved, only the word that one is stored.
    assert.equal(await app.exec(() => document.querySelector('#settings-api-key').value), '');
    assert.equal(await app.attribute('#settings-api-key', 'placeholder'), STORED_PLACEHOLDER);
    await app.waitForElement('.settings-key-stored', { text: STORED_NOTE });
    const answer = await app.invoke('ai_settings_get');
    assert.deepEqual(
      { api_key: answer.api_key, api_key_set: answer.api_key_set, base_url: answer.base_url, model: answer.model },
      { api_key: '', api_key_set: true, base_url: model.baseUrl, model: MODEL },
    );

    await app.nav('Tarama');
    await app.waitForElement('.side-ai', { text: 'AI hazır' });
  });

  test('the saved key is in the Secret Service under the app’s attributes', async () => {
    assert.equal(await stored(), KEY);
  });

  test('a question reaches the model with the stored key', async () => {
    await app.click('button[aria-controls="varnholme-chat-panel"]');
    await app.waitForElement('#varnholme-chat-panel .chat-status.is-ok', { text: `AI · ${MODEL}` });
    await app.type('#varnholme-chat-panel textarea.chat-input', 'Anahtar işe yarıyor mu?');
    await app.clickByText('#varnholme-chat-panel .chat-send', 'Gönder');
    await app.waitForElement('#varnholme-chat-panel .chat-bubble.is-assistant', { text: ANSWER });
    assert.deepEqual(
      model.chats().map((c) => c.auth),
      [`Bearer ${KEY}`],
    );
    await app.click('#varnholme-chat-panel button[aria-label="Kapat"]');
  });

  test('a save with the key field empty keeps the key; only its own button removes it', async () => {
    await app.nav('Ayarlar');
    await save();
    assert.equal(await stored(), KEY);
    await app.clickByText('.settings-key-stored button', 'Kayıtlı anahtarı sil');
    await app.waitForElement('.settings-msg.is-ok', { text: 'Anahtar silindi' });
    assert.equal(await stored(), null);
    assert.equal((await app.findAll('.settings-key-stored')).length, 0);
    assert.equal((await app.invoke('ai_settings_get')).api_key_set, false);
  });

  test('once the app has ended, no file of its home, data, config or cache holds the key', async () => {
    await app.close();
    // The search finds what the files do hold: the saved endpoint.
    assert.deepEqual(filesHolding(home.dataDir, model.baseUrl), [join(home.dataDir, 'ai_settings.json')]);
    for (const dir of ['home', 'data', 'config', 'cache']) {
      assert.deepEqual(filesHolding(join(home.root, dir), KEY), [], dir);
    }
  });
});
