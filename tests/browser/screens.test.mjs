// The screens in a real browser, driven as a user would, against the real back
// end, the local tracking server and distribution service, and the sample
// managed application. Each test saves screenshots of what it passes through.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  browserStandIn,
  launchBrowser,
  localServicesConfig,
  messageGate,
  openPage,
  processesUnder,
  saveScreenshot,
  startDev,
  startLocalServices,
  waitUntil,
} from './harness.mjs';

const DEMO_USER = 'demo';
const DEMO_KEY = 'demo-key-0001';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// Local services, the development executable and its page, all ended when the
// test ends, however it ends. The managed application that the launcher starts
// runs without a display, where it waits until it is ended.
async function setUp(t, { servicesArgs = [], env = {} } = {}) {
  const stack = [];
  t.after(async () => {
    for (const undo of stack.reverse()) await undo();
  });
  const services = await startLocalServices(servicesArgs);
  stack.push(() => services.stop());
  // The launcher checks the started application this long after it set the
  // launching state, then ends; the page keeps the launching screen after
  // that, so the wait only has to let the state reach the page.
  const dev = await startDev(['--launch-wait-ms', '1500'], { DISPLAY: '', WAYLAND_DISPLAY: '', ...env });
  stack.push(() => dev.stop());
  const page = await openPage(browser, dev.address, { initScript: messageGate });
  stack.push(() => page.close());
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  return { services, dev, page };
}

function submitButton(page) {
  return page.locator('form button[type="submit"]');
}

async function signInWithCredentials(page, { server, user, key }) {
  await page.getByLabel('secondary checkbox').check();
  await page.getByLabel('Zorvik Server Address').fill(server);
  await page.getByLabel('User name').fill(user);
  await page.getByLabel('Password').fill(key);
  await submitButton(page).click();
}

// Every store value and event that reached the page so far, in order.
function delivered(page) {
  return page.evaluate(() => window.__gate.delivered);
}

async function statesDelivered(page) {
  return (await delivered(page)).filter((m) => m.type === 'store' && m.name === 'launcherState').map((m) => m.value);
}

function applicationOutput(dev) {
  const path = join(dev.env.XDG_DATA_HOME, 'zab', 'zorvik-connect', 'log', 'zorvik_duradod_output.log');
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return '';
  }
}

// What the updating screen waits to show, and the last messages it got.
function progressReport(page) {
  return page.evaluate(() =>
    JSON.stringify({ waitingFor: window.__progress.waitingFor, lastMessages: window.__gate.delivered.slice(-6) })
  );
}

// The colours of a toast's box and text.
function toastColours(toast) {
  return toast.evaluate((alert) => {
    const style = getComputedStyle(alert);
    return { background: style.backgroundColor, text: style.color };
  });
}

const WHITE = 'rgb(255, 255, 255)';

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// The part of the determinate bar's track that its bar covers, in per cent.
function barFill(page) {
  return page.evaluate(() => {
    const track = document.querySelector('[role="progressbar"]').getBoundingClientRect();
    const bar = document.querySelector('[role="progressbar"] > :first-child').getBoundingClientRect();
    return ((Math.min(bar.right, track.right) - track.left) / track.width) * 100;
  });
}

test("a refused sign-in shows the server's text in the error toast, empties the password and puts the focus there", async (t) => {
  const { services: plain, page } = await setUp(t);
  const refusing = await startLocalServices(['--refuse-mode', 'exception']);
  t.after(() => refusing.stop());

  await page.locator('input[name="zorvikServer"]:focus').waitFor();
  await saveScreenshot(page, 'sign-in');

  const cases = [
    {
      name: 'refusal in an exception object',
      server: refusing.tracking,
      text: 'zorvik server reported error: AuthenticationFailed unknown user name or API key',
      screenshot: 'sign-in-error-toast',
    },
    { name: 'refusal by status 401', server: plain.tracking, text: 'bad status: 401 Unauthorized' },
  ];
  for (const { name, server, text, screenshot } of cases) {
    await t.test(name, async () => {
      await signInWithCredentials(page, { server, user: DEMO_USER, key: 'not-the-key' });
      const toast = page.getByRole('alert').filter({ hasText: text });
      await toast.waitFor();
      // The pointer on the toast stops its closing timer while we look.
      await toast.hover();
      assert.equal(await toast.innerText(), text);
      assert.deepEqual(await toastColours(toast), { background: 'rgb(244, 67, 54)', text: WHITE });
      assert.equal(await page.getByLabel('Password').inputValue(), '');
      assert.equal(
        await page.getByLabel('Password').evaluate((field) => field === document.activeElement),
        true,
        'the focus is in the key field'
      );
      assert.equal(await page.getByLabel('User name').inputValue(), DEMO_USER);
      assert.equal(await page.getByLabel('Zorvik Server Address').inputValue(), server);
      assert.equal(await submitButton(page).isEnabled(), true);
      if (screenshot) await saveScreenshot(page, screenshot);
      await toast.getByRole('button', { name: 'Close' }).click();
      await toast.waitFor({ state: 'detached' });
    });
  }
  assert.deepEqual(await statesDelivered(page), [], 'a refused sign-in starts no workflow');
});

