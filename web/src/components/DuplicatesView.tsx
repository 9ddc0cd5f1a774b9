import { PageHeader } from './PageHeader';

/** The duplicates screen's frame until the screen itself is merged in. */
export function DuplicatesView() {
  return (
    <section className="page" aria-label="Yinelenenler">
      <PageHeader>
        <h1 className="page-title">Yinelenenler</h1>
      </PageHeader>
    </section>
  );
}
