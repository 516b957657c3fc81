import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen, waitFor } from '@testing-library/preact';
import userEvent from '@testing-library/user-event';
import { renderApp } from './render';

const serverField = () => screen.getByLabelText('Zorvik Server Address');
const modeSwitch = () => screen.getByLabelText('secondary checkbox');
const submitButton = () => screen.getByRole('button', { name: /sign in/i });
// The message of each shown field, in the form's order, as the field names
// it for assistive technology.
const messages = () =>
  ['Zorvik Server Address', 'User name', 'Password']
    .map((label) => screen.queryByLabelText(label))
    .filter((input) => input?.getAttribute('aria-invalid') === 'true')
    .map((input) => document.getElementById(input.getAttribute('aria-describedby')).textContent);
const signInCalls = (bridge) => [...bridge.callsOf('Login'), ...bridge.callsOf('LoginWithCredentials')];

async function signInScreen(user) {
  const view = await renderApp({ launcherState: 'STATE_LOGIN' });
  // Switches to credentials mode and pastes the three texts (typing them key
  // by key is tested once; here it would only slow the tests down).
  const fillCredentials = async (server, userName, password) => {
    if (!modeSwitch().checked) await user.click(modeSwitch());
    for (const [label, text] of [
      ['Zorvik Server Address', server],
      ['User name', userName],
      ['Password', password],
    ]) {
      await user.clear(screen.getByLabelText(label));
      if (text) await user.paste(text);
    }
  };
  return { ...view, fillCredentials };
}

