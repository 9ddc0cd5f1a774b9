import { afterEach, describe, expect, test, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import type { ActionDto } from '../lib/types';
import { DraftConfirmModal, draftTexts } from './DraftConfirmModal';

afterEach(cleanup);

const actions: ActionDto[] = [{ kind: 'trash', path: '/v/a.bin', bytes: 1024 }];

/** A page with a control before and after the opener, as the sidebar and the screens are. */
function Page({ busy = false, onCancel }: { busy?: boolean; onCancel?: () => void }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button">Kenar</button>
      <button type="button" onClick={() => setOpen(true)}>
        Kaldır
      </button>
      <button type="button">Sonra</button>
      {open && (
        <DraftConfirmModal
          actions={actions}
          busy={busy}
          onCancel={() => {
            onCancel?.();
            setOpen(false);
          }}
          onConfirm={() => {}}
        />
      )}
    </>
  );
}

function openFrom() {
  const opener = screen.getByRole('button', { name: 'Kaldır' });
  opener.focus();
  fireEvent.click(opener);
  return opener;
}

const tab = (shiftKey = false) => fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Tab', shiftKey });
const focusedName = () => (document.activeElement as HTMLElement | null)?.textContent?.trim() ?? '';

describe('the draft dialog holds the keyboard', () => {
  test('focus moves into the dialog, Tab and Shift+Tab cycle through its buttons only', () => {
    render(<Page />);
    openFrom();
    const dialog = screen.getByRole('dialog', { name: draftTexts.title });
    expect(document.activeElement).toBe(dialog);
    const seen: string[] = [];
    for (let i = 0; i < 5; i++) {
      tab();
      seen.push(focusedName());
    }
    expect(seen).toEqual([draftTexts.cancel, draftTexts.confirm, draftTexts.cancel, draftTexts.confirm, draftTexts.cancel]);
    tab(true);
    expect(focusedName()).toBe(draftTexts.confirm);
  });

  test('Escape closes it and focus returns to the button that opened it', () => {
    const onCancel = vi.fn();
    render(<Page onCancel={onCancel} />);
    const opener = openFrom();
    tab();
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  test('while applying, Escape does nothing, Tab stays on the dialog, and focus behind it is pulled back', () => {
    const onCancel = vi.fn();
    render(<Page busy onCancel={onCancel} />);
    openFrom();
    const dialog = screen.getByRole('dialog');
    fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(onCancel).not.toHaveBeenCalled();
    tab();
    expect(document.activeElement).toBe(dialog);
    screen.getByRole('button', { name: 'Sonra' }).focus();
    expect(document.activeElement).toBe(dialog);
  });

  // What a keyboard's Tab looks like to the page: X sends Shift+Tab as ISO_Left_Tab, which WebKitGTK
  // names "Unidentified" while keeping the key code and the physical key.
  test.each([
    ['named Tab', { key: 'Tab', code: 'Tab', keyCode: 9 }],
    ['Shift+Tab as ISO_Left_Tab', { key: 'Unidentified', code: 'Tab', keyCode: 9 }],
    ['only the key code', { key: 'Unidentified', keyCode: 9 }],
    ['only the physical key', { key: 'Unidentified', code: 'Tab' }],
  ])('%s moves focus backwards with Shift and forwards without', (_name, init) => {
    render(<Page />);
    openFrom();
    const press = (shiftKey: boolean) => fireEvent.keyDown(document.activeElement ?? document.body, { ...init, shiftKey });
    const seen: string[] = [];
    for (const shift of [true, true, true, false, false]) {
      press(shift);
      seen.push(focusedName());
    }
    expect(seen).toEqual([draftTexts.confirm, draftTexts.cancel, draftTexts.confirm, draftTexts.cancel, draftTexts.confirm]);
  });

  test('other unidentified keys leave the focus alone', () => {
    render(<Page />);
    openFrom();
    const dialog = screen.getByRole('dialog');
    fireEvent.keyDown(dialog, { key: 'Unidentified', code: 'KeyQ', keyCode: 81, shiftKey: true });
    expect(document.activeElement).toBe(dialog);
  });
});
