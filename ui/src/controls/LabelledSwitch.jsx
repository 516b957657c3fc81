import { cx } from './classes';

// An on/off switch in the secondary colour with its label on the right; the
// whole label toggles it. `inputLabel` names the switch for assistive
// technology; `name` is its form name.
export function LabelledSwitch({ label, inputLabel, name, checked, onChange, disabled = false }) {
  return (
    <label className={cx('switch-row', disabled && 'is-disabled')}>
      <span className="switch">
        <input
          className="switch-input"
          role="switch"
          aria-label={inputLabel}
          type="checkbox"
          name={name}
          checked={checked}
          disabled={disabled}
          onChange={onChange}
        />
        <span className="switch-handle">
          <span className="switch-thumb" />
        </span>
        <span className="switch-track" />
      </span>
      <span className="switch-label">{label}</span>
    </label>
  );
}
