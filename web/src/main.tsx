import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { FoundationPage } from './components/FoundationPage';
import { installDragRegions } from './lib/dragRegions';
import { applyTheme, getTheme } from './lib/prefs';
import './styles.css';

// The inline script in index.html set the theme already; this covers a page where it was refused.
applyTheme(getTheme());
installDragRegions();

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <FoundationPage />
    </StrictMode>,
  );
}
