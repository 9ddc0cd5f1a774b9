import { dragRegionProps } from '../lib/dragRegions';

/** The duplicates screen's frame until the screen itself is merged in. */
export function DuplicatesView() {
  return (
    <section className="page" aria-label="Yinelenenler">
      <header className="page-header">
        <h1 className="page-title">Yinelenenler</h1>
        <div className="page-drag" {...dragRegionProps} />
      </header>
    </section>
  );
}
