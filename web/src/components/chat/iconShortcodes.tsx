import { Children, type ReactNode } from 'react';
import { hasShortcodeIcon, ShortcodeIcon } from '../../lib/icons';

const shortcode = /\{\{icon:([a-z0-9-]+)\}\}/g;

/**
 * Replaces {{icon:name}} tokens by their icons; a name outside the icon map stays as written,
 * and text without tokens comes back unchanged.
 */
export function renderIconShortcodes(text: string, keyPrefix: string): ReactNode {
  const parts: ReactNode[] = [];
  let last = 0;
  let found = false;
  for (const m of text.matchAll(shortcode)) {
    if (!hasShortcodeIcon(m[1])) continue;
    found = true;
    const at = m.index ?? 0;
    if (at > last) parts.push(text.slice(last, at));
    parts.push(
      <ShortcodeIcon key={`${keyPrefix}-${at}`} name={m[1]} size={14} strokeWidth={1.75} className="md-icon" />,
    );
    last = at + m[0].length;
  }
  if (!found) return text;
  if (last < text.length) parts.push(text.slice(last));
  return parts;
}

/** Only the element's own text children are scanned; emphasis, links and code keep theirs. */
export function withIcons(children: ReactNode, prefix: string): ReactNode {
  return Children.map(children, (child, i) =>
    typeof child === 'string' ? renderIconShortcodes(child, `${prefix}${i}`) : child,
  );
}
