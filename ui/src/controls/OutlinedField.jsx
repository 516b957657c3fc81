import { cx } from './classes';

// A labelled text field with an outlined border. The label sits in the field
// while it is empty and unfocused, and otherwise shrinks into a gap in the
// top border (the style sheet follows the focus; `value` says whether it is
// filled). `message` (when not empty) shows under the field in the error
// colour and describes it. `inputRef` receives the input element. Further
// props (type, name, autoComplete) go to the input.
export function OutlinedField({ id, label, value, onInput, message, disabled = false, inputRef, ...inputProps }) {
  const messageId = message ? `${id}-message` : undefined;
  return (
    <div className={cx('field', value !== '' && 'is-filled', message && 'is-error', disabled && 'is-disabled')}>
      <label className="field-label" htmlFor={id}>
        {label}
      </label>
      {/* A click on the border area (outside the input) focuses the input. */}
      <div
        className="field-box"
        onClick={(event) => event.currentTarget === event.target && event.currentTarget.querySelector('input').focus()}
      >
        <input
          {...inputProps}
          ref={inputRef}
          id={id}
          className="field-input"
          value={value}
          disabled={disabled}
          aria-invalid={message ? 'true' : 'false'}
          aria-describedby={messageId}
          onInput={onInput}
        />
        <fieldset aria-hidden="true" className="field-outline">
          <legend className="field-notch">
            <span>{label}</span>
          </legend>
        </fieldset>
      </div>
      {message && (
        <p className="field-message" id={messageId}>
          {message}
        </p>
      )}
    </div>
  );
}
