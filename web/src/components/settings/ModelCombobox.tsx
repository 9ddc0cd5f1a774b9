import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from 'react';

export interface ModelComboboxProps {
  value: string;
  options: readonly string[];
  disabled?: boolean;
  placeholder?: string;
  allowCustom?: boolean;
  'aria-describedby'?: string;
  onChange: (value: string) => void;
}

export function filterOptions(options: readonly string[], query: string): readonly string[] {
  const q = query.trim().toLowerCase();
  return q === '' ? options : options.filter((o) => o.toLowerCase().includes(q));
}

/**
 * A searchable model picker: type to filter, arrows to move, Enter to choose. Enter is always
 * consumed here, so it never submits or saves the form around the picker.
 */
export function ModelCombobox({
  value,
  options,
  disabled = false,
  placeholder = 'Model ara veya seç…',
  allowCustom = true,
  'aria-describedby': describedBy,
  onChange,
}: ModelComboboxProps) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [active, setActive] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const listId = useId();
  const filtered = useMemo(() => filterOptions(options, query), [options, query]);

  useEffect(() => setActive(0), [query, open]);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) {
        setOpen(false);
        setQuery('');
      }
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const choose = (v: string) => {
    onChange(v);
    setOpen(false);
    setQuery('');
  };

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') e.preventDefault();
    if (disabled) return;
    switch (e.key) {
      case 'ArrowDown':
        e.preventDefault();
        if (!open) setOpen(true);
        else setActive((i) => Math.min(i + 1, Math.max(filtered.length - 1, 0)));
        break;
      case 'ArrowUp':
        e.preventDefault();
        setActive((i) => Math.max(i - 1, 0));
        break;
      case 'Enter': {
        if (filtered.length > 0) choose(filtered[Math.min(active, filtered.length - 1)]);
        else if (allowCustom && query.trim() !== '') choose(query.trim());
        break;
      }
      case 'Escape':
        setOpen(false);
        setQuery('');
        break;
    }
  };

  const custom = query.trim();
  return (
    <div ref={root} className={`searchable-select${disabled ? ' is-disabled' : ''}${open ? ' is-open' : ''}`}>
      <input
        className="input mono"
        role="combobox"
        aria-expanded={open}
        aria-controls={listId}
        aria-autocomplete="list"
        aria-describedby={describedBy}
        autoComplete="off"
        spellCheck={false}
        disabled={disabled}
        value={open ? query : value}
        placeholder={value !== '' ? value : placeholder}
        onChange={(e) => {
          setQuery(e.target.value);
          setOpen(true);
        }}
        onFocus={() => {
          if (disabled) return;
          setQuery('');
          setOpen(true);
        }}
        onKeyDown={onKey}
      />
      {open && (
        <div id={listId} role="listbox" className="searchable-select-list scroll">
          {filtered.length === 0 ? (
            <div className="searchable-select-empty" aria-disabled="true">
              {allowCustom && custom !== '' ? `Enter: “${custom}” kullan` : 'Eşleşen model yok'}
            </div>
          ) : (
            filtered.map((o, i) => (
              <button
                key={o}
                type="button"
                role="option"
                tabIndex={-1}
                aria-selected={o === value}
                className={`searchable-select-option${i === active ? ' is-active' : ''}${o === value ? ' is-selected' : ''}`}
                onMouseEnter={() => setActive(i)}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => choose(o)}
              >
                {o}
              </button>
            ))
          )}
        </div>
      )}
    </div>
  );
}
