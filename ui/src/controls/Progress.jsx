// A thin bar across the width, named by the element whose id is
// `labelledBy`: filled to `value` per cent, or, without a value, with two
// segments that keep sweeping across it (an endless wait).
export function LinearProgress({ value, labelledBy }) {
  if (value === undefined) {
    return (
      <span className="progress" role="progressbar" aria-labelledby={labelledBy}>
        <span className="progress-bar progress-sweep-long" />
        <span className="progress-bar progress-sweep-short" />
      </span>
    );
  }
  return (
    <span
      className="progress"
      role="progressbar"
      aria-labelledby={labelledBy}
      aria-valuenow={Math.round(value)}
      aria-valuemin="0"
      aria-valuemax="100"
    >
      <span className="progress-bar progress-fill" style={{ transform: `translateX(${value - 100}%)` }} />
    </span>
  );
}

// The spinning ring of a busy form, 40 px across, named like the bar.
export function CircularProgress({ labelledBy }) {
  return (
    <span className="spinner" role="progressbar" aria-labelledby={labelledBy}>
      <svg viewBox="22 22 44 44" aria-hidden="true">
        <circle cx="44" cy="44" r="20.2" fill="none" stroke-width="3.6" />
      </svg>
    </span>
  );
}
