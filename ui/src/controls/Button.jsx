import { cx } from './classes';

// A full-width button filled in the primary or secondary colour. `className`
// adds the place's own margins (the sign-in form's submit button).
export function Button({ color = 'primary', className, type = 'button', disabled = false, onClick, children }) {
  return (
    <button
      className={cx('button', `button-${color}`, className)}
      type={type}
      disabled={disabled}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

// A small round button that shows only an icon and is named by `label`.
export function IconButton({ label, onClick, children }) {
  return (
    <button className="icon-button" type="button" aria-label={label} title={label} onClick={onClick}>
      {children}
    </button>
  );
}