test('an accepted sign-in shows the update progress and the launch; the launcher ends with status 0', async (t) => {
  const { services, dev, page } = await setUp(t);

  // Every progress value is held back until the bar and the message show it,
  // and the first one inside the download is held until the screenshot.
  await page.evaluate(() => {
    const gate = window.__gate;
    const progress = { shown: [], waitingFor: null, heldForTest: null, screenshotTaken: false };
    window.__progress = progress;
    const showing = () => ({
      heading: document.querySelector('main h1')?.textContent,
      value: document.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow'),
      transform: document.querySelector('[role="progressbar"] > :first-child')?.style.transform,
      message: document.querySelector('[role="progressbar"] ~ p')?.textContent,
    });
    let message = '';
    gate.holdAfter = (m) => {
      if (m.type !== 'store') return false;
      if (m.name === 'launcherUpdateMessage') message = m.value;
      if (m.name !== 'launcherUpdateProgress') return false;
      const expected = { heading: 'Updating', value: String(m.value), message };
      progress.waitingFor = expected;
      const observer = new MutationObserver(check);
      function check() {
        const now = showing();
        if (now.heading !== expected.heading || now.value !== expected.value || now.message !== expected.message)
          return;
        observer.disconnect();
        progress.shown.push(now);
        progress.waitingFor = null;
        if (!progress.screenshotTaken && m.value > 0 && m.value < 100) progress.heldForTest = now;
        else gate.release();
      }
      observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      check();
      return true;
    };
  });

  await signInWithCredentials(page, { server: services.tracking, user: DEMO_USER, key: DEMO_KEY });

  const held = await waitUntil(
    () => page.evaluate(() => window.__progress.heldForTest ?? undefined),
    'a download step on the updating screen',
    { explain: () => progressReport(page) }
  );
  await saveScreenshot(page, 'updating');
  assert.match(held.message, /^Downloading /);
  assert.ok(Math.abs((await barFill(page)) - Number(held.value)) < 0.5, `the bar fills ${held.value} %`);
  await page.evaluate(() => {
    window.__progress.screenshotTaken = true;
    window.__gate.release();
  });

  await waitUntil(
    () => page.getByText('Launching...', { exact: true }).isVisible(),
    'the launching screen',
    { explain: () => progressReport(page) }
  );
  await page.getByRole('progressbar', { name: 'Launching...' }).waitFor();
  assert.equal(await page.getByRole('progressbar').getAttribute('aria-valuenow'), null);
  await saveScreenshot(page, 'launching');

  // Each value was shown (the lockstep above waited for it); the bar's fill
  // must have followed it, also back to a smaller value.
  const shown = await page.evaluate(() => window.__progress.shown);
  for (const { value, transform } of shown) assert.equal(transform, `translateX(${Number(value) - 100}%)`);
  const values = shown.map(({ value }) => Number(value));
  assert.ok(values.some((v, i) => i > 0 && v < values[i - 1]), `no step back among ${values}`);

  assert.deepEqual(await dev.exited, { code: 0, signal: null });
  assert.deepEqual(await statesDelivered(page), ['STATE_UPDATING', 'STATE_LAUNCHING']);
  // The application that the launcher installed and started outlives it and
  // runs signed in with the account from the window.
  assert.equal(processesUnder(dev.home).length, 1);
  const output = await waitUntil(() => applicationOutput(dev) || undefined, 'the managed application to start');
  assert.equal(output, `Zorvik Duradod 1.1.0\nSigned in as ${DEMO_USER} at ${services.tracking}\n`);
});

