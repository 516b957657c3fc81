import { cx } from './classes';

const LINEAR_ROOT = 'MuiLinearProgress-root MuiLinearProgress-colorPrimary';

// A thin bar across the width: filled to `value` per cent, or, without a
// value, with two bars that keep running across it (an endless wait).
export function LinearProgress({ value }) {
  if (value === undefined) {
    return (
      <span className={`${LINEAR_ROOT} MuiLinearProgress-indeterminate ui-linear-progress`} role="progressbar">
        <span className="MuiLinearProgress-bar MuiLinearProgress-bar1 ui-linear-bar1-indeterminate" />
        <span className="MuiLinearProgress-bar MuiLinearProgress-bar2 ui-linear-bar2-indeterminate" />
      </span>
    );
  }
  // The fill is the full-width bar moved left by what is missing, so that a
  // change of value slides it rather than stretching it.
  return (
    <span
      className={`${LINEAR_ROOT} MuiLinearProgress-determinate ui-linear-progress`}
      role="progressbar"
      aria-valuenow={Math.round(value)}
      aria-valuemin="0"
      aria-valuemax="100"
    >
      <span
        className="MuiLinearProgress-bar MuiLinearProgress-bar1 ui-linear-bar-determinate"
        style={{ transform: `translateX(${value - 100}%)` }}
      />
    </span>
  );
}

// The spinning ring of a busy form, 40 px across.
export function CircularProgress() {
  return (
    <span
      className={cx(
        'MuiCircularProgress-root MuiCircularProgress-indeterminate MuiCircularProgress-colorPrimary',
        'ui-circular-progress',
      )}
      role="progressbar"
      style={{ width: 40, height: 40 }}
    >
      <svg className="MuiCircularProgress-svg ui-circular-svg" viewBox="22 22 44 44">
        <circle
          className="MuiCircularProgress-circle ui-circular-circle"
          cx="44"
          cy="44"
          r="20.2"
          fill="none"
          strokeWidth="3.6"
        />
      </svg>
    </span>
  );
}
