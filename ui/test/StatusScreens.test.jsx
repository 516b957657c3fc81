import { describe, expect, it } from 'vitest';
import { screen } from '@testing-library/preact';
import userEvent from '@testing-library/user-event';
import { renderApp } from './render';

// The determinate bar's filled part is moved left by (100 - value) per cent.
function filledPercent() {
  const bar = screen.getByRole('progressbar', { name: 'Updating' }).firstElementChild;
  const shift = /translateX\((-?[\d.]+)%\)/.exec(bar.style.transform)[1];
  return 100 + Number(shift);
}

describe('UpdatingScreen', () => {
  it('fills the bar with each progress value, back and forth, and shows the message', async () => {
    const { bridge } = await renderApp({ launcherState: 'STATE_UPDATING', launcherUpdateMessage: 'Downloading' });
    expect(filledPercent()).toBeCloseTo(0);
    for (const progress of [57, 100, 20]) {
      await bridge.set('launcherUpdateProgress', progress);
      expect(filledPercent()).toBeCloseTo(progress);
    }
    await bridge.set('launcherUpdateMessage', 'Extracting');
    expect(screen.getByText('Extracting')).toBeTruthy();
    expect(filledPercent()).toBeCloseTo(20);
  });

  const LINE = '48 MB of 257 MB \u00b7 31 MB/s \u00b7 about 7 s left';
  const downloadLine = () => document.querySelector('.download-detail');

  it("shows the download's line under the message while it lasts, and nothing once it has ended", async () => {
    const { bridge } = await renderApp({ launcherState: 'STATE_UPDATING', launcherUpdateMessage: 'Downloading' });
    expect(downloadLine()).toBeNull();
    await bridge.set('launcherUpdateProgress', 18);
    await bridge.set('launcherUpdateDownload', { sizeKnown: true, text: LINE });
    expect(downloadLine().textContent).toBe(LINE);
    expect(screen.getByText('Downloading').compareDocumentPosition(downloadLine())).toBe(
      Node.DOCUMENT_POSITION_FOLLOWING,
    );
    expect(filledPercent()).toBeCloseTo(18);

    await bridge.set('launcherUpdateDownload', {});
    await bridge.set('launcherUpdateMessage', 'Installing update 1.1.0 for zorvik_duradod');
    expect(downloadLine()).toBeNull();
    expect(screen.getByText('Installing update 1.1.0 for zorvik_duradod')).toBeTruthy();
  });

  it('sweeps the bar instead of holding it at 0 while the size is unknown, and shows no line', async () => {
    const { bridge } = await renderApp({ launcherState: 'STATE_UPDATING', launcherUpdateMessage: 'Downloading' });
    await bridge.set('launcherUpdateDownload', { sizeKnown: false, text: '' });
    const bar = screen.getByRole('progressbar', { name: 'Updating' });
    expect(bar.getAttribute('aria-valuenow')).toBeNull();
    expect(bar.querySelector('.progress-sweep-long')).not.toBeNull();
    expect(downloadLine()).toBeNull();

    // The unpacking's percentages fill the bar again.
    await bridge.set('launcherUpdateDownload', {});
    await bridge.set('launcherUpdateProgress', 30);
    expect(screen.getByRole('progressbar', { name: 'Updating' }).getAttribute('aria-valuenow')).toBe('30');
    expect(filledPercent()).toBeCloseTo(30);
  });

  it('shows the latest progress that came while the failure screen was shown', async () => {
    const { bridge } = await renderApp({ launcherState: 'STATE_UPDATE_FAILED', launcherError: 'update failed: x' });
    await bridge.set('launcherUpdateProgress', 57);
    expect(screen.queryByRole('progressbar')).toBeNull();
    await bridge.set('launcherState', 'STATE_UPDATING');
    expect(filledPercent()).toBeCloseTo(57);
  });
});

describe('LaunchingScreen', () => {
  it('shows an endless bar', async () => {
    await renderApp({ launcherState: 'STATE_LAUNCHING' });
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBeNull();
  });
});

describe('FailureScreen', () => {
  it.each(['STATE_UPDATE_FAILED', 'STATE_LAUNCH_FAILED', 'STATE_LOGIN_FAILED'])(
    'shows the stored error text in %s, and Logout asks every time',
    async (launcherState) => {
      const user = userEvent.setup();
      const { bridge } = await renderApp({ launcherState, launcherError: `bad status: 401 in ${launcherState}` });
      expect(screen.getByText(`bad status: 401 in ${launcherState}`)).toBeTruthy();
      await user.click(screen.getByRole('button', { name: 'Logout' }));
      await user.click(screen.getByRole('button', { name: 'Logout' }));
      expect(bridge.callsOf('Logout')).toHaveLength(2);
    },
  );

  it('ignores Retry clicks until the state or error store is set again', async () => {
    const user = userEvent.setup();
    const { bridge } = await renderApp({ launcherState: 'STATE_LOGIN_FAILED', launcherError: 'server down' });
    const retry = () => user.click(screen.getByRole('button', { name: 'Retry' }));

    await retry();
    await retry();
    expect(bridge.callsOf('Run')).toHaveLength(1);
    expect(bridge.callsOf('Run')[0].args).toEqual([]);

    // A failed retry may end in the same state with the same text.
    await bridge.set('launcherState', 'STATE_LOGIN_FAILED');
    await retry();
    await retry();
    expect(bridge.callsOf('Run')).toHaveLength(2);

    await bridge.set('launcherError', 'server down');
    await retry();
    expect(bridge.callsOf('Run')).toHaveLength(3);

    // Progress says nothing about the retry.
    await bridge.set('launcherUpdateProgress', 10);
    await retry();
    expect(bridge.callsOf('Run')).toHaveLength(3);
  });

  it.each([
    ['launch already in progress', 'launch already in progress'],
    ['an empty text', ''],
  ])(
    'a Retry rejected with %s, no store set, leaves Retry usable and shows any text in the error toast',
    async (_name, text) => {
      const user = userEvent.setup();
      const { bridge } = await renderApp({ launcherState: 'STATE_LAUNCH_FAILED', launcherError: 'not running' });
      const retry = () => user.click(screen.getByRole('button', { name: 'Retry' }));

      await retry();
      await bridge.reject('Run', text);
      expect(screen.getByText('not running')).toBeTruthy();
      if (text) expect(screen.getByRole('alert').textContent).toContain(text);
      else expect(screen.queryByRole('alert')).toBeNull();

      await retry();
      await retry();
      expect(bridge.callsOf('Run')).toHaveLength(2);
    },
  );

  it('shows nothing new when Logout is rejected', async () => {
    const user = userEvent.setup();
    const { bridge } = await renderApp({ launcherState: 'STATE_LAUNCH_FAILED', launcherError: 'not running' });
    await user.click(screen.getByRole('button', { name: 'Logout' }));
    await bridge.reject('Logout', 'boom');
    expect(screen.getByText('not running')).toBeTruthy();
    expect(screen.queryByText(/boom/)).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows no toast for a Retry whose workflow failed again through the stores', async () => {
    const user = userEvent.setup();
    const { bridge } = await renderApp({ launcherState: 'STATE_UPDATE_FAILED', launcherError: 'update failed: a' });
    await user.click(screen.getByRole('button', { name: 'Retry' }));
    await bridge.set('launcherState', 'STATE_UPDATING');
    await bridge.set('launcherState', 'STATE_UPDATE_FAILED');
    await bridge.set('launcherError', 'Failed to update connect! b');
    await bridge.reject('Run', 'update failed: b');
    expect(screen.getByText('Failed to update connect! b')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
