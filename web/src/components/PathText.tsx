import type { VolumeDto } from '../lib/types';
import './PathText.css';

export interface PathTextProps {
  path: string;
  className?: string;
  /** The tooltip; the whole path by default. */
  title?: string;
}

/**
 * A path on one line that, when too long for its box, loses characters at its start behind an
 * ellipsis: the name and the folders nearest it stay in view. The path stays one text, so it reads
 * and copies whole, and assistive technology hears it as written.
 */
export function PathText({ path, className, title = path }: PathTextProps) {
  // A trailing slash stays with the name: a folder's own name is what stays in view.
  const cut = path.length > 1 ? path.lastIndexOf('/', path.length - 2) : -1;
  const folder = path.slice(0, cut + 1);
  return (
    <span className={`path-text${className ? ` ${className}` : ''}`} title={title}>
      {/* Isolated, so the right-to-left box that moves the ellipsis to the start cannot reorder the path. */}
      <bdi>
        {folder && <span className="path-text-folder">{folder}</span>}
        {path.slice(cut + 1)}
      </bdi>
    </span>
  );
}

/** A volume's label, or its root path cut as a path when it has none. */
export function VolumeNameText({ volume, className }: { volume: Pick<VolumeDto, 'label' | 'root_path'>; className?: string }) {
  if (volume.label) return <span className={className}>{volume.label}</span>;
  return <PathText path={volume.root_path} className={className} />;
}
