import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { IconButton } from './Button';
import { cx } from './classes';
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

const SEVERITIES = {
  error: { className: 'MuiAlert-colorError ui-alert-error', Icon: ErrorOutlineIcon },
  success: { className: 'MuiAlert-colorSuccess ui-alert-success', Icon: SuccessOutlinedIcon },
};

// Where the toast is in its coming and going; 'gone' renders nothing. A
// toast that opens starts hidden for one layout, so that its growth has a
// starting point.
function usePhase(open, box) {
  const [phase, setPhase] = useState(open ? 'hidden' : 'gone');
  if (open && (phase === 'gone' || phase === 'exiting')) setPhase(phase === 'gone' ? 'hidden' : 'entering');
  if (!open && (phase === 'entering' || phase === 'entered' || phase === 'hidden')) setPhase('exiting');

  useLayoutEffect(() => {
    if (phase !== 'hidden') return;
    // Reading the layout commits the hidden style before the entering one.
    void box.current?.scrollTop;
    setPhase('entering');
  }, [phase, box]);

  useEffect(() => {
    if (phase !== 'entering' && phase !== 'exiting') return undefined;
    const [next, ms] = phase === 'entering' ? ['entered', ENTER_MS] : ['gone', EXIT_MS];
    const timer = setTimeout(() => setPhase(next), ms);
    return () => clearTimeout(timer);
  }, [phase]);
  return phase;
}

// Runs onTimeout `autoHideDuration` ms after the toast opened, unless it is
// null. The wait pauses while the pointer rests on the toast or the window is
// inactive, and starts over with `resumeHideDuration` ms after either.
// Gives the pointer handlers for the toast.
function useAutoHide({ open, autoHideDuration, resumeHideDuration, onTimeout }) {
  const timer = useRef(null);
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
  const resume = useCallback(() => {
    if (autoHideDuration != null) wait(resumeHideDuration ?? autoHideDuration * 0.5);
  }, [autoHideDuration, resumeHideDuration, wait]);

  useEffect(() => {
    if (!open || autoHideDuration == null) return undefined;
    wait(autoHideDuration);
    return clear;
  }, [open, autoHideDuration, wait, clear]);

  useEffect(() => {
    if (!open) return undefined;
    window.addEventListener('focus', resume);
    window.addEventListener('blur', clear);
    return () => {
      window.removeEventListener('focus', resume);
      window.removeEventListener('blur', clear);
    };
  }, [open, resume, clear]);

  return { onMouseEnter: open ? clear : undefined, onMouseLeave: open ? resume : undefined };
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
  const pointer = useAutoHide({ open, autoHideDuration, resumeHideDuration, onTimeout });
  if (phase === 'gone') return null;

  const { className, Icon } = SEVERITIES[severity];
  return (
    <div role="presentation" className="MuiSnackbar-root MuiSnackbar-anchorOriginBottomCenter ui-snackbar" {...pointer}>
      <div
        ref={box}
        className={cx(
          'MuiPaper-root MuiPaper-elevation MuiPaper-rounded MuiPaper-elevation6 MuiAlert-root',
          className,
          'MuiAlert-filled',
        )}
        role="alert"
        style={PHASES[phase]}
      >
        <div className="MuiAlert-icon ui-alert-icon">
          <Icon />
        </div>
        <div className="MuiAlert-message ui-alert-message">{children}</div>
        {onClose && (
          <div className="MuiAlert-action ui-alert-action">
            <IconButton label="Close" onClick={onClose}>
              <CloseIcon />
            </IconButton>
          </div>
        )}
      </div>
    </div>
  );
}