describe('SignInScreen form', () => {
  it('starts in browser mode with the focus on the server field; the switch adds the credential fields', async () => {
    const user = userEvent.setup();
    await signInScreen(user);
    const server = serverField();
    expect(document.activeElement).toBe(server);
    expect(server.type).toBe('url');
    expect(server.name).toBe('zorvikServer');
    expect(modeSwitch().name).toBe('signInWithCredentials');
    expect(submitButton().textContent).toBe('Open Browser and Sign In');
    expect(screen.queryByLabelText('User name')).toBeNull();

    await user.click(modeSwitch());
    expect(serverField()).toBe(server);
    expect(submitButton().textContent).toBe('Sign In');
    expect(screen.getByLabelText('Password').type).toBe('password');
    expect(screen.getByLabelText('Password').autocomplete).toBe('current-password');
  });

  it('checks the address while typing, but not whether a field is empty', async () => {
    const user = userEvent.setup();
    await signInScreen(user);
    await user.type(serverField(), 'a');
    expect(messages()).toEqual(['Should be valid URL']);
    await user.clear(serverField());
    expect(messages()).toEqual(['Should be valid URL']);
    await user.type(serverField(), 'https://10.20.30.40:8443');
    expect(messages()).toEqual([]);
    await user.type(serverField(), '0000');
    expect(messages()).toEqual(['Should be valid URL']);

    await user.click(modeSwitch());
    await user.type(screen.getByLabelText('User name'), 'a');
    await user.clear(screen.getByLabelText('User name'));
    expect(messages()).toEqual(['Should be valid URL']);
  });

  it.each([
    ['browser mode, empty', false, '', ['Url is required']],
    ['credentials mode, empty', true, '', ['Url is required', 'Name is required', 'Password is required']],
    ['browser mode, a host with an underscore', false, 'https://my_host.example.com', ['Should be valid URL']],
    ['browser mode, port 0', false, 'https://example.com:0', ['Should be valid URL']],
    ['browser mode, 2083 characters', false, `https://example.com/${'a'.repeat(2063)}`, ['Should be valid URL']],
    [
      'credentials mode, localhost',
      true,
      'http://localhost:8080',
      ['Should be valid URL', 'Name is required', 'Password is required'],
    ],
  ])(
    'on submit in %s shows the message of every failing field and asks nothing',
    async (_name, credentials, server, expected) => {
      const user = userEvent.setup();
      const { bridge } = await signInScreen(user);
      if (credentials) await user.click(modeSwitch());
      // Pasted: one change event instead of a keystroke per character.
      if (server) fireEvent.input(serverField(), { target: { value: server } });

      await user.click(submitButton());
      expect(messages()).toEqual(expected);
      expect(signInCalls(bridge)).toEqual([]);
    },
  );

  it('leaves an address without a scheme to the page engine, which stops the submit', async () => {
    const user = userEvent.setup();
    const { bridge } = await signInScreen(user);
    await user.type(serverField(), 'tracker.example.com');
    expect(messages()).toEqual([]);
    await user.click(submitButton());
    expect(serverField().validity.typeMismatch).toBe(true);
    expect(signInCalls(bridge)).toEqual([]);
  });

  it('sends the texts as they stand, spaces included, and is busy until the answer', async () => {
    const user = userEvent.setup();
    const { bridge, fillCredentials } = await signInScreen(user);
    await fillCredentials('https://10.20.30.40:8443', ' ada ', ' ');
    await user.click(submitButton());

    expect(bridge.callsOf('LoginWithCredentials').map((call) => call.args)).toEqual([
      ['https://10.20.30.40:8443', ' ada ', ' '],
    ]);
    const inputs = [serverField(), screen.getByLabelText('User name'), screen.getByLabelText('Password'), modeSwitch()];
    expect(screen.getByRole('progressbar')).toBeTruthy();
    expect(inputs.map((input) => input.disabled)).toEqual([true, true, true, true]);
    expect(submitButton().disabled).toBe(true);
    expect(screen.queryByText('Opening Browser for Sign in...')).toBeNull();

    await bridge.resolve('LoginWithCredentials', null);
    expect(screen.queryByRole('progressbar')).toBeNull();
    expect(inputs.map((input) => input.disabled)).toEqual([false, false, false, false]);
    expect(screen.getByLabelText('Password').value).toBe(' ');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('after a rejected sign-in empties the password, keeps the rest and shows the error text', async () => {
    const user = userEvent.setup();
    const { bridge, fillCredentials } = await signInScreen(user);
    await fillCredentials('https://tracker.example.com', 'ada', 'wrong-key');
    await user.click(submitButton());
    await bridge.reject('LoginWithCredentials', 'bad status: 401 Unauthorized');

    expect(screen.getByRole('alert').textContent).toContain('bad status: 401 Unauthorized');
    expect(serverField().value).toBe('https://tracker.example.com');
    expect(screen.getByLabelText('User name').value).toBe('ada');
    expect(screen.getByLabelText('Password').value).toBe('');
    expect(screen.queryByRole('progressbar')).toBeNull();
  });

  it('keeps the typed user name and password across the switch', async () => {
    const user = userEvent.setup();
    const { fillCredentials } = await signInScreen(user);
    await fillCredentials('https://example.com', 'ada', 'key-1');
    await user.click(modeSwitch());
    expect(screen.queryByLabelText('User name')).toBeNull();
    await user.click(modeSwitch());
    expect(screen.getByLabelText('User name').value).toBe('ada');
    expect(screen.getByLabelText('Password').value).toBe('key-1');
  });
});

// Long enough for the toast's leaving transition to end and remove it.
const LEAVING_MS = 300;

// These tests run on fake timers and use fireEvent: user-event waits on a
// real zero timer after each action, which never fires under Vitest's fakes.
describe('SignInScreen toasts', () => {
  let view;
  const advance = (ms) => act(() => vi.advanceTimersByTime(ms));
  const shown = (text) => screen.queryByText(text) !== null;
  // Checks that the toast with the text is still open after ms - 1 ms and
  // gone (its leaving transition run) after ms.
  const closesAfter = async (ms, text) => {
    await advance(ms - 1);
    expect(shown(text)).toBe(true);
    await advance(1);
    await advance(LEAVING_MS);
    expect(shown(text)).toBe(false);
  };

  // One failed credentials sign-in with the given error text.
  const fill = (label, text) => fireEvent.input(screen.getByLabelText(label), { target: { value: text } });
  const failWith = async (text) => {
    if (!modeSwitch().checked) fireEvent.click(modeSwitch());
    fill('Zorvik Server Address', 'https://tracker.example.com');
    fill('User name', 'ada');
    fill('Password', 'key');
    fireEvent.click(submitButton());
    await view.bridge.reject('LoginWithCredentials', text);
  };

  beforeEach(async () => {
    vi.useFakeTimers();
    view = await renderApp({ launcherState: 'STATE_LOGIN' });
  });

  it('shows the success toast in browser mode for as long as the request runs; a rejection empties the hidden password too', async () => {
    fireEvent.click(modeSwitch());
    fill('User name', 'ada');
    fill('Password', 'key');
    fireEvent.click(modeSwitch());
    fill('Zorvik Server Address', 'https://tracker.example.com');
    fireEvent.click(submitButton());
    expect(view.bridge.callsOf('Login').map((call) => call.args)).toEqual([['https://tracker.example.com']]);
    expect(shown('Opening Browser for Sign in...')).toBe(true);
    await advance(60000);
    expect(shown('Opening Browser for Sign in...')).toBe(true);

    await view.bridge.reject('Login', 'browser sign-in timed out');
    await advance(LEAVING_MS);
    expect(shown('Opening Browser for Sign in...')).toBe(false);
    expect(shown('browser sign-in timed out')).toBe(true);
    fireEvent.click(modeSwitch());
    expect(screen.getByLabelText('User name').value).toBe('ada');
    expect(screen.getByLabelText('Password').value).toBe('');
  });

  it('closes the error toast 6000 ms after it opened, not on a click elsewhere', async () => {
    await failWith('bad status: 401 Unauthorized');
    await advance(3000);
    fireEvent.click(screen.getByRole('heading', { name: 'Sign in' }));
    await closesAfter(3000, 'bad status: 401 Unauthorized');
  });

  it.each([
    ['the pointer rests on it', (toast) => fireEvent.mouseEnter(toast), (toast) => fireEvent.mouseLeave(toast)],
    ['the window is inactive', () => fireEvent.blur(window), () => fireEvent.focus(window)],
  ])('pauses the timer while %s and closes 3000 ms after', async (_name, pause, resume) => {
    await failWith('server unreachable');
    const toast = screen.getByRole('alert');
    await advance(1000);
    pause(toast);
    await advance(60000);
    expect(shown('server unreachable')).toBe(true);
    resume(toast);
    await closesAfter(3000, 'server unreachable');
  });

  it('replaces the text of an open error toast without restarting its timer', async () => {
    await failWith('first failure');
    await advance(4000);
    await failWith('second failure');
    expect(shown('first failure')).toBe(false);
    expect(shown('second failure')).toBe(true);
    await closesAfter(2000, 'second failure');
  });

  it.each([
    ['an empty text', ''],
    ['only white space', ' \n'],
  ])('opens no error toast for %s, and leaves an open one as it is', async (_name, text) => {
    await failWith(text);
    await advance(LEAVING_MS);
    expect(screen.queryByRole('alert')).toBeNull();

    await failWith('first failure');
    await advance(1000);
    await failWith(text);
    expect(screen.getByRole('alert').textContent).toBe('first failure');
    await closesAfter(5000, 'first failure');
  });

  it('closes the error toast with its close button; the next failure gets the full 6000 ms', async () => {
    await failWith('first failure');
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    await advance(LEAVING_MS);
    expect(shown('first failure')).toBe(false);

    await failWith('second failure');
    await closesAfter(6000, 'second failure');
  });

  it('holds an error toast that opens in an inactive window until the window is active again', async () => {
    document.hasFocus.mockReturnValue(false);
    await failWith('browser sign-in failed');
    await advance(60000);
    expect(shown('browser sign-in failed')).toBe(true);
    document.hasFocus.mockReturnValue(true);
    fireEvent.focus(window);
    await closesAfter(3000, 'browser sign-in failed');
  });
});

describe('SignInScreen browser sign-in wait', () => {
  const ADDRESS = 'http://localhost:40123/0123456789abcdef0123456789abcdef';
  let view;

  beforeEach(async () => {
    view = await renderApp({ launcherState: 'STATE_LOGIN' });
    fireEvent.input(serverField(), { target: { value: 'https://tracker.example.com' } });
    fireEvent.click(submitButton());
  });

  it('shows the opened address once the back end names it; Copy writes it, Cancel ends the sign-in without an error', async () => {
    expect(screen.queryByLabelText('Sign-in address')).toBeNull();
    await view.bridge.set('launcherSignIn', { address: ADDRESS, browserOpened: true });
    expect(screen.getByLabelText('Sign-in address').value).toBe(ADDRESS);
    expect(screen.getByText('If no browser opened, open this address in one:')).not.toBeNull();
    expect(screen.getByText('Opening Browser for Sign in...')).not.toBeNull();

    const writeText = vi.fn(() => Promise.resolve());
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    try {
      await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy address' })));
    } finally {
      vi.unstubAllGlobals();
    }
    expect(writeText.mock.calls).toEqual([[ADDRESS]]);
    expect(screen.getByRole('button', { name: 'Address copied' })).not.toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(view.bridge.callsOf('CancelLogin')).toHaveLength(1);
    await view.bridge.reject('Login', 'the sign-in was cancelled');
    await view.bridge.set('launcherSignIn', {});
    expect(screen.queryByLabelText('Sign-in address')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(serverField().disabled).toBe(false);
    expect(serverField().value).toBe('https://tracker.example.com');
  });

  it('says at once that no browser could be opened, with the address, instead of the opening toast', async () => {
    await view.bridge.set('launcherSignIn', { address: ADDRESS, browserOpened: false });
    expect(screen.getByRole('alert').textContent).toBe(
      'No browser could be opened. Open this address in one:',
    );
    expect(screen.getByLabelText('Sign-in address').value).toBe(ADDRESS);
    // The toast leaves through its closing transition.
    await waitFor(() => expect(screen.queryByText('Opening Browser for Sign in...')).toBeNull());
    // A sign-in that ends another way still tells why.
    await view.bridge.reject('Login', 'LoginTimeoutError');
    expect(screen.getByText('LoginTimeoutError')).not.toBeNull();
  });
});
