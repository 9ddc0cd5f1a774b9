import type { ReactNode } from 'react';
import { dragRegionProps } from '../lib/dragRegions';

/** A screen's 52 px header: its title (or breadcrumbs), then the empty strip that moves the window. */
export function PageHeader({ children }: { children: ReactNode }) {
  return (
    <header className="page-header">
      {children}
      <div className="page-drag" {...dragRegionProps} />
    </header>
  );
}
