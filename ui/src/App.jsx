import { useEffect, useState } from 'preact/hooks';
import { followLauncherState } from './launcherState';
import SignInScreen from './SignInScreen';
import UpdatingScreen from './UpdatingScreen';
import LaunchingScreen from './LaunchingScreen';
import FailureScreen from './FailureScreen';

function renderSignInState(state) {
  return <SignInScreen waiting={state.launcherSignIn} />;
}

function renderUpdateState(state) {
  return <UpdatingScreen state={state} />;
}

function renderLaunchingState() {
  return <LaunchingScreen />;
}

function renderFailed(state, storeSets) {
  // Every set counts, also of an unchanged value: a failed retry that ends
  // in the same state with the same text must make Retry usable again.
  return <FailureScreen state={state} storeSets={storeSets} />;
}

function renderLauncher(view) {
  const { state, started, failureStoreSets } = view;
  const launcherState = started ? state.launcherState : undefined;
  switch (launcherState) {
    case 'STATE_LOGIN':
      return renderSignInState(state);
    case 'STATE_UPDATING':
      return renderUpdateState(state);
    case 'STATE_LAUNCHING':
      return renderLaunchingState();
    case 'STATE_UPDATE_FAILED':
    case 'STATE_LAUNCH_FAILED':
    case 'STATE_LOGIN_FAILED':
      return renderFailed(state, failureStoreSets);
    default:
      return <div>{`LOADING ${launcherState ?? ''}`}</div>;
  }
}

export default function App() {
  const [view, setView] = useState({ started: false, state: { launcherState: undefined }, failureStoreSets: 0 });

  useEffect(() => followLauncherState(setView), []);

  return (
    <div id="app" className="App">
      <main className="content">{renderLauncher(view)}</main>
    </div>
  );
}