// A size as the updating screen shows it ("48 MB"), and its bytes.
const SHOWN_SIZE = String.raw`(\d+(?:\.\d)?) (B|KB|MB|GB)`;
const UNIT = { B: 1, KB: 1e3, MB: 1e6, GB: 1e9 };
const DOWNLOAD_LINE = new RegExp(`^${SHOWN_SIZE} of ${SHOWN_SIZE} \u00b7 ${SHOWN_SIZE}/s \u00b7 about (\\d+) s left$`);

test('a throttled download shows its size, rate and time left under the bar, and not once the unpacking runs', async (t) => {
  const configured = JSON.parse(readFileSync(localServicesConfig, 'utf8'));
  const size = statSync(configured.archives.at(-1).path).size;
  // About five seconds for the archive: its line has a rate after the first.
  const rate = Math.ceil(size / 5);
  const { services, dev, page } = await setUp(t, { servicesArgs: ['--download-rate', String(rate)] });

  // Every state of the screen is recorded; the first line with a rate and a
  // time left is held on the screen for the screenshot.
  await page.evaluate((pattern) => {
    const line = new RegExp(pattern);
    const seen = { states: [], held: null };
    window.__download = seen;
    const record = () => {
      const state = {
        heading: document.querySelector('main h1')?.textContent,
        message: document.querySelector('.status-message')?.textContent,
        valueNow: document.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow'),
        line: document.querySelector('.download-detail')?.textContent ?? null,
      };
      if (JSON.stringify(state) !== JSON.stringify(seen.states.at(-1))) seen.states.push(state);
    };
    new MutationObserver(record).observe(document.body, {
      subtree: true,
      childList: true,
      attributes: true,
      characterData: true,
    });
    window.__gate.holdAfter = (m) => {
      if (seen.held || m.type !== 'store' || m.name !== 'launcherUpdateDownload') return false;
      if (!line.test(m.value.text ?? '')) return false;
      seen.held = m.value.text;
      return true;
    };
  }, DOWNLOAD_LINE.source);

  await signInWithCredentials(page, { server: services.tracking, user: DEMO_USER, key: DEMO_KEY });
  const held = await waitUntil(() => page.evaluate(() => window.__download.held ?? undefined), 'a line with a rate', {
    explain: async () => JSON.stringify(await page.evaluate(() => window.__download.states.slice(-5))),
  });
  const shownLine = page.locator('.download-detail');
  await waitUntil(async () => (await shownLine.textContent()) === held, 'the held line on the screen');
  await saveScreenshot(page, 'updating-download');

  // What the line says fits the archive and the pace the services keep.
  const [, received, receivedUnit, total, totalUnit, shownRate, rateUnit, secondsLeft] = DOWNLOAD_LINE.exec(held);
  const bytes = (value, unit) => Number(value) * UNIT[unit];
  assert.ok(Math.abs(bytes(total, totalUnit) - size) / size < 0.01, `${held}: the archive has ${size} bytes`);
  assert.ok(bytes(received, receivedUnit) < size, held);
  const rateShown = bytes(shownRate, rateUnit);
  assert.ok(Math.abs(rateShown - rate) / rate < 0.35, `${held}: the services send ${rate} bytes a second`);
  const expectedLeft = (bytes(total, totalUnit) - bytes(received, receivedUnit)) / rateShown;
  assert.ok(Math.abs(Number(secondsLeft) - expectedLeft) <= 1, `${held}: about ${expectedLeft} s left`);
  assert.match(await page.locator('.status-message').textContent(), /^Downloading update for zorvik_duradod\.\.$/);
  await page.evaluate(() => window.__gate.release());

  await waitUntil(() => page.getByText('Launching...', { exact: true }).isVisible(), 'the launching screen');
  const states = await page.evaluate(() => window.__download.states);
  const updating = states.filter((s) => s.heading === 'Updating');
  const downloading = updating.filter((s) => s.message?.startsWith('Downloading '));
  const installing = updating.filter((s) => s.message?.startsWith('Installing '));
  assert.ok(downloading.filter((s) => s.line !== null).length >= 4, 'the line changed as the bytes came');
  assert.ok(
    downloading.every((s) => s.valueNow !== null),
    'with a known size the bar fills while the archive comes'
  );
  assert.ok(installing.length > 0, 'the unpacking showed');
  assert.deepEqual(
    installing.filter((s) => s.line !== null),
    [],
    'no download line while the unpacking runs'
  );
  assert.deepEqual(await dev.exited, { code: 0, signal: null });
});

