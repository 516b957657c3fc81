import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Button } from './controls/Button';
import { LockOutlinedIcon } from './controls/icons';
import { LabelledSwitch } from './controls/LabelledSwitch';
import { OutlinedField } from './controls/OutlinedField';
import { CircularProgress } from './controls/Progress';
import { Toast } from './controls/Toast';
import { Launcher } from './bridge';
import { isServerAddress } from './serverAddress';
import useErrorToast from './ErrorToast';
import BrowserSignInWait from './BrowserSignInWait';

// Each field's message when it is empty, and its further rules in order.
// While typing only the further rules apply; on submit all of them do.
const FIELDS = {
  server: { whenEmpty: 'Url is required', rules: [(value) => (isServerAddress(value) ? '' : 'Should be valid URL')] },
  userName: { whenEmpty: 'Name is required', rules: [] },
  password: { whenEmpty: 'Password is required', rules: [] },
};

function firstFailure(field, value, { typing }) {
  const { whenEmpty, rules } = FIELDS[field];
  if (!typing && value === '') return whenEmpty;
  for (const rule of rules) {
    const message = rule(value);
    if (message) return message;
  }
  return '';
}

const HEADING_ID = 'sign-in-heading';

// `waiting` is the back end's browser sign-in that waits for the browser
// ({address, browserOpened}), or {} when none waits.
export default function SignInScreen({ waiting }) {
  const [credentialsMode, setCredentialsMode] = useState(false);
  const [values, setValues] = useState({ server: '', userName: '', password: '' });
  const [errors, setErrors] = useState({ server: '', userName: '', password: '' });
  const [busy, setBusy] = useState(false);
  // The field that takes the focus once the form has been drawn again: the
  // server field when the screen is shown, the first failing field after a
  // failed submit, and after a rejected sign-in the field to correct (which
  // is disabled until then).
  const [focusWanted, setFocusWanted] = useState({ field: 'server' });
  const inputs = { server: useRef(null), userName: useRef(null), password: useRef(null) };
  const errorToast = useErrorToast();
  // Set by Cancel: the rejection that follows is what the user asked for,
  // so it shows no error.
  const cancelled = useRef(false);

  // In the same commit as the drawing, so that a key pressed right after
  // the screen appears already finds the focus in place.
  useLayoutEffect(() => {
    inputs[focusWanted.field].current?.focus();
  }, [focusWanted]);

  const shownFields = credentialsMode ? ['server', 'userName', 'password'] : ['server'];

  const change = (field) => (event) => {
    const { value } = event.target;
    setValues((current) => ({ ...current, [field]: value }));
    setErrors((current) => ({ ...current, [field]: firstFailure(field, value, { typing: true }) }));
  };

  const submit = (event) => {
    event.preventDefault();
    console.log(event);
    const found = Object.fromEntries(
      shownFields.map((field) => [field, firstFailure(field, values[field], { typing: false })]),
    );
    setErrors((current) => ({ ...current, ...found }));
    const failed = shownFields.find((field) => found[field]);
    if (failed) {
      setFocusWanted({ field: failed });
      return;
    }

    setBusy(true);
    cancelled.current = false;
    const request = credentialsMode
      ? Launcher.LoginWithCredentials(values.server, values.userName, values.password)
      : Launcher.Login(values.server);
    request.then(
      (result) => {
        console.log(result);
        setBusy(false);
      },
      (error) => {
        console.log(error);
        setBusy(false);
        if (!cancelled.current) errorToast.show(String(error));
        setValues((current) => ({ ...current, password: '' }));
        setFocusWanted({ field: credentialsMode ? 'password' : 'server' });
      },
    );
  };

  const cancel = () => {
    cancelled.current = true;
    Launcher.CancelLogin().catch(() => {});
  };
  const browserWait = busy && !credentialsMode && waiting?.address ? waiting : null;

  const field = (name, props) => (
    <OutlinedField
      {...props}
      id={name}
      inputRef={inputs[name]}
      value={values[name]}
      onInput={change(name)}
      message={errors[name]}
      disabled={busy}
    />
  );

  return (
    <div className="sign-in">
      {busy ? (
        <CircularProgress labelledBy={HEADING_ID} />
      ) : (
        <div className="avatar">
          <LockOutlinedIcon />
        </div>
      )}
      <h1 className="sign-in-heading" id={HEADING_ID}>
        Sign in
      </h1>
      <form className="sign-in-form" aria-busy={busy ? 'true' : 'false'} aria-labelledby={HEADING_ID} onSubmit={submit}>
        {field('server', { label: 'Zorvik Server Address', type: 'url', name: 'zorvikServer' })}
        {credentialsMode && field('userName', { label: 'User name', type: 'text' })}
        {credentialsMode &&
          field('password', { label: 'Password', type: 'password', autoComplete: 'current-password' })}
        <LabelledSwitch
          label="SignIn With Credentials"
          inputLabel="secondary checkbox"
          name="signInWithCredentials"
          checked={credentialsMode}
          onChange={(event) => setCredentialsMode(event.target.checked)}
          disabled={busy}
        />
        <Button type="submit" color="primary" className="sign-in-submit" disabled={busy}>
          {credentialsMode ? 'Sign In' : 'Open Browser and Sign In'}
        </Button>
      </form>
      {browserWait && (
        <BrowserSignInWait address={browserWait.address} browserOpened={browserWait.browserOpened} onCancel={cancel} />
      )}
      <Toast open={busy && !credentialsMode && browserWait?.browserOpened !== false} severity="success">
        Opening Browser for Sign in...
      </Toast>
      {errorToast.toast}
    </div>
  );
}
