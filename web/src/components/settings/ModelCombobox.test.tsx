import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render } from '@testing-library/react';
import { useState } from 'react';
import { ModelCombobox } from './ModelCombobox';

const models = ['llama3', 'qwen2.5:7b', 'mistral'];

function setup(props: Partial<Parameters<typeof ModelCombobox>[0]> = {}) {
  const onChange = vi.fn();
  const onSubmit = vi.fn((e: Event) => e.preventDefault());
  function Harness() {
    const [value, setValue] = useState(props.value ?? 'mistral');
    return (
      <form onSubmit={(e) => onSubmit(e.nativeEvent)}>
        <ModelCombobox
          {...props}
          value={value}
          options={props.options ?? models}
          onChange={(v) => {
            onChange(v);
            setValue(v);
          }}
        />
      </form>
    );
  }
  const view = render(<Harness />);
  const input = view.container.querySelector('input')!;
  const options = () => [...view.container.querySelectorAll('[role="option"]')].map((o) => o.textContent);
  const active = () => view.container.querySelector('.is-active')?.textContent;
  const key = (k: string) => fireEvent.keyDown(input, { key: k });
  return { view, input, onChange, onSubmit, options, active, key };
}

describe('ModelCombobox', () => {
  it('ArrowDown on a closed list only opens it', () => {
    const c = setup();
    fireEvent.keyDown(c.input, { key: 'Escape' });
    expect(c.input.getAttribute('aria-expanded')).toBe('false');
    c.key('ArrowDown');
    expect(c.input.getAttribute('aria-expanded')).toBe('true');
    expect(c.active()).toBe('llama3');
    c.key('ArrowDown');
    c.key('ArrowDown');
    c.key('ArrowDown');
    expect(c.active()).toBe('mistral');
    c.key('ArrowUp');
    expect(c.active()).toBe('qwen2.5:7b');
  });

  it('typing filters; Enter takes the highlighted model and never submits the form', () => {
    const c = setup();
    fireEvent.focus(c.input);
    fireEvent.change(c.input, { target: { value: 'QW' } });
    expect(c.options()).toEqual(['qwen2.5:7b']);
    const prevented = !fireEvent.keyDown(c.input, { key: "Enter" });
    expect(prevented).toBe(true);
    expect(c.onChange).toHaveBeenCalledWith('qwen2.5:7b');
    expect(c.input.value).toBe('qwen2.5:7b');
    expect(c.input.getAttribute('aria-expanded')).toBe('false');
    expect(c.onSubmit).not.toHaveBeenCalled();
  });

  it('Enter without a match takes the typed id when custom ids are allowed', () => {
    const c = setup();
    fireEvent.focus(c.input);
    fireEvent.change(c.input, { target: { value: ' llama ' } });
    fireEvent.change(c.input, { target: { value: ' llamaX ' } });
    expect(c.view.container.querySelector('.searchable-select-empty')?.textContent).toBe('Enter: “llamaX” kullan');
    c.key('Enter');
    expect(c.onChange).toHaveBeenCalledWith('llamaX');
  });

  it('without custom ids a miss says so and Enter does nothing', () => {
    const c = setup({ allowCustom: false });
    fireEvent.focus(c.input);
    fireEvent.change(c.input, { target: { value: 'zzz' } });
    expect(c.view.container.querySelector('.searchable-select-empty')?.textContent).toBe('Eşleşen model yok');
    c.key('Enter');
    expect(c.onChange).not.toHaveBeenCalled();
  });

  it('Escape and a press outside restore the shown value', () => {
    const c = setup();
    fireEvent.focus(c.input);
    fireEvent.change(c.input, { target: { value: 'll' } });
    c.key('Escape');
    expect(c.input.value).toBe('mistral');
    fireEvent.focus(c.input);
    fireEvent.change(c.input, { target: { value: 'll' } });
    fireEvent.mouseDown(document.body);
    expect(c.input.value).toBe('mistral');
    expect(c.onChange).not.toHaveBeenCalled();
  });

  it('a click chooses; the current value is marked selected', () => {
    const c = setup();
    fireEvent.focus(c.input);
    const current = c.view.container.querySelector('[aria-selected="true"]');
    expect(current?.textContent).toBe('mistral');
    expect(current?.className).toContain('is-selected');
    fireEvent.click(c.view.getByText('llama3'));
    expect(c.onChange).toHaveBeenCalledWith('llama3');
  });

  it('disabled: focus and keys do nothing, Enter still never submits', () => {
    const c = setup({ disabled: true });
    fireEvent.focus(c.input);
    c.key('ArrowDown');
    expect(c.input.getAttribute('aria-expanded')).toBe('false');
    expect(fireEvent.keyDown(c.input, { key: 'Enter' })).toBe(false);
    expect(c.view.container.querySelector('.searchable-select')?.className).toContain('is-disabled');
  });
});