test('an update failure shows its error; Retry runs the workflow again, Logout empties the sign-in form', async (t) => {
  // An archive that disappears after the service has started: asking for the
  // current version then fails with status 500.
  const folder = mkdtempSync(join(tmpdir(), 'zorvik-vanishing-'));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  const archive = join(folder, 'dist_zorvik_duradod_2.0.0.zip');
  const configured = JSON.parse(readFileSync(localServicesConfig, 'utf8'));
  copyFileSync(configured.archives.at(-1).path, archive);
  const { services, page } = await setUp(t, {
    servicesArgs: ['--archive', `2.0.0=${archive}`, '--current', '2.0.0'],
  });
  rmSync(archive);

  await signInWithCredentials(page, { server: services.tracking, user: DEMO_USER, key: DEMO_KEY });
  await page.getByText('Something went wrong...', { exact: true }).waitFor();
  const stored = await page.evaluate(() => window.backend.Launcher.GetState());
  assert.equal(stored.launcherState, 'STATE_UPDATE_FAILED');
  assert.match(stored.launcherError, /^Failed to update connect! .*\b500\b/);
  const errorText = page.locator('main p');
  assert.equal(await errorText.innerText(), stored.launcherError);
  await saveScreenshot(page, 'failure');

  await page.getByRole('button', { name: 'Retry' }).click();
  await waitUntil(async () => (await statesDelivered(page)).length === 4, 'the second workflow to end');
  assert.deepEqual(await statesDelivered(page), [
    'STATE_UPDATING',
    'STATE_UPDATE_FAILED',
    'STATE_UPDATING',
    'STATE_UPDATE_FAILED',
  ]);
  await page.getByText('Something went wrong...', { exact: true }).waitFor();
  assert.equal(await errorText.innerText(), stored.launcherError);

  await page.getByRole('button', { name: 'Logout' }).click();
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  assert.equal(await page.getByLabel('Zorvik Server Address').inputValue(), '');
  assert.equal(await page.getByLabel('secondary checkbox').isChecked(), false);
  assert.equal(await page.getByLabel('User name').count(), 0);
  assert.equal(await page.getByLabel('Password').count(), 0);
  assert.equal(await page.getByRole('alert').count(), 0);
  assert.equal((await statesDelivered(page)).at(-1), 'STATE_LOGIN');
});

