import { render } from '@testing-library/react';
import { ThemeProvider } from '@mui/material/styles';
import App from '../src/App';
import theme from '../src/theme';
import { installFakeBridge } from './fakeBridge';

const INITIAL = {
  launcherState: 'STATE_LOGIN',
  launcherUpdateProgress: 0,
  launcherUpdateMessage: '',
  launcherError: '',
};

// Renders App on a fake bridge; with `state`, answers GetState with the
// initial stores overridden by it.
export async function renderApp(state) {
  const bridge = installFakeBridge();
  const view = render(
    <ThemeProvider theme={theme}>
      <App />
    </ThemeProvider>,
  );
  if (state) await bridge.resolve('GetState', { ...INITIAL, ...state });
  return { bridge, ...view };
}
