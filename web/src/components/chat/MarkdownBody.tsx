// The Markdown renderer and its libraries, in a chunk of their own: MarkdownView loads it when the
// chat first needs it, so the page starts without them.
import { createElement, type ReactNode } from 'react';
import Markdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { withIcons } from './iconShortcodes';

type ScannedProps = { node?: unknown; children?: ReactNode };

function scanning(tag: string) {
  return function Scanned({ node, children, ...rest }: ScannedProps) {
    return createElement(tag, rest, withIcons(children, tag));
  };
}

const components: Components = {
  p: scanning('p'),
  li: scanning('li'),
  h1: scanning('h1'),
  h2: scanning('h2'),
  h3: scanning('h3'),
  td: scanning('td'),
  th: scanning('th'),
  strong: scanning('strong'),
};

/** GitHub-flavoured Markdown (tables included) with icon shortcodes. */
export function MarkdownBody({ source }: { source: string }) {
  return (
    <Markdown remarkPlugins={[remarkGfm]} components={components}>
      {source}
    </Markdown>
  );
}
