// The AI card's rules: the three providers, what each choice does to the base URL and the model
// list, when a save may go out and which key it carries. The key itself never comes back from
// the backend; the page only learns whether one is stored.

export type Provider = 'ollama' | 'nvidia' | 'custom';

export const localBaseUrl = 'http://127.0.0.1:11434/v1';
export const nimBaseUrl: string = __NIM_BASE_URL__;
export const nimHost = hostOf(nimBaseUrl);
export const defaultNvidiaModel = 'meta/llama-3.3-70b-instruct';
export const nvidiaModelCatalog: readonly string[] = [
  'meta/llama-3.3-70b-instruct',
  'meta/llama-3.1-70b-instruct',
  'nvidia/llama-3.1-nemotron-70b-instruct',
  'nvidia/nemotron-mini-4b-instruct',
  'mistralai/mistral-large-2-instruct',
  'google/gemma-2-27b-it',
  'qwen/qwen2.5-72b-instruct',
  'minimaxai/minimax-m2.5',
  'minimaxai/minimax-m2.7',
];

export const aiTexts = {
  modelMissing: 'Bir model seçin veya yazın',
  nvidiaKeyMissing: 'NVIDIA NIM için API key gerekli',
  nvidiaTestKeyMissing: 'NVIDIA NIM test için API key girin (Bearer)',
  saved: 'Kaydedildi',
  storedKeyPlaceholder: '••••••••  (değiştirmek için yazın)',
  keyStored: 'Kayıtlı bir anahtar var (gösterilmez).',
  clearKey: 'Kayıtlı anahtarı sil',
  keyCleared: 'Anahtar silindi',
} as const;

export function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url.replace(/^https?:\/\//, '').split('/')[0];
  }
}

/** The tile's small line: the URL without its scheme. */
export function withoutScheme(url: string): string {
  return url.replace(/^https?:\/\//, '');
}

export function inferProviderFromUrl(url: string): Provider {
  const u = url.trim().toLowerCase();
  if (nimHost !== '' && u.includes(nimHost.toLowerCase())) return 'nvidia';
  if (['127.0.0.1:11434', 'localhost:11434', '0.0.0.0:11434'].some((h) => u.includes(h))) return 'ollama';
  return 'custom';
}

export function normalizeProviderChoice(provider: string, baseUrl: string): Provider {
  const p = provider.trim().toLowerCase();
  if (p === 'ollama' || p === 'nvidia' || p === 'custom') return p;
  if (baseUrl.trim() !== '') return inferProviderFromUrl(baseUrl);
  return 'ollama';
}

/** The ids of all lists in first-seen order, trimmed, without blanks or repeats. */
export function mergeModelLists(...lists: readonly (readonly string[])[]): string[] {
  const seen = new Set<string>();
  for (const list of lists)
    for (const raw of list) {
      const id = raw.trim();
      if (id !== '') seen.add(id);
    }
  return [...seen];
}

const only = (model: string): string[] => (model.trim() !== '' ? [model] : []);

/** The model list offered after loading settings (undefined: keep the current list). */
export function optionsAfterLoad(provider: Provider, model: string): string[] | undefined {
  if (provider === 'nvidia') return mergeModelLists(only(model), nvidiaModelCatalog);
  return model !== '' ? [model] : undefined;
}

export interface ProviderChoice {
  baseUrl: string;
  model: string;
  options: string[];
}

/** What choosing a provider tile does to the base URL, the model and its list. */
export function chooseProvider(p: Provider, baseUrl: string, model: string): ProviderChoice {
  if (p === 'nvidia') {
    const blank = model.trim() === '';
    return {
      baseUrl: nimBaseUrl,
      model: blank ? defaultNvidiaModel : model,
      options: mergeModelLists(blank ? [defaultNvidiaModel] : [model], nvidiaModelCatalog),
    };
  }
  return { baseUrl: p === 'ollama' ? localBaseUrl : baseUrl, model, options: only(model) };
}

export interface KeyState {
  /** What is typed into the key field (never the stored key). */
  field: string;
  /** The backend holds a key. */
  stored: boolean;
}

const typed = (key: KeyState): boolean => key.field.trim() !== '';

/** The reason a save may not go out, checked before any command; null when it may. */
export function saveBlocker(provider: Provider, model: string, key: KeyState): string | null {
  if (model.trim() === '') return aiTexts.modelMissing;
  if (provider === 'nvidia' && !typed(key) && !key.stored) return aiTexts.nvidiaKeyMissing;
  return null;
}

/** The key a save sends: the typed one, or null so the backend keeps the stored key. */
export function keyToSave(key: KeyState): string | null {
  return typed(key) ? key.field : null;
}

/**
 * The key a connection test sends: the typed one; else null, with which the backend uses the
 * stored key for the endpoint it was saved for; else the empty text (no key at all).
 */
export function keyToTest(key: KeyState): string | null {
  if (typed(key)) return key.field;
  return key.stored ? null : '';
}
