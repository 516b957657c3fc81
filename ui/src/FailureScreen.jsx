import { useState } from 'react';
import { Button } from './controls/Button';
import { Launcher } from './bridge';
import StatusColumn from './StatusColumn';
import useErrorToast from './ErrorToast';

// Shown afresh for every value of the state or error store (App gives it a
// new key), so one Retry asks for one workflow: further clicks wait for the
// back end's answer in the stores.
export default function FailureScreen({ state }) {
  const [retryAsked, setRetryAsked] = useState(false);
  const errorToast = useErrorToast();

  // A workflow that ran reports its outcome through the state and error
  // stores, which replace this screen before the rejection arrives. A Run
  // refused without running ("launch already in progress") sets no store:
  // its text goes to the toast and Retry can be asked again.
  const retry = () => {
    if (retryAsked) return;
    setRetryAsked(true);
    Launcher.Run().catch((error) => {
      setRetryAsked(false);
      errorToast.show(String(error));
    });
  };
  const logout = () => Launcher.Logout().catch(() => {});

  return (
    <StatusColumn heading="Something went wrong...">
      <p className="MuiTypography-root MuiTypography-body2 MuiTypography-alignCenter ui-body2-centred">
        {state.launcherError}
      </p>
      <Button color="primary" onClick={retry}>
        Retry
      </Button>
      <div className="MuiBox-root ui-gap" />
      <Button color="secondary" onClick={logout}>
        Logout
      </Button>
      {errorToast.toast}
    </StatusColumn>
  );
}
