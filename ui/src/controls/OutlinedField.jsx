import { useRef, useState } from 'react';
import { cx } from './classes';

// A labelled text field with an outlined border. The label sits in the field
// while it is empty and unfocused, and otherwise shrinks into a gap in the
// top border. `message` (when not empty) shows under the field and names it
// through aria-describedby; `error` colours label, border and message red.
// Further props (type, name, autoFocus, autoComplete) go to the input.
export function OutlinedField({ id, label, value, onChange, message, error = false, disabled = false, ...inputProps }) {
  const [focusedState, setFocused] = useState(false);
  const input = useRef(null);
  // A field that turns disabled loses its focus, and the engine does not
  // always say so with a blur event.
  const focused = focusedState && !disabled;
  if (focusedState && disabled) setFocused(false);
  const filled = value !== '';
  const shrink = focused || filled;
  const messageId = message ? `${id}-message` : undefined;

  const states = (...more) => cx(disabled && 'Mui-disabled', error && 'Mui-error', ...more);
  return (
    <div className="MuiFormControl-root MuiFormControl-marginNormal MuiFormControl-fullWidth ui-form-control">
      <label
        className={cx(
          'MuiFormLabel-root MuiInputLabel-root MuiInputLabel-formControl MuiInputLabel-animated',
          shrink && 'MuiInputLabel-shrink',
          'MuiInputLabel-outlined MuiFormLabel-colorPrimary',
          states(filled && 'MuiFormLabel-filled', focused && 'Mui-focused'),
          shrink ? 'ui-input-label-shrunk' : 'ui-input-label',
        )}
        data-shrink={shrink}
        htmlFor={id}
      >
        {label}
      </label>
      {/* A click on the border area (outside the input) focuses the input. */}
      <div
        className={cx(
          'MuiInputBase-root MuiOutlinedInput-root MuiInputBase-colorPrimary',
          states(focused && 'Mui-focused'),
          'MuiInputBase-formControl ui-outlined-input',
        )}
        onClick={(event) => event.currentTarget === event.target && input.current?.focus()}
      >
        <input
          {...inputProps}
          ref={input}
          aria-invalid={error}
          id={id}
          className={cx('MuiInputBase-input MuiOutlinedInput-input', disabled && 'Mui-disabled', 'ui-input')}
          value={value}
          disabled={disabled}
          aria-describedby={messageId}
          onChange={onChange}
          onFocus={() => setFocused(true)}
          onBlur={() => setFocused(false)}
        />
        <fieldset aria-hidden="true" className="MuiOutlinedInput-notchedOutline ui-notched-outline">
          <legend className={shrink ? 'ui-notch-open' : 'ui-notch'}>
            <span>{label}</span>
          </legend>
        </fieldset>
      </div>
      {message && (
        <p
          className={cx(
            'MuiFormHelperText-root',
            states(),
            'MuiFormHelperText-sizeMedium MuiFormHelperText-contained',
            focused && 'Mui-focused',
            filled && 'MuiFormHelperText-filled',
            'ui-helper-text',
          )}
          id={messageId}
        >
          {message}
        </p>
      )}
    </div>
  );
}
