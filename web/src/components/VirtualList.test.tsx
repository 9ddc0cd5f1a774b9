import { afterEach, describe, expect, test, vi } from 'vitest';
import { act, cleanup, fireEvent, render } from '@testing-library/react';
import { VirtualList, visibleWindow } from './VirtualList';

afterEach(cleanup);

describe('visibleWindow', () => {
  test.each([
    // items, rowHeight, scrollTop, height, overscan → first, end, top, bottom
    { args: [10000, 50, 0, 500, 8], want: [0, 26, 0, 498700] },
    { args: [10000, 50, 10000 * 50 - 500, 500, 8], want: [9982, 10000, 499100, 0] },
    { args: [10000, 50, 5025, 500, 8], want: [92, 118, 4600, 494100] },
    { args: [5, 40, 0, 400, 8], want: [0, 5, 0, 0] },
    { args: [0, 40, 0, 400, 8], want: [0, 0, 0, 0] },
    { args: [100, 40, 0, 401, 0], want: [0, 11, 0, 3560] },
  ])('$args', ({ args, want }) => {
    const [n, h, top, vh, over] = args;
    const w = visibleWindow(n, h, top, vh, over);
    expect([w.first, w.end, w.topSpacer, w.bottomSpacer]).toEqual(want);
  });
});

describe('VirtualList in a document', () => {
  const items = Array.from({ length: 10000 }, (_, i) => `row ${i}`);

  function renderList(clientHeight: number) {
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(clientHeight);
    return render(
      <VirtualList
        items={items}
        rowHeight={50}
        aria-label="Satırlar"
        className="virtual"
        renderRow={(item, index) => (
          <div key={index} data-index={index} style={{ height: 50 }}>
            {item}
          </div>
        )}
      />,
    );
  }

  const rendered = (root: HTMLElement) =>
    [...root.querySelectorAll('[data-index]')].map((el) => Number(el.getAttribute('data-index')));

  test('renders the visible rows plus overscan, with spacers hidden from assistive technology', () => {
    const { getByLabelText } = renderList(500);
    const list = getByLabelText('Satırlar');
    expect(list.className).toBe('virtual');
    expect(list.style.overflow).toBe('auto');
    const idx = rendered(list);
    expect(idx).toHaveLength(26);
    expect(idx[0]).toBe(0);
    const sizer = list.firstElementChild as HTMLElement;
    expect(list.children).toHaveLength(1);
    expect(sizer.style.height).toBe('500000px');
    const [top, bottom] = [sizer.firstElementChild as HTMLElement, sizer.lastElementChild as HTMLElement];
    expect(top.style.height).toBe('0px');
    expect(bottom.style.height).toBe('498700px');
    expect(top.getAttribute('aria-hidden')).toBe('true');
    expect(bottom.getAttribute('aria-hidden')).toBe('true');
  });

  test('follows the scroll offset, down to the last row', () => {
    const { getByLabelText } = renderList(500);
    const list = getByLabelText('Satırlar');
    list.scrollTop = 10000 * 50 - 500;
    fireEvent.scroll(list);
    const idx = rendered(list);
    expect(idx[idx.length - 1]).toBe(9999);
    expect(idx[0]).toBe(9982);
    const sizer = list.firstElementChild as HTMLElement;
    expect((sizer.lastElementChild as HTMLElement).style.height).toBe('0px');
    expect((sizer.firstElementChild as HTMLElement).style.height).toBe(`${9982 * 50}px`);
    // The scroll extent does not move with the window.
    expect(sizer.style.height).toBe('500000px');
  });

  test('an element that reports no height counts as 400 px', () => {
    const { getByLabelText } = renderList(0);
    expect(rendered(getByLabelText('Satırlar'))).toHaveLength(8 + 16);
  });

  test('with a stand-in ResizeObserver (jsdom has none): a list laid out hidden takes its height once shown', () => {
    const observed: Array<() => void> = [];
    const disconnect = vi.fn();
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(callback: () => void) {
          observed.push(callback);
        }
        observe() {}
        disconnect = disconnect;
      },
    );
    const { getByLabelText, unmount } = renderList(0);
    const list = getByLabelText('Satırlar');
    expect(rendered(list)).toHaveLength(8 + 16);

    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(1000);
    act(() => observed.forEach((resized) => resized()));
    expect(rendered(list)).toHaveLength(20 + 16);
    unmount();
    expect(disconnect).toHaveBeenCalled();
    vi.unstubAllGlobals();
  });
});
