import type { LucideIcon, LucideProps } from 'lucide-react';
import {
  Bell,
  Check,
  Copy,
  Download,
  File,
  FileSearch,
  Folder,
  FolderOpen,
  HardDrive,
  Hash,
  Info,
  Lightbulb,
  List,
  LoaderCircle,
  Search,
  Trash,
  TriangleExclamationPoint,
  X,
} from 'lucide-react';

/** Icons that {{icon:name}} shortcodes may name. */
export const iconMap: Readonly<Record<string, LucideIcon>> = Object.freeze({
  alert: TriangleExclamationPoint,
  bell: Bell,
  check: Check,
  copy: Copy,
  download: Download,
  file: File,
  'file-search': FileSearch,
  folder: Folder,
  'folder-open': FolderOpen,
  drive: HardDrive,
  hash: Hash,
  info: Info,
  tip: Lightbulb,
  list: List,
  loader: LoaderCircle,
  search: Search,
  trash: Trash,
  close: X,
});

/** Only the map's own keys count: "constructor" or "toString" never name an icon. */
export function hasShortcodeIcon(name: string): boolean {
  return Object.prototype.hasOwnProperty.call(iconMap, name);
}

export interface ShortcodeIconProps extends Omit<LucideProps, 'ref'> {
  name: string;
}

export function ShortcodeIcon({ name, size = 16, strokeWidth = 1.75, ...rest }: ShortcodeIconProps) {
  if (!hasShortcodeIcon(name)) return null;
  const Icon = iconMap[name];
  return <Icon size={size} strokeWidth={strokeWidth} aria-hidden="true" {...rest} />;
}
