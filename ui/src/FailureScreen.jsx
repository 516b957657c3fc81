import { useRef, useState } from 'preact/hooks';
import { Button } from './controls/Button';
import { Launcher } from './bridge';
import StatusColumn from './StatusColumn';
import useErrorToast from './ErrorToast';

// `storeSets` counts the values set on the state and error stores; one Retry
// asks for one workflow, and further clicks wait until the back end answers
// through those stores (which may repeat the same state and text). The
// screen stays the same element meanwhile, so the focus stays where it is.
export default function FailureScreen({ state, storeSets }) {
  const [retryAskedAt, setRetryAskedAt] = useState(null);
  const latestSets = useRef(storeSets);
  latestSets.current = storeSets;
  const errorToast = useErrorToast();

  // A workflow that ran reports its outcome through the state and error
  // stores before the rejection arrives, and that outcome is what the user
  // sees. A Run refused without running ("launch already in progress") sets
  // no store: its text goes to the toast and Retry can be asked again.
  const retry = () => {
    if (retryAskedAt === storeSets) return;
    const askedAt = storeSets;
    setRetryAskedAt(askedAt);
    Launcher.Run().catch((error) => {
      if (latestSets.current !== askedAt) return;
      setRetryAskedAt(null);
      errorToast.show(String(error));
    });
  };
  const logout = () => Launcher.Logout().catch(() => {});

  return (
    <StatusColumn heading="Something went wrong...">
      <p className="status-detail failure-detail">{state.launcherError}</p>
      <Button color="primary" onClick={retry}>
        Retry
      </Button>
      <div className="button-gap" />
      <Button color="secondary" onClick={logout}>
        Logout
      </Button>
      {errorToast.toast}
    </StatusColumn>
  );
}
