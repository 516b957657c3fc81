import { cx } from './classes';
import { usePressable } from './pressable';

const LOOKS = { primary: 'ui-button-primary', secondary: 'ui-button-secondary' };
const COLOURS = { primary: 'MuiButton-colorPrimary', secondary: 'MuiButton-colorSecondary' };

// A full-width contained button in the primary or secondary colour. `look`
// replaces the colour's style class with one that also sets margins (the
// sign-in form's submit button).
export function Button({ color = 'primary', look, type = 'button', disabled = false, onClick, children }) {
  const { handlers, focusVisible, rippleLayer } = usePressable({ disabled });
  return (
    <button
      {...handlers}
      className={cx(
        'MuiButtonBase-root',
        disabled && 'Mui-disabled',
        focusVisible && 'Mui-focusVisible',
        'MuiButton-root MuiButton-contained MuiButton-sizeMedium',
        COLOURS[color],
        'MuiButton-fullWidth',
        look ?? LOOKS[color],
      )}
      tabIndex={disabled ? -1 : 0}
      type={type}
      disabled={disabled}
      onClick={onClick}
    >
      {children}
      {rippleLayer}
    </button>
  );
}

// A small round button that shows only an icon and is named by `label`.
export function IconButton({ label, onClick, children }) {
  const { handlers, focusVisible, rippleLayer } = usePressable({ center: true });
  return (
    <button
      {...handlers}
      className={cx(
        'MuiButtonBase-root',
        focusVisible && 'Mui-focusVisible',
        'MuiIconButton-root MuiIconButton-colorInherit MuiIconButton-sizeSmall ui-icon-button',
      )}
      tabIndex={0}
      type="button"
      aria-label={label}
      title={label}
      onClick={onClick}
    >
      {children}
      {rippleLayer}
    </button>
  );
}
