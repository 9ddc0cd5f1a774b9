import { useEffect, useRef, type RefObject } from 'react';

const focusable =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** The elements Tab visits inside `root`, in document order. */
export function tabStops(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(focusable)).filter((el) => !el.closest('[hidden], [inert]'));
}

/**
 * Tab as a keyboard sends it. Under X, Shift+Tab arrives as the key ISO_Left_Tab, which reaches the
 * page with `key` "Unidentified"; its key code (9) and its physical key ("Tab") still tell it apart.
 */
export function isTabKey(event: KeyboardEvent): boolean {
  return event.key === 'Tab' || event.code === 'Tab' || event.keyCode === 9;
}

/**
 * Keeps the keyboard inside a modal dialog while it is mounted: focus moves onto `dialogRef` when it
 * opens, Tab and Shift+Tab cycle through the dialog's controls only, Escape calls `onEscape` (when
 * given), and on closing focus goes back to whatever held it before, the button that opened it.
 * The dialog element needs tabIndex -1 to take the first focus.
 */
export function useFocusTrap(dialogRef: RefObject<HTMLElement | null>, onEscape: (() => void) | null): void {
  const escape = useRef(onEscape);
  escape.current = onEscape;

  useEffect(() => {
    const dialog = dialogRef.current;
    if (!dialog) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    dialog.focus();

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        if (!escape.current) return;
        event.preventDefault();
        event.stopPropagation();
        escape.current();
        return;
      }
      if (!isTabKey(event)) return;
      event.preventDefault();
      const stops = tabStops(dialog);
      if (stops.length === 0) {
        dialog.focus();
        return;
      }
      const at = stops.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey
        ? at <= 0 ? stops.length - 1 : at - 1
        : at < 0 || at === stops.length - 1 ? 0 : at + 1;
      stops[next].focus();
    };
    // Focus that lands behind the dialog (a click on the backdrop while busy) comes back to it.
    const onFocusIn = (event: FocusEvent) => {
      if (event.target instanceof Node && !dialog.contains(event.target)) dialog.focus();
    };
    document.addEventListener('keydown', onKeyDown, true);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      document.removeEventListener('keydown', onKeyDown, true);
      document.removeEventListener('focusin', onFocusIn);
      if (opener?.isConnected) opener.focus();
    };
  }, [dialogRef]);
}
