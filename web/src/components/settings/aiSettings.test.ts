import { describe, expect, it } from 'vitest';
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
  normalizeProviderChoice,
  nvidiaModelCatalog,
  optionsAfterLoad,
  saveBlocker,
  withoutScheme,
} from './aiSettings';

describe('provider inference', () => {
  it.each([
    ['https://INTEGRATE.api.NVIDIA.com/v1', 'nvidia'],
    [localBaseUrl, 'ollama'],
    ['  http://localhost:11434  ', 'ollama'],
    ['http://0.0.0.0:11434/v1', 'ollama'],
    ['http://127.0.0.1:1234/v1', 'custom'],
    ['https://api.example.org/v1', 'custom'],
  ])('%s → %s', (url, expected) => {
    expect(inferProviderFromUrl(url)).toBe(expected);
  });

  it.each([
    ['NVIDIA ', 'http://127.0.0.1:11434/v1', 'nvidia'],
    ['', '', 'ollama'],
    ['x', localBaseUrl, 'ollama'],
    ['x', 'https://api.example.org/v1', 'custom'],
    [' Custom', '', 'custom'],
  ])('normalizeProviderChoice(%j, %j) → %s', (p, url, expected) => {
    expect(normalizeProviderChoice(p, url)).toBe(expected);
  });
});

describe('mergeModelLists', () => {
  it('keeps the first-seen order, trims, drops blanks and repeats', () => {
    expect(mergeModelLists(['a', ' b', ''], ['b', 'c'])).toEqual(['a', 'b', 'c']);
  });
});

describe('chooseProvider', () => {
  it('NVIDIA with an empty model: the default model, the nine catalogue ids, the NIM URL', () => {
    const c = chooseProvider('nvidia', localBaseUrl, '');
    expect(c).toEqual({ baseUrl: nimBaseUrl, model: defaultNvidiaModel, options: [...nvidiaModelCatalog] });
    expect(c.options).toHaveLength(9);
  });
  it('NVIDIA keeps a chosen model at the head of the list', () => {
    expect(chooseProvider('nvidia', localBaseUrl, 'mine').options.slice(0, 2)).toEqual(['mine', defaultNvidiaModel]);
  });
  it.each([
    ['ollama', 'https://x/v1', 'm', { baseUrl: localBaseUrl, model: 'm', options: ['m'] }],
    ['custom', 'https://x/v1', '', { baseUrl: 'https://x/v1', model: '', options: [] }],
  ] as const)('%s', (p, url, model, expected) => {
    expect(chooseProvider(p, url, model)).toEqual(expected);
  });
  it('the tile line drops the scheme', () => {
    expect(withoutScheme(localBaseUrl)).toBe('127.0.0.1:11434/v1');
  });
});

describe('options after loading', () => {
  it.each([
    ['nvidia', '', [...nvidiaModelCatalog]],
    ['ollama', 'qwen', ['qwen']],
    ['custom', '', undefined],
  ] as const)('%s with model %j', (p, model, expected) => {
    expect(optionsAfterLoad(p, model)).toEqual(expected);
  });
});

describe('the key: never shown, kept unless replaced', () => {
  const stored = { field: '', stored: true };
  const none = { field: '', stored: false };
  const typed = { field: 'nvapi-new', stored: true };

  it.each([
    ['a stored key and an untouched field keeps the key', stored, null],
    ['an empty field never clears a stored key', { field: '   ', stored: true }, null],
    ['a typed key replaces it', typed, 'nvapi-new'],
  ])('save: %s', (_name, key, expected) => {
    expect(keyToSave(key)).toBe(expected);
  });

  it.each([
    ['typed: the typed key', typed, 'nvapi-new'],
    ['stored and untouched: null, so the backend uses the stored key for its own endpoint', stored, null],
    ['nothing stored: no key', none, ''],
  ])('test: %s', (_name, key, expected) => {
    expect(keyToTest(key)).toBe(expected);
  });

  it.each([
    ['ollama', 'm', none, null],
    ['ollama', '  ', none, aiTexts.modelMissing],
    ['nvidia', 'm', none, aiTexts.nvidiaKeyMissing],
    ['nvidia', 'm', { field: ' ', stored: false }, aiTexts.nvidiaKeyMissing],
    ['nvidia', 'm', stored, null],
    ['nvidia', 'm', { field: 'k', stored: false }, null],
  ] as const)('save blocker: %s, model %j', (p, model, key, expected) => {
    expect(saveBlocker(p, model, key)).toBe(expected);
  });
});
