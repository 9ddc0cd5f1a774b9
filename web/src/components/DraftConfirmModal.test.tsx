import { afterEach, describe, expect, test, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { resetPreferenceCachesForTests, setSizeFractionDigits } from '../lib/prefs';
import type { ActionDto } from '../lib/types';
import { actionKindLabel, actionTarget, DraftConfirmModal, draftSummaryLine, draftTexts, trashBytes } from './DraftConfirmModal';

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

  test('counts what the index gives a path over the draft’s own figure', () => {
    const folder: ActionDto = { kind: 'trash', path: '/v/tur', bytes: 0, index_bytes: 480 * 1024 };
    const unknown: ActionDto = { kind: 'trash', path: '/v/yeni', bytes: 2048, index_bytes: null };
    expect([folder, unknown].map((a) => a.kind === 'trash' && trashBytes(a))).toEqual([480 * 1024, 2048]);
    expect(draftSummaryLine([folder, unknown])).toBe("2 dosya masaüstü Çöp Kutusu'na · 482,00 KB");
  });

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
    expect(screen.getAllByTitle('/v/x → /v/y/x')[0].getAttribute('role')).toBe('cell');
    expect(screen.getByText(draftTexts.safety)).toBeTruthy();
  });

  test('a row shows each name whole under the folders above it, and a move its destination folder', () => {
    const name = 'İstanbul Boğaz turu ve Adalar gezisi 2023 yaz tatili — uzun kurgu, tam sürüm.mp4';
    const from = `/ev/Videolar/${name}`;
    const to = `/ev/Arşiv/Tatiller ve geziler/${name}`;
    show([
      { kind: 'move', from, to },
      { kind: 'trash', path: '/ev/eski klasör/', bytes: 0, index_bytes: 480 * 1024 },
      { kind: 'rename', from: '/ev/a.txt', to: '/ev/b.txt' },
      { kind: 'mkdir', path: 'kök' },
    ]);
    const rows = screen.getAllByRole('row').slice(1);
    const parts = (row: HTMLElement) =>
      [...row.querySelectorAll('.draft-path')].map((p) => [
        p.querySelector('.draft-path-folder')?.textContent ?? null,
        p.querySelector('.draft-path-name')?.textContent,
      ]);
    expect(rows.map(parts)).toEqual([
      [
        ['/ev/Videolar/', name],
        ['/ev/Arşiv/Tatiller ve geziler/', name],
      ],
      [['/ev/', 'eski klasör/']],
      [
        ['/ev/', 'a.txt'],
        ['/ev/', 'b.txt'],
      ],
      [[null, 'kök']],
    ]);
    // Read as the paths as written, and the whole of it on hover anywhere in the cell.
    const cell = rows[0].querySelectorAll('[role=cell]')[1] as HTMLElement;
    expect(cell.textContent).toBe(`${from} → ${to}`);
    for (const el of cell.querySelectorAll('[title]')) expect(el.getAttribute('title')).toBe(`${from} → ${to}`);
    expect(rows[1].querySelectorAll('[role=cell]')[2].textContent).toBe('480,00 KB');
    expect(screen.getByTestId('draft-summary').textContent).toBe(
      "1 dosya masaüstü Çöp Kutusu'na · 480,00 KB · 2 taşı/yeniden adlandır · 1 klasör oluştur",
    );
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
