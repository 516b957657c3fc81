import { useState } from 'react';
import { Button } from './controls/Button';
import { LockOutlinedIcon } from './controls/icons';
import { LabelledSwitch } from './controls/LabelledSwitch';
import { OutlinedField } from './controls/OutlinedField';
import { CircularProgress } from './controls/Progress';
import { Toast } from './controls/Toast';
import { Launcher } from './bridge';
import { isServerAddress } from './serverAddress';
import useErrorToast from './ErrorToast';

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

export default function SignInScreen() {
  const [credentialsMode, setCredentialsMode] = useState(false);
  const [values, setValues] = useState({ server: '', userName: '', password: '' });
  const [errors, setErrors] = useState({ server: '', userName: '', password: '' });
  const [busy, setBusy] = useState(false);
  const errorToast = useErrorToast();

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
    if (Object.values(found).some(Boolean)) return;

    setBusy(true);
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
        errorToast.show(String(error));
        setValues((current) => ({ ...current, password: '' }));
      },
    );
  };

  const field = (name, props) => (
    <OutlinedField
      {...props}
      id={name}
      value={values[name]}
      onChange={change(name)}
      message={errors[name]}
      error={errors[name] !== ''}
      disabled={busy}
    />
  );

  return (
    <div className="MuiBox-root ui-sign-in-column">
      {busy ? (
        <CircularProgress />
      ) : (
        <div className="MuiAvatar-root MuiAvatar-circular MuiAvatar-colorDefault ui-avatar">
          <LockOutlinedIcon />
        </div>
      )}
      <h1 className="MuiTypography-root MuiTypography-h5 ui-h5">Sign in</h1>
      <form className="MuiBox-root ui-sign-in-form" onSubmit={submit}>
        {field('server', { label: 'Zorvik Server Address', type: 'url', name: 'zorvikServer', autoFocus: true })}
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
        <Button type="submit" color="primary" look="ui-button-submit" disabled={busy}>
          {credentialsMode ? 'Sign In' : 'Open Browser and Sign In'}
        </Button>
      </form>
      <Toast open={busy && !credentialsMode} severity="success">
        Opening Browser for Sign in...
      </Toast>
      {errorToast.toast}
    </div>
  );
}
