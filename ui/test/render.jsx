import { render } from '@testing-library/preact';
import App from '../src/App';
import { installFakeBridge } from './fakeBridge';

const INITIAL = {
  launcherState: 'STATE_LOGIN',
  launcherUpdateProgress: 0,
  launcherUpdateMessage: '',
  launcherError: '',
  launcherSignIn: {},
  launcherUpdateDownload: {},
};

// Renders App on a fake bridge; with `state`, answers GetState with the
// initial stores overridden by it.
export async function renderApp(state) {
  const bridge = installFakeBridge();
  const view = render(<App />);
  if (state) await bridge.resolve('GetState', { ...INITIAL, ...state });
  return { bridge, ...view };
}
