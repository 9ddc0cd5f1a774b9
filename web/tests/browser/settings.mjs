// The settings screen in Chromium on a scripted shell bridge: the AI provider, key and model
// saved, the connection test, the consent switch, the update card, and screenshots.
//   node tests/browser/settings.mjs --dist <dist dir> --artifacts <dir for screenshots>

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { artifacts, openPage } from './harness.mjs';
import { bridgeControls, scriptedBridge, until } from './scripted_bridge.mjs';

const saved = (extra = {}) => ({
  base_url: 'http://127.0.0.1:11434/v1',
  api_key: '',
  model: 'qwen2.5:7b',
  provider: 'ollama',
  api_key_set: false,
  ...extra,
});

const defaults = {
  volumes_list: { ok: [] },
  usage_settings_get: { ok: { enabled: true } },
  ai_settings_get: { ok: saved() },
};

async function openSettings(table = {}, options = {}) {
  const opened = await openPage({ init: scriptedBridge, initArg: { ...defaults, ...table }, ...options });
  const { page } = opened;
  await page.getByRole('button', { name: 'Ayarlar', exact: true }).click();
  const ai = page.getByRole('region', { name: 'AI' });
  return {
    ...opened,
    ...bridgeControls(page),
    ai,
    key: ai.getByLabel(/^API key/),
    baseUrl: ai.getByLabel('Base URL'),
    model: ai.getByRole('combobox'),
    save: ai.getByRole('button', { name: 'Kaydet' }),
    test: ai.getByRole('button', { name: 'Bağlantıyı test et' }),
    tile: (name) => ai.getByRole('group', { name: 'AI sağlayıcı' }).getByRole('button', { name: new RegExp(name) }),
  };
}

