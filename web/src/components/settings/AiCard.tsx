import { useEffect, useState } from 'react';
import { Brain, LoaderCircle, Wrench } from 'lucide-react';
import * as api from '../../lib/api';
import { inTurkish } from '../../lib/engineTexts';
import { errorText } from '../../lib/useCommand';
import type { AiSettings } from '../../lib/types';
import {
  aiTexts,
  chooseProvider,
  defaultNvidiaModel,
  inferProviderFromUrl,
  keyToSave,
  keyToTest,
  localBaseUrl,
  mergeModelLists,
  nimBaseUrl,
  nimHost,
  normalizeProviderChoice,
  nvidiaModelCatalog,
  optionsAfterLoad,
  saveBlocker,
  withoutScheme,
  type Provider,
} from './aiSettings';
import { ModelCombobox } from './ModelCombobox';
import { Card, Row } from './SettingsCards';

const providers: readonly { id: Provider; title: string; line: string }[] = [
  { id: 'ollama', title: 'Ollama (yerel)', line: withoutScheme(localBaseUrl) },
  { id: 'nvidia', title: 'NVIDIA NIM', line: withoutScheme(nimBaseUrl) },
  { id: 'custom', title: 'Özel', line: 'OpenAI uyumlu /v1' },
];

const only = (model: string): string[] => (model.trim() !== '' ? [model] : []);

