import { afterEach, describe, expect, test } from 'vitest';
import { cleanup, render } from '@testing-library/react';
import { PathText, VolumeNameText } from './PathText';

afterEach(cleanup);

// jsdom lays nothing out: where the cut falls is checked in the real window (web/tests/e2e/paths.test.mjs).
describe('PathText', () => {
  test.each<[string, string | null]>([
    ['/home/ayşe/Belgelerim/İndirilenler/rapor.pdf', '/home/ayşe/Belgelerim/İndirilenler/'],
    ['/home/ayşe/Videolar/', '/home/ayşe/'],
    ['/rapor.pdf', '/'],
    ['/', null],
    ['Yedek', null],
    ['/ev/a → b.txt', '/ev/'],
  ])('%s is one isolated text, its folder part marked, the whole path on hover', (path, folder) => {
    const { container } = render(<PathText path={path} />);
    const root = container.firstElementChild!;
    expect(root.getAttribute('title')).toBe(path);
    expect(root.children).toHaveLength(1);
    expect(root.firstElementChild!.tagName).toBe('BDI');
    expect(root.textContent).toBe(path);
    expect(root.querySelector('.path-text-folder')?.textContent ?? null).toBe(folder);
  });

  test('an own tooltip and class', () => {
    const { container } = render(<PathText path="/a/b/c" title="/a/b/c → /d/c" className="x" />);
    const root = container.firstElementChild!;
    expect(root.className).toBe('path-text x');
    expect(root.getAttribute('title')).toBe('/a/b/c → /d/c');
  });
});

test('VolumeNameText shows the label as it is, else the root path as a path', () => {
  const labelled = render(<VolumeNameText volume={{ label: 'Yedek / eski', root_path: '/mnt/yedek' }} />);
  expect(labelled.container.querySelector('.path-text')).toBeNull();
  expect(labelled.container.textContent).toBe('Yedek / eski');
  cleanup();
  const bare = render(<VolumeNameText volume={{ label: null, root_path: '/mnt/yedek/2024' }} />);
  expect(bare.container.querySelector('.path-text')?.textContent).toBe('/mnt/yedek/2024');
});