describe('AI settings', () => {
  test('a stored key is never shown; saving without typing keeps it; clearing is its own button', async () => {
    const t = await openSettings({
      ai_settings_get: { ok: saved({ api_key_set: true }) },
      ai_settings_set: [{ ok: saved({ api_key_set: true }) }, { ok: saved({ api_key_set: true }) }, { ok: saved() }],
    });
    await t.ai.getByText('Kayıtlı bir anahtar var (gösterilmez).').waitFor();
    assert.equal(await t.key.inputValue(), '');
    assert.equal(await t.key.getAttribute('placeholder'), '••••••••  (değiştirmek için yazın)');
    await t.save.click();
    await t.ai.getByText('Kaydedildi').waitFor();
    // A typed and then emptied field still keeps the stored key.
    await t.key.fill('sk-typed');
    await t.key.fill('');
    await t.save.click();
    await until(async () => (await t.calls('ai_settings_set')).length === 2, 'second save');
    await t.ai.getByRole('button', { name: 'Kayıtlı anahtarı sil' }).click();
    await t.ai.getByText('Anahtar silindi').waitFor();
    assert.deepEqual(
      (await t.calls('ai_settings_set')).map((a) => a.apiKey),
      [null, null, ''],
    );
    assert.equal(await t.ai.getByRole('button', { name: 'Kayıtlı anahtarı sil' }).count(), 0);
    assert.equal(await t.key.getAttribute('placeholder'), 'sk-… veya boş (yerel)');
    await t.context.close();
  });

  test('a typed key is sent once and the field empties; the connection test sends it too', async () => {
    const t = await openSettings({
      ai_settings_set: { ok: saved({ base_url: 'http://127.0.0.1:8080/v1', provider: 'custom', api_key_set: true }) },
      ollama_list_models: { ok: { ok: true, base_url: 'http://127.0.0.1:8080/v1', models: ['llama3', 'mistral'] } },
    });
    await t.baseUrl.fill('http://127.0.0.1:8080/v1');
    assert.equal(await t.tile('Özel').getAttribute('aria-pressed'), 'true');
    await t.key.fill('sk-secret-1');
    await t.test.click();
    await t.ai.getByText('Bağlandı · http://127.0.0.1:8080/v1 · 2 model — listeden seçin').waitFor();
    await t.ai.getByText('online').waitFor();
    assert.deepEqual(await t.calls('ollama_list_models'), [{ host: 'http://127.0.0.1:8080/v1', apiKey: 'sk-secret-1' }]);
    // The model was not in the list: the first one is chosen.
    assert.equal(await t.model.inputValue(), 'llama3');
    await t.save.click();
    await t.ai.getByText('Kaydedildi').waitFor();
    const [sent] = await t.calls('ai_settings_set');
    assert.deepEqual(sent, { baseUrl: 'http://127.0.0.1:8080/v1', model: 'llama3', apiKey: 'sk-secret-1', provider: 'custom' });
    assert.equal(await t.key.inputValue(), '');
    assert.equal(await t.page.content().then((html) => html.includes('sk-secret-1')), false);

    // With the key stored and the field untouched the test leaves the key to the backend.
    await t.test.click();
    await until(async () => (await t.calls('ollama_list_models')).length === 2, 'second test');
    assert.equal((await t.calls('ollama_list_models'))[1].apiKey, null);
    await t.context.close();
  });

  test('a refused key shows the server’s text and the offline pill; an empty list keeps the model', async () => {
    const t = await openSettings({
      ollama_list_models: [
        { ok: { ok: false, base_url: 'http://127.0.0.1:11434/v1', models: [], error: 'HTTP 401: invalid api key' } },
        { ok: { ok: false, base_url: 'http://127.0.0.1:11434/v1', models: [], error: null } },
        { ok: { ok: true, base_url: 'http://127.0.0.1:11434/v1', models: [] } },
      ],
    });
    await t.key.fill('sk-wrong');
    await t.test.click();
    await t.ai.getByText('HTTP 401: invalid api key').waitFor();
    await t.ai.getByText('offline').waitFor();
    await t.test.click();
    await t.ai.getByText('LLM yanıt vermedi (http://127.0.0.1:11434/v1). Servis ayakta mı?').waitFor();
    await t.test.click();
    await t.ai.getByText('Bağlandı · http://127.0.0.1:11434/v1 · model listesi boş').waitFor();
    assert.equal(await t.model.inputValue(), 'qwen2.5:7b');
    await t.context.close();
  });

  test('NVIDIA: default model, the catalogue, a read-only URL, and no save or test without a key', async () => {
    const t = await openSettings({ ai_settings_get: { ok: saved({ model: '' }) } });
    await t.tile('NVIDIA NIM').click();
    assert.equal(await t.baseUrl.inputValue(), 'https://integrate.api.nvidia.com/v1');
    assert.equal(await t.baseUrl.getAttribute('readonly'), '');
    assert.equal(await t.model.inputValue(), 'meta/llama-3.3-70b-instruct');
    assert.equal(await t.save.isDisabled(), true);
    await t.ai.getByText('API key (zorunlu)').waitFor();
    await t.test.click();
    await t.ai.getByText('NVIDIA NIM test için API key girin (Bearer)').waitFor();
    await t.ai.getByText('offline').waitFor();
    assert.equal((await t.calls('ollama_list_models')).length, 0);
    await t.model.click();
    assert.equal(await t.ai.getByRole('option').count(), 9);
    await t.model.press('Escape');
    await t.key.fill('nvapi-x');
    assert.equal(await t.save.isDisabled(), false);
    // Back to the local tile: its URL, and the model kept.
    await t.tile('Ollama').click();
    assert.equal(await t.baseUrl.inputValue(), 'http://127.0.0.1:11434/v1');
    assert.equal(await t.model.inputValue(), 'meta/llama-3.3-70b-instruct');
    await t.context.close();
  });

  test('Enter in the model picker chooses the highlighted model and saves nothing', async () => {
    const t = await openSettings({
      ollama_list_models: { ok: { ok: true, base_url: 'http://127.0.0.1:11434/v1', models: ['qwen2.5:7b', 'llama3.1', 'llama3.2'] } },
      ai_settings_set: { ok: saved() },
    });
    await t.test.click();
    await t.ai.getByText('3 model — yazarak filtrele').waitFor();
    await t.model.click();
    await t.model.fill('llama');
    await t.model.press('ArrowDown');
    await t.model.press('Enter');
    assert.equal(await t.model.inputValue(), 'llama3.2');
    await t.model.press('Enter');
    await t.page.waitForTimeout(200);
    assert.equal((await t.calls('ai_settings_set')).length, 0);
    await t.model.fill('my-own:1b');
    await t.ai.getByText('Enter: “my-own:1b” kullan').waitFor();
    await t.model.press('Enter');
    assert.equal(await t.model.inputValue(), 'my-own:1b');
    assert.equal((await t.calls('ai_settings_set')).length, 0);
    await t.context.close();
  });

  test('a failed save shows the backend’s text; leaving the screen refreshes the assistant chip', async () => {
    const t = await openSettings({
      ollama_status: [{ ok: { ok: false, model: '' } }, { ok: { ok: true, model: 'llama3' } }],
      ai_settings_set: [{ reject: 'invalid base_url: must start with http:// or https://' }, { ok: saved({ model: 'llama3' }) }],
    });
    const chip = t.page.getByRole('button', { name: /AI kapalı/ });
    await chip.waitFor();
    await t.save.click();
    await t.ai.getByText('invalid base_url: must start with http:// or https://').waitFor();
    await t.save.click();
    await t.ai.getByText('Kaydedildi').waitFor();
    await t.page.getByRole('button', { name: 'Tarama', exact: true }).click();
    await t.page.getByRole('button', { name: /AI hazır/ }).waitFor();
    await t.context.close();
  });
});