export function AiCard() {
  const [provider, setProvider] = useState<Provider>('ollama');
  const [baseUrl, setBaseUrl] = useState(localBaseUrl);
  const [keyField, setKeyField] = useState('');
  const [keyStored, setKeyStored] = useState(false);
  const [model, setModel] = useState('');
  const [options, setOptions] = useState<string[]>([]);
  const [saving, setSaving] = useState(false);
  const [testing, setTesting] = useState(false);
  const [success, setSuccess] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [online, setOnline] = useState<boolean | null>(null);
  const key = { field: keyField, stored: keyStored };

  /** Takes a settings answer: the stored key is known only as "there is one". */
  const takeSettings = (s: AiSettings) => {
    const p = normalizeProviderChoice(s.provider, s.base_url);
    setBaseUrl(s.base_url);
    setModel(s.model);
    setKeyStored(s.api_key_set);
    setKeyField('');
    setProvider(p);
    return p;
  };

  useEffect(() => {
    let ended = false;
    api.aiSettingsGet().then(
      (s) => {
        if (ended) return;
        const next = optionsAfterLoad(takeSettings(s), s.model);
        if (next) setOptions(next);
      },
      (e) => !ended && setError(errorText(e)),
    );
    return () => {
      ended = true;
    };
  }, []);

  const clearMessages = () => {
    setOnline(null);
    setSuccess(null);
    setError(null);
  };

  const pickProvider = (p: Provider) => {
    setProvider(p);
    clearMessages();
    const c = chooseProvider(p, baseUrl, model);
    setBaseUrl(c.baseUrl);
    setModel(c.model);
    setOptions(c.options);
  };

  const editBaseUrl = (text: string) => {
    setBaseUrl(text);
    const p = inferProviderFromUrl(text);
    if (p !== provider) setOptions(only(model));
    setProvider(p);
    clearMessages();
  };

  const save = async (apiKey: string | null) => {
    setSaving(true);
    setError(null);
    setSuccess(null);
    try {
      takeSettings(await api.aiSettingsSet({ baseUrl, model, apiKey, provider }));
      setSuccess(apiKey === '' ? aiTexts.keyCleared : aiTexts.saved);
    } catch (e) {
      setError(errorText(e));
    }
    setSaving(false);
  };

  const onSave = () => {
    const blocked = saveBlocker(provider, model, key);
    if (blocked) {
      setError(blocked);
      return;
    }
    void save(keyToSave(key));
  };

  const onClearKey = () => {
    if (model.trim() === '') {
      setError(aiTexts.modelMissing);
      return;
    }
    if (provider === 'nvidia') {
      setError(aiTexts.nvidiaKeyMissing);
      return;
    }
    void save('');
  };

  const onTest = async () => {
    setTesting(true);
    setError(null);
    setSuccess(null);
    try {
      const apiKey = keyToTest(key);
      if (provider === 'nvidia' && apiKey === '') {
        setOnline(false);
        setError(aiTexts.nvidiaTestKeyMissing);
        setOptions([...nvidiaModelCatalog]);
        return;
      }
      const r = await api.ollamaListModels(baseUrl, apiKey);
      setBaseUrl(r.base_url);
      setOnline(r.ok);
      if (!r.ok) {
        setOptions(provider === 'nvidia' ? mergeModelLists(only(model), nvidiaModelCatalog) : []);
        setError(r.error ? r.error : `LLM yanıt vermedi (${r.base_url}). Servis ayakta mı?`);
        return;
      }
      const list = provider === 'nvidia' ? mergeModelLists(r.models, nvidiaModelCatalog) : r.models;
      setOptions(list);
      if (list.length === 0) {
        setSuccess(`Bağlandı · ${r.base_url} · model listesi boş`);
        return;
      }
      if (!list.includes(model)) setModel(list[0]);
      setSuccess(`Bağlandı · ${r.base_url} · ${list.length} model — listeden seçin`);
    } catch (e) {
      setOnline(false);
      setError(errorText(e));
    } finally {
      setTesting(false);
    }
  };

  const nvidia = provider === 'nvidia';
  const canSave = !saving && saveBlocker(provider, model, key) === null;
  const keyPlaceholder =
    keyStored && keyField === ''
      ? aiTexts.storedKeyPlaceholder
      : nvidia
        ? 'nvapi-… (NVIDIA_API_KEY)'
        : 'sk-… veya boş (yerel)';

  return (
    <Card icon={Brain} title="AI">
      <Row label="Sağlayıcı">
        <div className="settings-providers" role="group" aria-label="AI sağlayıcı">
          {providers.map((p) => (
            <button
              key={p.id}
              type="button"
              className={`settings-provider${provider === p.id ? ' is-active' : ''}`}
              aria-pressed={provider === p.id}
              onClick={() => pickProvider(p.id)}
            >
              <strong>{p.title}</strong>
              <span className="mono">{p.line}</span>
            </button>
          ))}
        </div>
      </Row>
      <Row label="Base URL" labelFor="settings-base-url">
        <input
          id="settings-base-url"
          className="input mono"
          type="url"
          value={baseUrl}
          readOnly={nvidia}
          placeholder={nvidia ? nimBaseUrl : localBaseUrl}
          spellCheck={false}
          onChange={(e) => editBaseUrl(e.target.value)}
        />
      </Row>
      <Row label={`API key${nvidia ? ' (zorunlu)' : ' (opsiyonel)'}`} labelFor="settings-api-key">
        <input
          id="settings-api-key"
          className="input mono"
          type="password"
          autoComplete="off"
          value={keyField}
          placeholder={keyPlaceholder}
          onChange={(e) => setKeyField(e.target.value)}
        />
        {keyStored && (
          <div className="settings-key-stored">
            <span className="pill pill-neutral">{aiTexts.keyStored}</span>
            <button type="button" className="btn btn-sm btn-danger" disabled={saving} onClick={onClearKey}>
              {aiTexts.clearKey}
            </button>
          </div>
        )}
        <div className="settings-actions">
          <button type="button" className="btn" disabled={testing} onClick={() => void onTest()}>
            {testing ? (
              <LoaderCircle size={14} strokeWidth={1.75} className="spin" aria-hidden />
            ) : (
              <Wrench size={14} strokeWidth={1.75} aria-hidden />
            )}
            {testing ? 'Test…' : 'Bağlantıyı test et'}
          </button>
          {online === true && <span className="pill pill-ok">online</span>}
          {online === false && <span className="pill pill-down">offline</span>}
        </div>
      </Row>
      <Row label="Model">
        <ModelCombobox
          value={model}
          options={options}
          allowCustom
          aria-describedby="settings-model-hint"
          placeholder={nvidia ? 'NVIDIA model ara (örn. meta/llama-3.3-70b-instruct)' : 'Model ara, seç veya id yaz…'}
          onChange={setModel}
        />
        <p id="settings-model-hint" className="settings-hint">
          {nvidia
            ? `NVIDIA ${nimHost} — varsayılan ${defaultNvidiaModel}. Listeyi test ile yenileyin; arama kutusu native select değildir.`
            : options.length > 0
              ? `${options.length} model — yazarak filtrele`
              : 'GET /v1/models — test sonrası liste dolar; istediğiniz id’yi de yazabilirsiniz'}
        </p>
      </Row>
      <div className="srow is-wide">
        <div className="settings-actions">
          <button type="button" className="btn btn-primary" disabled={!canSave} onClick={onSave}>
            {saving ? 'Kaydediliyor…' : 'Kaydet'}
          </button>
          {success && <span className="settings-msg is-ok">{success}</span>}
          {error && (
            <span className="settings-msg is-err" role="alert">
              {inTurkish(error)}
            </span>
          )}
        </div>
        <p className="settings-hint">
          NVIDIA örnek: <code>POST {nimBaseUrl}/chat/completions</code> + <code>Authorization: Bearer …</code>. Ortam:{' '}
          <code>VARNHOLME_LLM_BASE_URL</code>, <code>VARNHOLME_LLM_API_KEY</code>, <code>VARNHOLME_LLM_MODEL</code>.
        </p>
      </div>
    </Card>
  );
}
