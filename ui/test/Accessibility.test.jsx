import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen } from '@testing-library/preact';
import userEvent from '@testing-library/user-event';
import { renderApp } from './render';

const serverField = () => screen.getByLabelText('Zorvik Server Address');
const modeSwitch = () => screen.getByLabelText('secondary checkbox');
const submitButton = () => screen.getByRole('button', { name: /sign in/i });
const fill = (label, text) => fireEvent.input(screen.getByLabelText(label), { target: { value: text } });

describe('focus on the sign-in screen', () => {
  it.each([
    ['browser mode, empty server', false, { server: '' }, 'Zorvik Server Address'],
    ['credentials mode, all empty', true, { server: '' }, 'Zorvik Server Address'],
    ['credentials mode, empty user name', true, { server: 'https://a.example.com', password: 'k' }, 'User name'],
    ['credentials mode, empty password', true, { server: 'https://a.example.com', user: 'ada' }, 'Password'],
  ])('a failed submit in %s moves the focus to the first failing field', async (_name, credentials, texts, label) => {
    await renderApp({ launcherState: 'STATE_LOGIN' });
    if (credentials) fireEvent.click(modeSwitch());
    if (texts.server) fill('Zorvik Server Address', texts.server);
    if (texts.user) fill('User name', texts.user);
    if (texts.password) fill('Password', texts.password);
    submitButton().focus();

    await act(async () => fireEvent.submit(submitButton().form));
    expect(document.activeElement).toBe(screen.getByLabelText(label));
    expect(screen.getByLabelText(label).getAttribute('aria-invalid')).toBe('true');
  });

  it.each([
    ['typed credentials', true, 'LoginWithCredentials', 'Password'],
    ['browser sign-in', false, 'Login', 'Zorvik Server Address'],
  ])('a rejected %s moves the focus to the field to correct', async (_name, credentials, operation, label) => {
    const user = userEvent.setup();
    const { bridge } = await renderApp({ launcherState: 'STATE_LOGIN' });
    if (credentials) {
      await user.click(modeSwitch());
      fill('User name', 'ada');
      fill('Password', 'wrong-key');
    }
    fill('Zorvik Server Address', 'https://tracker.example.com');
    await user.click(submitButton());
    expect(screen.getByRole('form', { name: 'Sign in' }).getAttribute('aria-busy')).toBe('true');
    expect(screen.getByRole('progressbar', { name: 'Sign in' })).toBeTruthy();

    await bridge.reject(operation, 'bad status: 401 Unauthorized');
    expect(document.activeElement).toBe(screen.getByLabelText(label));
    expect(screen.getByRole('form', { name: 'Sign in' }).getAttribute('aria-busy')).toBe('false');
  });
});

describe('status screens', () => {
  it('name their bars by the heading, which takes the focus on every change of screen', async () => {
    const { bridge } = await renderApp({ launcherState: 'STATE_UPDATING', launcherUpdateMessage: 'Downloading' });
    expect(document.activeElement).toBe(screen.getByRole('heading', { level: 1, name: 'Updating' }));
    expect(screen.getByRole('progressbar', { name: 'Updating' })).toBeTruthy();
    expect(screen.getByText('Downloading').getAttribute('aria-live')).toBe('polite');

    await bridge.set('launcherState', 'STATE_LAUNCHING');
    expect(document.activeElement).toBe(screen.getByRole('heading', { level: 1, name: 'Launching...' }));
    expect(screen.getByRole('progressbar', { name: 'Launching...' })).toBeTruthy();

    await bridge.set('launcherState', 'STATE_LAUNCH_FAILED');
    expect(document.activeElement).toBe(screen.getByRole('heading', { level: 1, name: 'Something went wrong...' }));
  });

  it('keeps the failure screen and the focus in it while store values come in', async () => {
    const { bridge } = await renderApp({ launcherState: 'STATE_UPDATE_FAILED', launcherError: 'update failed: a' });
    const logout = screen.getByRole('button', { name: 'Logout' });
    logout.focus();
    await bridge.set('launcherError', 'update failed: b');
    await bridge.set('launcherState', 'STATE_UPDATE_FAILED');
    await bridge.set('launcherUpdateProgress', 40);
    expect(screen.getByRole('button', { name: 'Logout' })).toBe(logout);
    expect(document.activeElement).toBe(logout);
    expect(screen.getByText('update failed: b')).toBeTruthy();
  });
});

describe('toasts', () => {
  it('announce success as a status and failure as an alert', async () => {
    const { bridge } = await renderApp({ launcherState: 'STATE_LOGIN' });
    fill('Zorvik Server Address', 'https://tracker.example.com');
    await act(async () => fireEvent.click(submitButton()));
    expect(screen.getByRole('status').textContent).toBe('Opening Browser for Sign in...');
    expect(screen.queryByRole('alert')).toBeNull();
    await bridge.reject('Login', 'browser sign-in timed out');
    expect(screen.getByRole('alert').textContent).toBe('browser sign-in timed out');
  });

  it('hold the error toast while the focus is inside it, and close it 3000 ms after the focus leaves', async () => {
    vi.useFakeTimers();
    const { bridge } = await renderApp({ launcherState: 'STATE_LOGIN' });
    fill('Zorvik Server Address', 'https://tracker.example.com');
    fireEvent.click(submitButton());
    await bridge.reject('Login', 'server unreachable');
    const advance = (ms) => act(() => vi.advanceTimersByTime(ms));

    const close = screen.getByRole('button', { name: 'Close' });
    await advance(1000);
    fireEvent.focusIn(close);
    await advance(60000);
    expect(screen.getByRole('alert').textContent).toBe('server unreachable');

    // Moving between elements inside the toast keeps it held.
    fireEvent.focusOut(close, { relatedTarget: screen.getByRole('alert') });
    await advance(60000);
    expect(screen.queryByRole('alert')).not.toBeNull();

    fireEvent.focusOut(close, { relatedTarget: serverField() });
    await advance(2999);
    expect(screen.queryByRole('alert')).not.toBeNull();
    await advance(1);
    await advance(300);
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
