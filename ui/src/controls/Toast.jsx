import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { IconButton } from './Button';
import { CloseIcon, ErrorOutlineIcon, SuccessOutlinedIcon } from './icons';

const EASING = 'cubic-bezier(0.4, 0, 0.2, 1)';
const ENTER_MS = 225;
const EXIT_MS = 195;

// The toast grows out of three quarters of its width and a little over half
// its height while fading in; on the way out its shrinking starts a third
// into the fading. Entered, it keeps no transform, which would blur its text.
const SHRUNK = 'scale(0.75, 0.5625)';
const PHASES = {
  hidden: { opacity: 0, transform: SHRUNK },
  entering: {
    opacity: 1,
    transform: 'scale(1, 1)',
    transition: `opacity ${ENTER_MS}ms ${EASING} 0ms,transform 150ms ${EASING} 0ms`,
  },
  entered: {
    opacity: 1,
    transform: 'none',
    transition: `opacity ${ENTER_MS}ms ${EASING} 0ms,transform 150ms ${EASING} 0ms`,
  },
  exiting: {
    opacity: 0,
    transform: SHRUNK,
    transition: `opacity ${EXIT_MS}ms ${EASING} 0ms,transform 130ms ${EASING} 65ms`,
  },
};

// An error is an alert, read out at once; a success only a status, read out
// when the reader is idle.
const SEVERITIES = {
  error: { className: 'toast toast-error', role: 'alert', Icon: ErrorOutlineIcon },
  success: { className: 'toast toast-success', role: 'status', Icon: SuccessOutlinedIcon },
};

// Where the toast is in its coming and going; 'gone' renders nothing. A
// toast that opens starts hidden for one layout, so that its growth has a
// starting point.
function usePhase(open, box) {
  const [phase, setPhase] = useState(open ? 'hidden' : 'gone');
  let shown = phase;
  if (open && (phase === 'gone' || phase === 'exiting')) shown = phase === 'gone' ? 'hidden' : 'entering';
  if (!open && (phase === 'entering' || phase === 'entered' || phase === 'hidden')) shown = 'exiting';
  if (shown !== phase) setPhase(shown);

  useLayoutEffect(() => {
    if (shown !== 'hidden') return;
    // Reading the layout commits the hidden style before the entering one.
    void box.current?.scrollTop;
    setPhase('entering');
  }, [shown, box]);

  useEffect(() => {
    if (shown !== 'entering' && shown !== 'exiting') return undefined;
    const [next, ms] = shown === 'entering' ? ['entered', ENTER_MS] : ['gone', EXIT_MS];
    const timer = setTimeout(() => setPhase(next), ms);
    return () => clearTimeout(timer);
  }, [shown]);
  return shown;
}

// Runs onTimeout `autoHideDuration` ms after the toast opened, unless it is
// null. The wait pauses while the pointer rests on the toast, the focus is
// inside it or the window is inactive, and starts over with
// `resumeHideDuration` ms once none of them holds any more. Gives the
// handlers for the toast's element.
function useAutoHide({ open, autoHideDuration, resumeHideDuration, onTimeout }) {
  const timer = useRef(null);
  const pauses = useRef(new Set());
  const latest = useRef(onTimeout);
  latest.current = onTimeout;

  const clear = useCallback(() => {
    clearTimeout(timer.current);
    timer.current = null;
  }, []);
  const wait = useCallback(
    (ms) => {
      clear();
      timer.current = setTimeout(() => {
        timer.current = null;
        latest.current?.();
      }, ms);
    },
    [clear],
  );
  const pause = useCallback(
    (reason) => {
      pauses.current.add(reason);
      clear();
    },
    [clear],
  );
  const release = useCallback(
    (reason) => {
      if (!pauses.current.delete(reason) || pauses.current.size > 0) return;
      if (autoHideDuration != null) wait(resumeHideDuration ?? autoHideDuration * 0.5);
    },
    [autoHideDuration, resumeHideDuration, wait],
  );

  useEffect(() => {
    if (!open) return undefined;
    pauses.current.clear();
    if (autoHideDuration != null) wait(autoHideDuration);
    return clear;
  }, [open, autoHideDuration, wait, clear]);

  useEffect(() => {
    if (!open) return undefined;
    const inactive = () => pause('window');
    const active = () => release('window');
    window.addEventListener('blur', inactive);
    window.addEventListener('focus', active);
    return () => {
      window.removeEventListener('blur', inactive);
      window.removeEventListener('focus', active);
    };
  }, [open, pause, release]);

  if (!open) return {};
  return {
    onMouseEnter: () => pause('pointer'),
    onMouseLeave: () => release('pointer'),
    onFocusIn: () => pause('focus'),
    onFocusOut: (event) => {
      if (!event.currentTarget.contains(event.relatedTarget)) release('focus');
    },
  };
}

// A filled message box at the bottom centre of the window, in the error or
// success colour, with the severity's icon and, given onClose, a close
// button. It grows in when `open` turns true and shrinks away when it turns
// false. With autoHideDuration it calls onTimeout when its time is up (see
// useAutoHide); closing it is the caller's.
export function Toast({
  open,
  severity,
  autoHideDuration = null,
  resumeHideDuration,
  onTimeout,
  onClose,
  children,
}) {
  const box = useRef(null);
  const phase = usePhase(open, box);
  const handlers = useAutoHide({ open, autoHideDuration, resumeHideDuration, onTimeout });
  if (phase === 'gone') return null;

  const { className, role, Icon } = SEVERITIES[severity];
  return (
    <div className="toast-anchor">
      <div ref={box} className={className} role={role} style={PHASES[phase]} {...handlers}>
        <div className="toast-icon">
          <Icon />
        </div>
        <div className="toast-message">{children}</div>
        {onClose && (
          <div className="toast-action">
            <IconButton label="Close" onClick={onClose}>
              <CloseIcon />
            </IconButton>
          </div>
        )}
      </div>
    </div>
  );
}
