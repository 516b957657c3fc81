import { cx } from './classes';
import { usePressable } from './pressable';

// An on/off switch in the secondary colour with its label on the right; the
// whole label toggles it. `inputLabel` names the switch for assistive
// technology; `name` is its form name.
export function LabelledSwitch({ label, inputLabel, name, checked, onChange, disabled = false }) {
  const { handlers, focusVisible, rippleLayer } = usePressable({ disabled, center: true });
  const states = cx(checked && 'Mui-checked', disabled && 'Mui-disabled');
  return (
    <label
      className={cx(
        'MuiFormControlLabel-root',
        disabled && 'Mui-disabled',
        'MuiFormControlLabel-labelPlacementEnd ui-form-control-label',
      )}
    >
      <span className="MuiSwitch-root MuiSwitch-sizeMedium ui-switch">
        <span
          {...handlers}
          className={cx(
            'MuiButtonBase-root MuiSwitch-switchBase MuiSwitch-colorSecondary',
            focusVisible && 'Mui-focusVisible',
            states,
            'PrivateSwitchBase-root ui-switch-base',
          )}
        >
          <input
            role="switch"
            aria-label={inputLabel}
            className="PrivateSwitchBase-input MuiSwitch-input ui-switch-input"
            type="checkbox"
            name={name}
            checked={checked}
            disabled={disabled}
            onChange={onChange}
          />
          <span className="MuiSwitch-thumb ui-switch-thumb" />
          {rippleLayer}
        </span>
        <span className="MuiSwitch-track ui-switch-track" />
      </span>
      <span
        className={cx(
          'MuiTypography-root MuiTypography-body1 MuiFormControlLabel-label',
          disabled && 'Mui-disabled',
          'ui-body1',
        )}
      >
        {label}
      </span>
    </label>
  );
}
