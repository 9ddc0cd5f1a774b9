import { beforeAll, describe, expect, it, vi } from 'vitest';
import { render } from '@testing-library/react';
import { renderIconShortcodes } from './iconShortcodes';
import { loadMarkdownRenderer, MarkdownView } from './MarkdownView';

const html = (source: string, streaming = false) => render(<MarkdownView source={source} streaming={streaming} />).container;

describe('icon shortcodes', () => {
  beforeAll(loadMarkdownRenderer);

  it('text without tokens comes back unchanged', () => {
    expect(renderIconShortcodes('düz metin', 'k')).toBe('düz metin');
  });

  it.each([
    ['a known name in a paragraph', 'Sil {{icon:trash}} bunu', 1, 'Sil  bunu'],
    ['an unknown name', 'Roket {{icon:rocket}}', 0, 'Roket {{icon:rocket}}'],
    ['a capital letter', '{{icon:Trash}}', 0, '{{icon:Trash}}'],
    ['inside inline code', '`{{icon:trash}}`', 0, '{{icon:trash}}'],
    ['inside emphasis', '*{{icon:trash}}*', 0, '{{icon:trash}}'],
    ['in strong text and a list', '- **{{icon:check}} tamam**\n- {{icon:folder}}', 2, 'tamam'],
    ['two in a row', '{{icon:info}}{{icon:tip}}', 2, ''],
  ])('%s', (_name, source, icons, text) => {
    const c = html(source);
    expect(c.querySelectorAll('svg.md-icon')).toHaveLength(icons);
    expect(c.textContent?.trim()).toBe(text);
  });

  it('icons are hidden from assistive technology and sized 14', () => {
    const svg = html('{{icon:drive}}').querySelector('svg')!;
    expect(svg.getAttribute('aria-hidden')).toBe('true');
    expect(svg.getAttribute('width')).toBe('14');
  });
});

describe('MarkdownView', () => {
  beforeAll(loadMarkdownRenderer);

  it('renders GitHub tables with icons in their cells', () => {
    const c = html('| Klasör | Boyut |\n|---|---:|\n| {{icon:folder}} Photos | 48 GB |');
    expect(c.querySelectorAll('table th')).toHaveLength(2);
    expect(c.querySelector('td svg.md-icon')).not.toBeNull();
  });

  it('shows the caret only while streaming; a missing source is empty', () => {
    expect(html('a', true).querySelector('.md-caret')).not.toBeNull();
    expect(html('a').querySelector('.md-caret')).toBeNull();
    expect(render(<MarkdownView source={undefined} />).container.textContent).toBe('');
  });
});

describe('MarkdownView before its renderer has loaded', () => {
  it('shows the text as written, icons included, then the same text as Markdown', async () => {
    vi.resetModules();
    const fresh = await import('./MarkdownView');
    const source = '**Büyük** {{icon:folder}} klasörler\n\n| a | b |\n|---|---|\n| 1 | 2 |';
    const { container, findByRole } = render(<fresh.MarkdownView source={source} streaming />);
    const plain = container.querySelector('.md-plain');
    expect(plain?.textContent).toBe(source.replace('{{icon:folder}}', ''));
    expect(plain?.querySelector('svg.md-icon')).not.toBeNull();
    expect(container.querySelector('.md-caret')).not.toBeNull();

    await findByRole('table');
    expect(container.querySelector('.md-plain')).toBeNull();
    expect(container.querySelector('strong')?.textContent).toBe('Büyük');
  });
});
