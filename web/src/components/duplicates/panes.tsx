// The parts of the duplicates screen that only draw what they are given.
import { Copy, Shield } from 'lucide-react';
import { inTurkish } from '../../lib/engineTexts';
import { formatSize } from '../../lib/format';
import { riseStyle, useAnimatedNumber } from '../../lib/motion';
import type { DupFileDto, DupGroupDto } from '../../lib/types';
import { VirtualList } from '../VirtualList';
import { shownPct } from './hashJob';
import { DupFileRow, DupGroupRow } from './rows';
import { FILE_ROW_HEIGHT, GROUP_ROW_HEIGHT, reclaimableTotal, VIRTUAL_LIST_THRESHOLD } from './rules';
import { dupTexts } from './texts';

const count = (n: number) => n.toLocaleString('tr-TR');

/** The figure and the bar show one and the same number, so they cannot disagree. */
export function HashProgress({ pct, message }: { pct: number | null; message: string }) {
  const shown = shownPct(pct);
  return (
    <div className="progress dup-progress" role="status">
      <span className="dup-orb spin" aria-hidden />
      <span className="num dup-pct">{shown === null ? '…' : `${shown}%`}</span>
      <div className="dup-track">
        <div className="dup-fill" style={{ width: `${shown ?? 0}%` }} />
      </div>
      <span className="muted dup-message">{inTurkish(message)}</span>
    </div>
  );
}

export function Figures({ groups, digits }: { groups: readonly DupGroupDto[]; digits: number }) {
  const reclaimable = useAnimatedNumber(reclaimableTotal(groups));
  return (
    <div className="dup-figures">
      <div className="card dup-figure rise" style={riseStyle(0)}>
        <span className="muted">{dupTexts.figureGroups}</span>
        <strong className="num">{count(groups.length)}</strong>
      </div>
      <div className="card dup-figure rise" style={riseStyle(1)}>
        <span className="muted">{dupTexts.figureReclaimable}</span>
        <strong className="num dup-accent" data-testid="dup-reclaimable">
          {formatSize(reclaimable, digits)}
        </strong>
      </div>
      <div className="card dup-figure rise" style={riseStyle(2)}>
        <span className="muted">{dupTexts.figurePolicy}</span>
        <strong>{dupTexts.policyText}</strong>
      </div>
    </div>
  );
}

export function FoldersPlaceholder() {
  return (
    <div className="empty dup-folders">
      <div className="empty-icon">
        <Copy size={20} strokeWidth={1.75} aria-hidden />
      </div>
      <strong>{dupTexts.foldersTitle}</strong>
      <span className="muted">{dupTexts.foldersSoon}</span>
    </div>
  );
}

export interface GroupPaneProps {
  groups: readonly DupGroupDto[];
  loading: boolean;
  activeGroupId: number | null;
  /** Files chosen in the active group. */
  selectedCount: number;
  digits: number;
  onChoose: (id: number) => void;
}

export function GroupPane({ groups, loading, activeGroupId, selectedCount, digits, onChoose }: GroupPaneProps) {
  const row = (g: DupGroupDto, i: number, plain: boolean) => (
    <DupGroupRow
      key={g.id}
      group={g}
      active={g.id === activeGroupId}
      selectedCount={g.id === activeGroupId ? selectedCount : 0}
      digits={digits}
      className={plain ? 'rise' : undefined}
      style={plain ? { ...riseStyle(Math.min(i, 14)), height: GROUP_ROW_HEIGHT } : { height: GROUP_ROW_HEIGHT }}
      onChoose={onChoose}
    />
  );
  return (
    <section className="pane dup-groups" aria-label={dupTexts.groupPane}>
      <div className="dup-pane-head">
        <strong>{dupTexts.groupsHead}</strong>
        <span className="muted num">{count(groups.length)}</span>
      </div>
      {loading ? (
        <div className="empty is-plain">{dupTexts.groupsLoading}</div>
      ) : groups.length === 0 ? (
        <div className="empty is-plain">{dupTexts.noGroups}</div>
      ) : groups.length >= VIRTUAL_LIST_THRESHOLD ? (
        <VirtualList
          className="virtual dup-list"
          aria-label={dupTexts.groupList}
          items={groups}
          rowHeight={GROUP_ROW_HEIGHT}
          renderRow={(g, i) => row(g, i, false)}
        />
      ) : (
        <div className="scroll dup-list">{groups.map((g, i) => row(g, i, true))}</div>
      )}
    </section>
  );
}

export interface FilePaneProps {
  group: DupGroupDto | undefined;
  files: readonly DupFileDto[];
  selected: ReadonlySet<string>;
  newest: string | null;
  digits: number;
  onToggle: (path: string) => void;
}

export function FilePane({ group, files, selected, newest, digits, onToggle }: FilePaneProps) {
  const row = (f: DupFileDto) => (
    <DupFileRow
      key={f.path}
      file={f}
      selected={selected.has(f.path)}
      newest={f.path === newest}
      digits={digits}
      style={{ height: FILE_ROW_HEIGHT }}
      onToggle={onToggle}
    />
  );
  return (
    <section className="pane dup-files" aria-label={dupTexts.filePane}>
      {!group ? (
        <div className="empty is-plain">{dupTexts.chooseGroup}</div>
      ) : (
        <>
          <div className="dup-pane-head">
            <span className="mono" title={group.hash}>
              {group.hash.slice(0, 16)}…
            </span>
            <span className="num muted">{formatSize(group.size, digits)}</span>
            <span className="dup-spacer" />
            <span className="pill pill-neutral">
              <Shield size={11} strokeWidth={1.75} aria-hidden />
              {dupTexts.policyPill}
            </span>
          </div>
          <div className="dup-table" role="table" aria-label={dupTexts.filePane}>
            <div className="dup-file dup-file-head" role="row">
              <span role="columnheader">{dupTexts.colRemove}</span>
              <span role="columnheader">{dupTexts.colPath}</span>
              <span role="columnheader">{dupTexts.colMtime}</span>
              <span role="columnheader" className="dup-file-size">
                {dupTexts.colSize}
              </span>
            </div>
            {files.length >= VIRTUAL_LIST_THRESHOLD ? (
              <VirtualList
                className="virtual dup-list"
                aria-label={dupTexts.fileList}
                items={files}
                rowHeight={FILE_ROW_HEIGHT}
                renderRow={row}
              />
            ) : (
              <div className="scroll dup-list">{files.map(row)}</div>
            )}
          </div>
        </>
      )}
    </section>
  );
}