describe('privacy and updates', () => {
  test('the consent switch turns back when the backend cannot store it', async () => {
    const t = await openSettings({
      usage_settings_get: { ok: { enabled: false } },
      usage_settings_set: [{ ok: { enabled: true } }, { reject: 'Permission denied (os error 13)' }],
    });
    const sw = t.page.getByRole('switch', { name: 'Kullanım verisi gönder' });
    await until(async () => (await sw.getAttribute('aria-checked')) === 'false', 'consent read');
    await sw.click();
    assert.equal(await sw.getAttribute('aria-checked'), 'true');
    await sw.click();
    await until(async () => (await sw.getAttribute('aria-checked')) === 'true', 'switch back');
    assert.deepEqual(await t.calls('usage_settings_set'), [{ enabled: true }, { enabled: false }]);
    await t.context.close();
  });

  test('an offered update shows with its notes; a check that finds none says the version', async () => {
    // The shell checks once at start, the card once when it is first shown, then the button.
    const offer = { ok: { version: '0.2.0', body: ' Yeni ekran ', rawJson: {} } };
    const t = await openSettings({ 'plugin:updater|check': [offer, offer, { ok: null }] });
    const card = t.page.getByRole('region', { name: 'Güncelleme' });
    await card.getByText('v0.2.0 mevcut').waitFor();
    await card.getByText('Yeni ekran').waitFor();
    await card.getByRole('button', { name: 'Güncellemeleri kontrol et' }).click();
    await card.getByText('Güncel — v0.1.9').waitFor();
    await card.getByText('Kurulu sürüm güncel (v0.1.9).').waitFor();
    await t.context.close();
  });

  test('screenshots of the settings screen, dark and light', async () => {
    for (const theme of ['dark', 'light']) {
      const t = await openSettings(
        {
          ai_settings_get: { ok: saved({ api_key_set: true }) },
          ollama_list_models: { ok: { ok: true, base_url: 'http://127.0.0.1:11434/v1', models: ['qwen2.5:7b', 'llama3.1'] } },
        },
        { storage: { 'varnholme.ui.theme': theme }, viewport: { width: 1280, height: 1500 } },
      );
      await t.test.click();
      await t.ai.getByText('online').waitFor();
      await t.page.waitForFunction(() =>
        document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity),
      );
      await t.page.screenshot({ path: join(artifacts, `settings-${theme}.png`) });
      assert.deepEqual(t.problems, []);
      await t.context.close();
    }
  });
});
