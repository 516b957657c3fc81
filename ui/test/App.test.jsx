import { describe, expect, it } from 'vitest';
import { act, screen, within } from '@testing-library/preact';
import userEvent from '@testing-library/user-event';
import { installFakeBridge } from './fakeBridge';
import { renderApp } from './render';

const STORES = [
  'launcherUpdateProgress',
  'launcherUpdateMessage',
  'launcherState',
  'launcherError',
  'launcherSignIn',
  'launcherUpdateDownload',
];

function shownScreen() {
  const main = screen.getByRole('main');
  const heading = within(main).queryByRole('heading', { level: 1 });
  if (!heading) return main.textContent;
  return heading.textContent === 'Sign in' ? 'sign-in' : heading.textContent;
}

describe('App', () => {
  it('shows the loading text until the answer comes', async () => {
    const { bridge } = await renderApp();
    expect(screen.getByRole('main').textContent).toBe('LOADING ');
    expect(bridge.callsOf('GetState')).toHaveLength(1);
  });

  it.each([
    ['STATE_LOGIN', 'sign-in'],
    ['STATE_UPDATING', 'Updating'],
    ['STATE_LAUNCHING', 'Launching...'],
    ['STATE_UPDATE_FAILED', 'Something went wrong...'],
    ['STATE_LAUNCH_FAILED', 'Something went wrong...'],
    ['STATE_LOGIN_FAILED', 'Something went wrong...'],
    ['state_login', 'LOADING state_login'],
    ['STATE_LOGIN ', 'LOADING STATE_LOGIN '],
    ['STATE_SOMETHING_NEW', 'LOADING STATE_SOMETHING_NEW'],
    [null, 'LOADING '],
    [undefined, 'LOADING '],
  ])('routes the state %j to %s', async (launcherState, expected) => {
    await renderApp({ launcherState });
    expect(shownScreen()).toBe(expected);
  });

  it('follows the state store from an unknown state to sign-in and on', async () => {
    const { bridge } = await renderApp({ launcherState: 'STATE_SOMETHING_NEW' });
    expect(shownScreen()).toBe('LOADING STATE_SOMETHING_NEW');
    await bridge.set('launcherState', 'STATE_LOGIN');
    expect(shownScreen()).toBe('sign-in');
    await bridge.set('launcherState', 'STATE_UPDATING');
    expect(shownScreen()).toBe('Updating');
  });

  it('subscribes to the six stores before asking, and a value set meanwhile wins over the answer', async () => {
    const { bridge } = await renderApp();
    expect(bridge.opened).toEqual(STORES);
    expect(bridge.callsOf('GetState')[0].order).toBe(STORES.length);

    await bridge.set('launcherState', 'STATE_UPDATING');
    expect(shownScreen()).toBe('LOADING ');
    await bridge.resolve('GetState', {
      launcherState: 'STATE_LOGIN',
      launcherUpdateProgress: 0,
      launcherUpdateMessage: 'Checking version',
      launcherError: '',
    });

    expect(shownScreen()).toBe('Updating');
    expect(screen.getByText('Checking version')).toBeTruthy();
    expect(console.log).toHaveBeenCalledWith('launcherState', ':subscribe: <<', 'STATE_UPDATING');
    expect(console.log).toHaveBeenCalledWith('App started with state', {
      launcherState: 'STATE_UPDATING',
      launcherUpdateProgress: 0,
      launcherUpdateMessage: 'Checking version',
      launcherError: '',
    });
  });

  it('writes the same two log lines for a value that comes before the answer as for one after it', async () => {
    const { bridge } = await renderApp();
    await bridge.set('launcherState', 'STATE_UPDATING');
    expect(console.log.mock.calls).toEqual([
      ['launcherState', ':subscribe: <<', 'STATE_UPDATING'],
      ['App state', { launcherState: 'STATE_UPDATING' }],
    ]);
    await bridge.set('launcherError', 'early');
    expect(console.log.mock.calls.slice(2)).toEqual([
      ['launcherError', ':subscribe: <<', 'early'],
      ['App state', { launcherState: 'STATE_UPDATING', launcherError: 'early' }],
    ]);

    await bridge.resolve('GetState', { launcherState: 'STATE_LOGIN', launcherError: '' });
    console.log.mockClear();
    await bridge.set('launcherError', 'late');
    expect(console.log.mock.calls).toEqual([
      ['launcherError', ':subscribe: <<', 'late'],
      ['App state', { launcherState: 'STATE_UPDATING', launcherError: 'late' }],
    ]);
  });

  it('subscribes to a key beyond the four that the answer brings', async () => {
    const { bridge } = await renderApp({ launcherTheme: 'dark' });
    expect(bridge.isSubscribed('launcherTheme')).toBe(true);
    await bridge.set('launcherTheme', 'light');
    expect(console.log).toHaveBeenLastCalledWith('App state', expect.objectContaining({ launcherTheme: 'light' }));
  });

  it('stays on the loading text when GetState is rejected', async () => {
    const { bridge } = await renderApp();
    await bridge.reject('GetState', 'bridge gone');
    expect(screen.getByRole('main').textContent).toBe('LOADING ');
    expect(bridge.callsOf('GetState')).toHaveLength(1);
  });

  it('shows a fresh sign-in form after leaving it and coming back', async () => {
    const user = userEvent.setup();
    const { bridge } = await renderApp({ launcherState: 'STATE_LOGIN' });
    await user.type(screen.getByLabelText('Zorvik Server Address'), 'https://example.com');
    await user.click(screen.getByLabelText('secondary checkbox'));
    await user.type(screen.getByLabelText('User name'), 'ada');

    await bridge.set('launcherState', 'STATE_LOGIN_FAILED');
    await bridge.set('launcherState', 'STATE_LOGIN');

    expect(screen.getByLabelText('Zorvik Server Address').value).toBe('');
    expect(screen.getByLabelText('secondary checkbox').checked).toBe(false);
    expect(screen.queryByLabelText('User name')).toBeNull();
  });
});

describe('start-up', () => {
  it('renders into the page element once the bridge calls the start function', async () => {
    const bridge = installFakeBridge();
    let start;
    window.Init = (callback) => {
      start = callback;
    };
    document.body.innerHTML = '<div id="app"></div>';

    await import('../src/main.jsx');
    expect(document.getElementById('app').textContent).toBe('');
    await act(async () => start());

    expect(document.getElementById('app').textContent).toBe('LOADING ');
    expect(bridge.callsOf('GetState')).toHaveLength(1);
    document.body.innerHTML = '';
  });
});
