import { useCallback, useEffect, useRef, useState } from 'react';
import { cx } from './classes';

// How long a ripple takes to fade out; the style sheet's animation lasts as
// long.
const RIPPLE_EXIT_MS = 550;

// True when the focused element shows keyboard focus. Engines without the
// selector (the test DOM) count as mouse focus.
function showsKeyboardFocus(element) {
  try {
    return element.matches(':focus-visible');
  } catch {
    return false;
  }
}

// Where a ripple starts and how large it grows, in the coordinates of the
// ripple root: from the pointer, or from the centre for a centred control or
// a press without a pointer position. It covers the whole control.
function rippleGeometry(root, event, center) {
  const rect = root.getBoundingClientRect();
  const fromCentre = center || !event || !event.clientX;
  const x = Math.round(fromCentre ? rect.width / 2 : event.clientX - rect.left);
  const y = Math.round(fromCentre ? rect.height / 2 : event.clientY - rect.top);
  let size;
  if (center) {
    size = Math.sqrt((2 * rect.width ** 2 + rect.height ** 2) / 3);
    if (size % 2 === 0) size += 1;
  } else {
    const width = Math.max(Math.abs(root.clientWidth - x), x) * 2 + 2;
    const height = Math.max(Math.abs(root.clientHeight - y), y) * 2 + 2;
    size = Math.sqrt(width ** 2 + height ** 2);
  }
  return { x, y, size };
}

function Ripple({ ripple }) {
  const style = {
    width: ripple.size,
    height: ripple.size,
    top: ripple.y - ripple.size / 2,
    left: ripple.x - ripple.size / 2,
  };
  return (
    <span
      className={cx(
        'ui-ripple MuiTouchRipple-ripple MuiTouchRipple-rippleVisible',
        ripple.pulsate && 'MuiTouchRipple-ripplePulsate',
      )}
      style={style}
    >
      <span
        className={cx(
          'MuiTouchRipple-child',
          ripple.leaving && 'MuiTouchRipple-childLeaving',
          ripple.pulsate && 'MuiTouchRipple-childPulsate',
        )}
      />
    </span>
  );
}

// The press and keyboard-focus feedback of a button-like control: a ripple
// that spreads from the pointer while it is pressed, and one that pulsates
// while the control has keyboard focus. Gives the handlers to spread on the
// control, whether it shows keyboard focus (for Mui-focusVisible), and the
// ripple layer to render inside it (nothing while disabled, as there is
// nothing to press). `center` starts every ripple in the middle.
export function usePressable({ disabled = false, center = false } = {}) {
  const root = useRef(null);
  const nextKey = useRef(0);
  const timers = useRef(new Set());
  const [ripples, setRipples] = useState([]);
  // The ripples as last set, for the handlers that run between renders.
  const current = useRef(ripples);
  const update = useCallback((next) => {
    current.current = next;
    setRipples(next);
  }, []);
  const [focusVisible, setFocusVisible] = useState(false);
  if (disabled && focusVisible) setFocusVisible(false);

  const start = useCallback(
    (event, pulsate = false) => {
      if (!root.current) return;
      const geometry = rippleGeometry(root.current, event, center || pulsate);
      const key = nextKey.current++;
      update([...current.current, { key, pulsate, leaving: false, ...geometry }]);
    },
    [center, update],
  );

  // Fades out the oldest ripple that is not already fading, then removes it.
  const stop = useCallback(() => {
    const index = current.current.findIndex((ripple) => !ripple.leaving);
    if (index < 0) return;
    const { key } = current.current[index];
    update(current.current.map((ripple, i) => (i === index ? { ...ripple, leaving: true } : ripple)));
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      update(current.current.filter((ripple) => ripple.key !== key));
    }, RIPPLE_EXIT_MS);
    timers.current.add(timer);
  }, [update]);

  // A control that goes away takes its fading ripples with it.
  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach(clearTimeout);
  }, []);

  useEffect(() => {
    if (focusVisible) start(undefined, true);
  }, [focusVisible, start]);

  const handlers = {
    onMouseDown: (event) => start(event),
    onMouseUp: stop,
    onMouseLeave: stop,
    onContextMenu: stop,
    onDragLeave: stop,
    onTouchStart: (event) => start(event.touches?.[0]),
    onTouchEnd: stop,
    onTouchMove: stop,
    onFocus: (event) => {
      if (showsKeyboardFocus(event.target)) setFocusVisible(true);
    },
    onBlur: (event) => {
      stop();
      if (!showsKeyboardFocus(event.target)) setFocusVisible(false);
    },
    // The space bar presses a focused control as the pointer does.
    onKeyDown: (event) => {
      if (focusVisible && event.key === ' ' && !event.repeat) {
        stop();
        start(undefined, false);
      }
    },
    onKeyUp: (event) => {
      if (focusVisible && event.key === ' ' && !event.defaultPrevented) {
        stop();
        start(undefined, true);
      }
    },
  };

  const rippleLayer = disabled ? null : (
    <span ref={root} className="MuiTouchRipple-root ui-ripple-root">
      {ripples.map((ripple) => (
        <Ripple key={ripple.key} ripple={ripple} />
      ))}
    </span>
  );
  return { handlers, focusVisible, rippleLayer };
}
