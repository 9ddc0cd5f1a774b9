import { useLayoutEffect, useRef, useState, type CSSProperties, type RefObject } from 'react';
import { cutPathAtStart } from '../lib/pathCut';
import type { VolumeDto } from '../lib/types';
import './PathText.css';

export interface PathTextProps {
  path: string;
  className?: string;
  /** The tooltip; the whole path by default. */
  title?: string;
}

/** The path split after its last folder; a trailing slash stays with the name. */
function splitPath(path: string): [folder: string, name: string] {
  const cut = path.length > 1 ? path.lastIndexOf('/', path.length - 2) : -1;
  return [path.slice(0, cut + 1), path.slice(cut + 1)];
}

/** A canvas measure in the element's own font; null where nothing can be measured. */
function measureIn(el: HTMLElement): ((text: string) => number) | null {
  const context = document.createElement('canvas').getContext('2d');
  if (!context) return null;
  const s = getComputedStyle(el);
  context.font = s.font || `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
  return (text) => context.measureText(text).width;
}

interface Cut {
  folder: string;
  name: string;
  /** Where the name starts, in pixels from the box's left edge. */
  nameAt: number;
}

/**
 * What the box shows of a path too long for it: cut at its start where a folder begins, measured in
 * its font; null while the whole path fits or where nothing is laid out (the text then stays cut by
 * the style sheet alone). Follows the box's width, which the whole path's layout sets, so drawing the
 * cut form changes nothing the measure reads.
 */
function useStartCut(ref: RefObject<HTMLElement | null>, path: string): Cut | null {
  const [cut, setCut] = useState<Cut | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    let measure: ((text: string) => number) | null = null;
    const take = () => {
      const width = el.clientWidth;
      // Hidden, or the whole path fits: nothing to cut.
      if (width <= 0 || el.scrollWidth <= width + 0.5) return setCut(null);
      measure ??= measureIn(el);
      if (!measure) return;
      // A pixel kept free: the canvas and the page may round a text's width apart.
      const [folder, name] = splitPath(cutPathAtStart(path, width - 1, measure));
      const nameAt = measure(folder);
      setCut((c) => (c && c.folder === folder && c.name === name && c.nameAt === nameAt ? c : { folder, name, nameAt }));
    };
    take();
    const observer = new ResizeObserver(take);
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref, path]);
  return cut;
}

/**
 * A path on one line that, when too long for its box, loses its start behind an ellipsis, cut where
 * a folder begins: the name and the folders nearest it stay in view. The whole path stays the box's
 * one text, so it reads and copies whole and assistive technology hears it as written; the cut form
 * is drawn over it by the style sheet, from the box's attributes, and is no text of the page.
 */
export function PathText({ path, className, title = path }: PathTextProps) {
  const ref = useRef<HTMLSpanElement>(null);
  const cut = useStartCut(ref, path);
  const [folder, name] = splitPath(path);
  return (
    <span
      ref={ref}
      className={`path-text${cut ? ' is-cut' : ''}${className ? ` ${className}` : ''}`}
      title={title}
      data-cut-folder={cut?.folder}
      data-cut-name={cut?.name}
      style={cut ? ({ '--path-cut-name-at': `${cut.nameAt}px` } as CSSProperties) : undefined}
    >
      {/* Isolated, so the right-to-left box that moves the ellipsis to the start cannot reorder the path. */}
      <bdi>
        {folder && <span className="path-text-folder">{folder}</span>}
        {name}
      </bdi>
    </span>
  );
}

/** A volume's label, or its root path cut as a path when it has none. */
export function VolumeNameText({ volume, className }: { volume: Pick<VolumeDto, 'label' | 'root_path'>; className?: string }) {
  if (volume.label) return <span className={className}>{volume.label}</span>;
  return <PathText path={volume.root_path} className={className} />;
}
