import { afterEach, describe, expect, test, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { resetPreferenceCachesForTests, setSizeFractionDigits } from '../lib/prefs';
import type { ActionDto } from '../lib/types';
import { actionKindLabel, actionTarget, DraftConfirmModal, draftSummaryLine, draftTexts } from './DraftConfirmModal';

afterEach(() => {
  cleanup();
  resetPreferenceCachesForTests();
  localStorage.clear();
});

const MB = 1048576;
const trash = (path: string, bytes = MB): ActionDto => ({ kind: 'trash', path, bytes });
const all: ActionDto[] = [
  trash('/v/a.bin'),
  { kind: 'move', from: '/v/x', to: '/v/y/x' },
  { kind: 'rename', from: '/v/old', to: '/v/new' },
  { kind: 'mkdir', path: '/v/arsiv' },
];

describe('draftSummaryLine', () => {
  test.each<{ name: string; actions: ActionDto[]; want: string }>([
    {
      name: 'three trashes and a folder',
      actions: [trash('/a'), trash('/b'), trash('/c'), { kind: 'mkdir', path: '/d' }],
      want: "3 dosya masaüstü Çöp Kutusu'na · 3,00 MB · 1 klasör oluştur",
    },
    { name: 'moves and renames count together', actions: all.slice(1, 3), want: '2 taşı/yeniden adlandır' },
    {
      name: 'every kind, in the fixed order',
      actions: [...all].reverse(),
      want: "1 dosya masaüstü Çöp Kutusu'na · 1,00 MB · 2 taşı/yeniden adlandır · 1 klasör oluştur",
    },
    { name: 'an empty list', actions: [], want: 'Boş taslak' },
  ])('$name', ({ actions, want }) => expect(draftSummaryLine(actions)).toBe(want));

  test('follows the size digits', () => {
    expect(draftSummaryLine([trash('/a', 1536)], 0)).toBe("1 dosya masaüstü Çöp Kutusu'na · 2 KB");
  });
});

test('actionTarget and the kind labels', () => {
  expect(all.map((a) => [actionKindLabel(a), actionTarget(a)])).toEqual([
    ['Çöp Kutusu', '/v/a.bin'],
    ['Taşı', '/v/x → /v/y/x'],
    ['Yeniden adlandır', '/v/old → /v/new'],
    ['Klasör oluştur', '/v/arsiv'],
  ]);
});

describe('DraftConfirmModal', () => {
  function show(actions: ActionDto[], busy = false) {
    const onCancel = vi.fn();
    const onConfirm = vi.fn();
    const view = render(<DraftConfirmModal actions={actions} busy={busy} onCancel={onCancel} onConfirm={onConfirm} />);
    return { ...view, onCancel, onConfirm };
  }

  test('is a dialog named by its title, one row per action with its size or a dash', () => {
    show(all);
    const dialog = screen.getByRole('dialog', { name: draftTexts.title });
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    const rows = screen.getAllByRole('row').slice(1);
    expect(rows.map((r) => [...r.querySelectorAll('[role=cell]')].map((c) => c.textContent))).toEqual([
      ['Çöp Kutusu', '/v/a.bin', '1,00 MB'],
      ['Taşı', '/v/x → /v/y/x', '—'],
      ['Yeniden adlandır', '/v/old → /v/new', '—'],
      ['Klasör oluştur', '/v/arsiv', '—'],
    ]);
    expect(screen.getByTitle('/v/x → /v/y/x')).toBeTruthy();
    expect(screen.getByText(draftTexts.safety)).toBeTruthy();
  });

  test('confirm and cancel call back; the backdrop cancels, a click inside does not', () => {
    const { onCancel, onConfirm, container } = show([trash('/a')]);
    fireEvent.click(screen.getByRole('button', { name: draftTexts.confirm }));
    expect(onConfirm).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole('dialog'));
    expect(onCancel).not.toHaveBeenCalled();
    fireEvent.click(container.querySelector('.draft-backdrop')!);
    fireEvent.click(screen.getByRole('button', { name: draftTexts.cancel }));
    expect(onCancel).toHaveBeenCalledTimes(2);
  });

  test('while busy nothing dismisses it and confirming shows progress', () => {
    const { onCancel, container } = show([trash('/a')], true);
    fireEvent.click(container.querySelector('.draft-backdrop')!);
    expect(onCancel).not.toHaveBeenCalled();
    const confirm = screen.getByRole('button', { name: draftTexts.busy }) as HTMLButtonElement;
    expect(confirm.disabled).toBe(true);
    expect((screen.getByRole('button', { name: draftTexts.cancel }) as HTMLButtonElement).disabled).toBe(true);
  });

  test('an empty draft cannot be confirmed', () => {
    show([]);
    expect((screen.getByRole('button', { name: draftTexts.confirm }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText(draftTexts.empty)).toBeTruthy();
  });

  test('sizes follow the digits preference while open', () => {
    show([trash('/a', 1536)]);
    expect(screen.getByTestId('draft-summary').textContent).toContain('1,50 KB');
    act(() => {
      setSizeFractionDigits(0);
    });
    expect(screen.getByTestId('draft-summary').textContent).toContain('2 KB');
  });
});
