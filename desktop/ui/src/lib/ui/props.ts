import type { Snippet } from 'svelte';

// The props the kit's components have in common, declared once so that a
// name means the same in each component that takes it.

// What every component takes: classes added to its root element and the
// test id of its main element.
export interface CommonProps {
  class?: string;
  testId?: string;
}

// A surface the user can close (an alert, a dialog): what closing calls,
// the close button's accessible label, and the content.
export interface ClosableProps extends CommonProps {
  onclose?: () => void;
  closeBtnAriaLabel?: string;
  children?: Snippet;
}

// A labelled on/off control (a checkbox, a toggle); `onchange` gets the new
// state.
export interface CheckedProps extends CommonProps {
  id?: string;
  checked?: boolean;
  label?: string;
  description?: string;
  disabled?: boolean;
  size?: 'sm' | 'md' | 'lg';
  hideLabel?: boolean;
  onchange?: (checked: boolean) => void;
}

// A labelled text field (a text input, a text area): its value, its state
// and the messages under it; `oninput` gets the new value.
export interface TextFieldProps extends CommonProps {
  id?: string;
  value?: string;
  label?: string;
  placeholder?: string;
  required?: boolean;
  disabled?: boolean;
  readonly?: boolean;
  error?: string;
  hint?: string;
  successMessage?: string;
  showCharCount?: boolean;
  maxLength?: number;
  validateOnMount?: boolean;
  alwaysShowFooter?: boolean;
  oninput?: (value: string) => void;
  onkeydown?: (e: KeyboardEvent) => void;
}
