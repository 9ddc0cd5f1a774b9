import { describe, expect, it } from 'vitest';
import {
  canvasTitle,
  chatTexts,
  entryId,
  isApprovalText,
  isCanvasWorthy,
  judgeProgress,
  latestDraftId,
  type ChatEntry,
  type TurnView,
} from './chatLogic';

describe('isApprovalText', () => {
  it.each([
    ['Evet, onaylıyorum!', true],
    ['OK', true],
    ['uygula.', true],
    ['  tamam  ', true],
    ['evet! kabul', true],
    ['APPROVED!!', true],
    ['onayla', false],
    ['evet', false],
    ['tamam devam et', false],
    ['devam et', false],
    ['', false],
    ['tamam?', false],
    [`evet ${' '.repeat(80)}tamam`, false],
  ])('%j → %s', (text, expected) => {
    expect(isApprovalText(text)).toBe(expected);
  });
});

describe('latestDraftId', () => {
  const a = (id: string, draftId?: string): ChatEntry => ({ id, role: 'assistant', text: 'x', draftId });
  it('takes the newest assistant draft, also when newer answers carry none', () => {
    expect(latestDraftId([a('1', 'd1'), a('2', 'd2'), a('3'), { id: 'u', role: 'user', text: 'tamam' }])).toBe('d2');
  });
  it('is undefined without any draft', () => {
    expect(latestDraftId([a('1'), { id: 'u', role: 'user', text: 'x', draftId: 'not-an-answer' }])).toBeUndefined();
  });
});

describe('isCanvasWorthy', () => {
  const spread = (length: number, breaks: number, head = '') => {
    const body = length - head.length - breaks;
    return head + 'x'.repeat(Math.ceil(body / 2)) + '\n'.repeat(breaks) + 'x'.repeat(Math.floor(body / 2));
  };
  it.each([
    ['a two-line table', '| a | b |\n|---|---|', true],
    ['an aligned table delimiter', 'text\n| a | b |\n| :-- | --: |\n| 1 | 2 |', true],
    ['279 characters, 20 breaks', spread(279, 20), false],
    ['300 characters, 18 breaks', spread(300, 18), true],
    ['one heading, 17 breaks', spread(320, 16, '# Baş\n'), false],
    ['two headings, long', `# Bir\n${'x'.repeat(300)}\n## İki\nson`, true],
    ['blank', '   \n ', false],
    ['pipes without a delimiter row', `| a | b |\n${'x'.repeat(100)}`, false],
  ])('%s', (_name, text, expected) => {
    expect(isCanvasWorthy(text)).toBe(expected);
  });
});

describe('canvasTitle', () => {
  it.each([
    ['plain first line, then a level-two heading', 'Giriş\n## Özet\nmetin', 'Özet'],
    ['level one before level two', '## İki\n# Bir', 'Bir'],
    ['no headings: the first line cut to 80', `${'a'.repeat(100)}\nb`, 'a'.repeat(80)],
    ['blank', '  \n  ', 'Yanıt'],
    ['first non-blank line trimmed', '\n\n   Rapor  \nx', 'Rapor'],
    [
      'a table answer: the line before the table',
      'En büyük klasörler:\n\n| Klasör | Boyut |\n|---|---|\n| video | 2 GB |',
      'En büyük klasörler:',
    ],
    ['a table alone', '| Klasör | Boyut |\n|---|---|\n| video | 2 GB |', 'Yanıt'],
    ['a table first, prose after it', '| a | b |\n|---|---|\n\nToplam **4 GB**', 'Toplam 4 GB'],
    ['bold lead-in without its markers', '**Özet:** `~/Videolar` büyük', 'Özet: ~/Videolar büyük'],
  ])('%s', (_name, text, expected) => {
    expect(canvasTitle(text)).toBe(expected);
  });
});

describe('entryId', () => {
  it('stays unique within one millisecond', () => {
    const ids = [entryId('u', 5), entryId('a-draft-ui', 5), entryId('u', 5), entryId('u', 6)];
    expect(ids).toEqual(['u-5', 'a-draft-ui-5-1', 'u-5-2', 'u-6']);
    expect(new Set(ids).size).toBe(ids.length);
  });
});

describe('judgeProgress', () => {
  const running: TurnView = { busy: true, sessionId: 's1', opened: true, staleCancels: 0 };
  const ev = (phase: string, message = 'm', session_id = 's1') => ({ session_id, phase, message });
  it.each([
    ['a running turn takes its own events', running, ev('stream'), 'apply'],
    ['no turn busy', { ...running, busy: false }, ev('stream'), 'ignore'],
    ['another session', running, ev('tool', 'm', 's2'), 'ignore'],
    ['an event without session', running, ev('tool', 'm', ''), 'apply'],
    ['cancelled ends the running turn', running, ev('cancelled'), 'end'],
    ['a new turn before its opening event', { ...running, opened: false }, ev('stream'), 'ignore'],
    ['the opening event', { ...running, opened: false }, ev('waiting', chatTexts.preparing), 'open'],
    ['a later model round is not an opening', { ...running, opened: false }, ev('waiting', 'Model yanıt üretiyor…'), 'ignore'],
    ['a stopped turn’s cancel during the next turn', { ...running, staleCancels: 1 }, ev('cancelled'), 'stale-cancel'],
    ['a stopped turn’s cancel while idle', { ...running, busy: false, staleCancels: 1 }, ev('cancelled'), 'stale-cancel'],
    ['a cancel before the new turn opened', { ...running, opened: false }, ev('cancelled'), 'ignore'],
  ] as const)('%s', (_name, turn, e, verdict) => {
    expect(judgeProgress(turn, e)).toBe(verdict);
  });
});
