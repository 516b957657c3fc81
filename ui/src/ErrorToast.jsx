import { useCallback, useEffect, useState } from 'preact/hooks';
import { Toast } from './controls/Toast';

const ERROR_TOAST_MS = 6000;
const ERROR_TOAST_RESUME_MS = 3000;

const closedToast = { text: '', open: false, autoHide: ERROR_TOAST_MS };

// An empty text (or one of white space only) has nothing to show, so it
// neither opens the toast nor replaces the text of an open one. The timer
// pauses on window blur only once it runs; a toast that opens in an inactive
// window (the user is still in the browser after a browser sign-in) waits
// with its timer until the window is active again.
function openedToast(toast, text) {
  if (text.trim() === '') return toast;
  if (toast.open) return { ...toast, text };
  return { text, open: true, autoHide: document.hasFocus() ? ERROR_TOAST_MS : null };
}

// The error toast at the bottom of the window, shown for 6000 ms, and 3000 ms
// more after the pointer leaves it or the window is active again. Gives the
// toast to render and show(text), which opens it with the text or, when it is
// open, replaces its text without restarting its timer.
export default function useErrorToast() {
  const [toast, setToast] = useState(closedToast);

  const waitingForWindow = toast.open && toast.autoHide === null;
  useEffect(() => {
    if (!waitingForWindow) return undefined;
    const resume = () => setToast((current) => ({ ...current, autoHide: ERROR_TOAST_RESUME_MS }));
    window.addEventListener('focus', resume);
    return () => window.removeEventListener('focus', resume);
  }, [waitingForWindow]);

  const show = useCallback((text) => setToast((current) => openedToast(current, text)), []);
  const close = () => setToast((current) => ({ ...current, open: false }));

  const element = (
    <Toast
      open={toast.open}
      severity="error"
      autoHideDuration={toast.autoHide}
      resumeHideDuration={ERROR_TOAST_RESUME_MS}
      onTimeout={close}
      onClose={close}
    >
      {toast.text}
    </Toast>
  );
  return { toast: element, show };
}