test("a browser sign-in goes through the server's sign-in page and back to the loopback callback", async (t) => {
  const folder = mkdtempSync(join(tmpdir(), 'zorvik-user-browser-'));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  const standIn = browserStandIn(folder);
  const { services, dev, page } = await setUp(t, { env: { PATH: `${standIn.binDir}:${process.env.PATH}` } });

  await page.getByLabel('Zorvik Server Address').fill(`${services.tracking}/`);
  await submitButton(page).click();
  const address = await standIn.openedAddress();
  assert.match(address, /^http:\/\/localhost:\d+\/[0-9a-f]{32}$/);
  const waiting = page.getByRole('status').filter({ hasText: 'Opening Browser for Sign in...' });
  await waiting.waitFor();
  assert.deepEqual(await toastColours(waiting), { background: 'rgb(76, 175, 80)', text: WHITE });
  assert.equal(await submitButton(page).isDisabled(), true);
  await saveScreenshot(page, 'sign-in-browser-waiting');

  const userBrowser = await browser.newPage();
  t.after(() => userBrowser.close());
  await userBrowser.goto(address);
  const escaped = escapeRegExp(services.tracking);
  assert.match(
    userBrowser.url(),
    new RegExp(`^${escaped}/user/api_credentials\\?redirect_url=http://localhost:\\d+/[0-9a-f]{32}$`)
  );
  await userBrowser.locator('#api_user').fill(DEMO_USER);
  await userBrowser.locator('#api_key').fill(DEMO_KEY);
  await userBrowser.locator('#sign_in').click();
  await userBrowser.getByRole('heading', { name: 'Sign in to zorvik connect was successful' }).waitFor();
  assert.match(userBrowser.url(), /^http:\/\/localhost:\d+\//);
  assert.equal(await userBrowser.locator('em').innerText(), DEMO_USER);

  await page.getByText('Launching...', { exact: true }).waitFor();
  assert.deepEqual(await dev.exited, { code: 0, signal: null });
  const output = await waitUntil(() => applicationOutput(dev) || undefined, 'the managed application to start');
  assert.match(output, new RegExp(`\nSigned in as ${DEMO_USER} at ${escaped}\n$`));
});

function credentialsFileExists(dev) {
  try {
    readFileSync(join(dev.env.XDG_DATA_HOME, 'zab', 'zorvik-connect', 'config.json'));
    return true;
  } catch {
    return false;
  }
}

test('a waiting browser sign-in shows its address with Copy and Cancel; Cancel brings the form back at once and saves nothing', async (t) => {
  const folder = mkdtempSync(join(tmpdir(), 'zorvik-user-browser-'));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  // The stand-in only notes the address: no browser comes back.
  const standIn = browserStandIn(folder);
  const { services, dev, page } = await setUp(t, { env: { PATH: `${standIn.binDir}:${process.env.PATH}` } });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(dev.address).origin });

  await page.getByLabel('Zorvik Server Address').fill(services.tracking);
  await submitButton(page).click();
  const address = await standIn.openedAddress();
  const shown = page.getByLabel('Sign-in address');
  await shown.waitFor();
  assert.equal(await shown.inputValue(), address);
  await page.getByText('If no browser opened, open this address in one:', { exact: true }).waitFor();
  await page.getByRole('status').filter({ hasText: 'Opening Browser for Sign in...' }).waitFor();
  await saveScreenshot(page, 'sign-in-browser-waiting-address');

  await page.getByRole('button', { name: 'Copy address' }).click();
  await page.getByRole('button', { name: 'Address copied' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), address);

  // The wait is three minutes; the form must be back long before.
  const cancelledAt = Date.now();
  await page.getByRole('button', { name: 'Cancel' }).click();
  await waitUntil(async () => !(await submitButton(page).isDisabled()), 'the form to come back');
  assert.ok(Date.now() - cancelledAt < 5000, `the form came back after ${Date.now() - cancelledAt} ms`);
  assert.equal(await shown.count(), 0);
  assert.equal(await page.getByRole('alert').count(), 0);
  assert.equal(await page.getByLabel('Zorvik Server Address').inputValue(), services.tracking);
  assert.equal(credentialsFileExists(dev), false);
  // The callback is gone with the wait: the address opens nothing now.
  await assert.rejects(fetch(address));
  assert.deepEqual(await statesDelivered(page), []);
});

test('when no opener starts the page says so at once, and the address it shows signs in by hand', async (t) => {
  const folder = mkdtempSync(join(tmpdir(), 'zorvik-no-opener-'));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  // A PATH on which there is no xdg-open.
  const { services, dev, page } = await setUp(t, { env: { PATH: folder } });

  await page.getByLabel('Zorvik Server Address').fill(services.tracking);
  const submittedAt = Date.now();
  await submitButton(page).click();
  const alert = page.getByRole('alert');
  await alert.waitFor({ timeout: 5000 });
  assert.equal(await alert.innerText(), 'No browser could be opened. Open this address in one:');
  assert.ok(Date.now() - submittedAt < 5000);
  const address = await page.getByLabel('Sign-in address').inputValue();
  assert.match(address, /^http:\/\/localhost:\d+\/[0-9a-f]{32}$/);
  assert.equal(await page.getByRole('button', { name: 'Cancel' }).isVisible(), true);
  await saveScreenshot(page, 'sign-in-browser-no-opener');

  const userBrowser = await browser.newPage();
  t.after(() => userBrowser.close());
  await userBrowser.goto(address);
  await userBrowser.locator('#api_user').fill(DEMO_USER);
  await userBrowser.locator('#api_key').fill(DEMO_KEY);
  await userBrowser.locator('#sign_in').click();
  await userBrowser.getByRole('heading', { name: 'Sign in to zorvik connect was successful' }).waitFor();
  await page.getByText('Launching...', { exact: true }).waitFor();
  assert.equal(credentialsFileExists(dev), true);
});
