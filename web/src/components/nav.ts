import { Copy, LayoutGrid, ScanLine, Settings, type LucideIcon } from 'lucide-react';

export type NavId = 'home' | 'ogeler' | 'yinelenenler' | 'ayarlar';

export interface NavItem {
  id: NavId;
  label: string;
  icon: LucideIcon;
  path: string;
}

/** The sidebar's entries in order; the id is also what the assistant's context calls it. */
export const navItems: readonly NavItem[] = [
  { id: 'home', label: 'Tarama', icon: ScanLine, path: '/' },
  { id: 'ogeler', label: 'Öğeler', icon: LayoutGrid, path: '/items' },
  { id: 'yinelenenler', label: 'Yinelenenler', icon: Copy, path: '/duplicates' },
  { id: 'ayarlar', label: 'Ayarlar', icon: Settings, path: '/settings' },
];

export const CHAT_SCREEN_PATH = '/chat';

/** Every path the usage telemetry may see. */
export const screenPaths: readonly string[] = [...navItems.map((n) => n.path), CHAT_SCREEN_PATH];

export function screenPath(nav: NavId): string {
  return navItems.find((n) => n.id === nav)?.path ?? '/';
}
