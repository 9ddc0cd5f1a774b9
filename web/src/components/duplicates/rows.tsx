import { Check } from 'lucide-react';
import type { CSSProperties } from 'react';
import { formatSize } from '../../lib/format';
import { PathText } from '../PathText';
import type { DupFileDto, DupGroupDto } from '../../lib/types';
import { formatMtime } from './rules';
import { dupTexts, removeCheckboxName } from './texts';

export interface DupGroupRowProps {
  group: DupGroupDto;
  active: boolean;
  selectedCount: number;
  digits: number;
  className?: string;
  style?: CSSProperties;
  onChoose: (id: number) => void;
}

export function DupGroupRow({ group, active, selectedCount, digits, className, style, onChoose }: DupGroupRowProps) {
  return (
    <button
      type="button"
      className={`dup-group${active ? ' is-active' : ''}${className ? ` ${className}` : ''}`}
      style={style}
      aria-pressed={active}
      onClick={() => onChoose(group.id)}
    >
      <span className="dup-group-main">
        <span className="mono dup-hash" title={group.hash}>
          {group.hash.slice(0, 8)}…
        </span>
        <span className="num muted dup-group-sub">
          {formatSize(group.size, digits)} · {selectedCount} | {group.file_count}
        </span>
      </span>
      <span className="dup-group-side">
        <span className="num dup-reclaim">{formatSize(group.reclaimable, digits)}</span>
        <span className="dim dup-caption">{dupTexts.reclaimCaption}</span>
      </span>
    </button>
  );
}

export interface DupFileRowProps {
  file: DupFileDto;
  selected: boolean;
  newest: boolean;
  digits: number;
  className?: string;
  style?: CSSProperties;
  onToggle: (path: string) => void;
}

export function DupFileRow({ file, selected, newest, digits, className, style, onToggle }: DupFileRowProps) {
  return (
    <div
      className={`dup-file${selected ? ' is-selected' : ''}${className ? ` ${className}` : ''}`}
      style={style}
      role="row"
    >
      <span role="cell" className="dup-file-check">
        <input
          type="checkbox"
          aria-label={removeCheckboxName(file.path)}
          checked={selected}
          onChange={() => onToggle(file.path)}
        />
      </span>
      <span role="cell" className="dup-file-path" title={file.path}>
        {/* Cut from the left, so the folders nearest the name stay readable. */}
        <PathText path={file.path} />
        {newest && (
          <span className="dup-newest">
            <Check size={11} strokeWidth={2} aria-hidden />
            {dupTexts.newestBadge}
          </span>
        )}
      </span>
      <span role="cell" className="num muted dup-file-mtime">
        {formatMtime(file.mtime)}
      </span>
      <span role="cell" className="num dup-file-size">
        {formatSize(file.size, digits)}
      </span>
    </div>
  );
}
