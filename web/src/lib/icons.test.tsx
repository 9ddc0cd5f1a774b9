import { afterEach, describe, expect, test } from 'vitest';
import { cleanup, render } from '@testing-library/react';
import { hasShortcodeIcon, iconMap, ShortcodeIcon } from './icons';

afterEach(cleanup);

describe('shortcode icons', () => {
  test('the map holds exactly the shortcode names', () => {
    expect(Object.keys(iconMap).sort()).toEqual(
      [
        'alert', 'bell', 'check', 'close', 'copy', 'download', 'drive', 'file', 'file-search', 'folder',
        'folder-open', 'hash', 'info', 'list', 'loader', 'search', 'tip', 'trash',
      ].sort(),
    );
  });

  test.each([
    ['drive', true],
    ['file-search', true],
    ['constructor', false],
    ['toString', false],
    ['__proto__', false],
    ['hasOwnProperty', false],
    ['Drive', false],
  ])('%s → %s', (name, expected) => {
    expect(hasShortcodeIcon(name)).toBe(expected);
  });

  test('renders hidden from assistive technology with the default size and stroke', () => {
    const { container } = render(<ShortcodeIcon name="folder" className="x" />);
    const svg = container.querySelector('svg');
    expect(svg?.getAttribute('aria-hidden')).toBe('true');
    expect(svg?.getAttribute('width')).toBe('16');
    expect(svg?.getAttribute('stroke-width')).toBe('1.75');
    expect(svg?.classList.contains('x')).toBe(true);
    expect(render(<ShortcodeIcon name="toString" />).container.innerHTML).toBe('');
  });
});
