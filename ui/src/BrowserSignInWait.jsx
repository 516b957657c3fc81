import { useRef, useState } from 'preact/hooks';
import { Button } from './controls/Button';

// What a browser sign-in shows while it waits for the browser to come back:
// the first address the browser was sent to, so that the user can open it
// by hand when no browser came, a button that copies it, and Cancel. The
// address holds no secret and is good for one visit only.
export default function BrowserSignInWait({ address, browserOpened, onCancel }) {
  const [copied, setCopied] = useState(false);
  const field = useRef(null);

  // A copy that fails leaves the address selected, for the user to copy.
  const selectAddress = () => field.current.select();
  // The asynchronous clipboard is missing where the page's origin is not
  // taken for a secure one; the selected field is copied there instead.
  const copy = () => {
    if (navigator.clipboard?.writeText) {
      navigator.clipboard.writeText(address).then(() => setCopied(true), selectAddress);
      return;
    }
    selectAddress();
    if (document.execCommand('copy')) setCopied(true);
  };

  return (
    <div className="sign-in-wait">
      <p className="sign-in-wait-text" role={browserOpened ? undefined : 'alert'}>
        {browserOpened
          ? 'If no browser opened, open this address in one:'
          : 'No browser could be opened. Open this address in one:'}
      </p>
      <input
        className="sign-in-address"
        ref={field}
        type="text"
        readOnly
        value={address}
        aria-label="Sign-in address"
        onFocus={(event) => event.target.select()}
      />
      <div className="sign-in-wait-buttons">
        <Button color="primary" onClick={copy}>
          {copied ? 'Address copied' : 'Copy address'}
        </Button>
        <Button color="secondary" onClick={onCancel}>
          Cancel
        </Button>
      </div>
    </div>
  );
}
