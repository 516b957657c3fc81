// The page's look by computed style (the design's figures) and an automated
// accessibility check of every screen, in a real browser against the real
// back end. The screens after a sign-in are reached by handing the bridge the
// store values that the back end would set on the way.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { browserStandIn, launchBrowser, messageGate, openPage, saveScreenshot, startDev } from './harness.mjs';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

// Nothing listens here, so a sign-in against it is refused at once.
const UNREACHABLE = 'https://127.0.0.1:1';
// A launch failure with the application's last output lines under it.
const OUTPUT_ERROR = 'Failed to run zorvik connect!\nconnect: starting\nconnect: no display\nconnect: giving up';
const LONG_ERROR =
  'Failed to update connect! bad status: 500 Internal Server Error from https://tracker.example.com/api/v1/' +
  'distributions/zorvik_duradod/current while asking for the current version';

let browser;
let folder;
let standIn;

before(async () => {
  browser = await launchBrowser();
  folder = mkdtempSync(join(tmpdir(), 'zorvik-look-'));
  standIn = browserStandIn(folder);
});

after(async () => {
  await browser?.close();
  rmSync(folder, { recursive: true, force: true });
});

// The development executable and its page on the sign-in screen, both ended
// when the test ends. The browser sign-in waits long enough to be looked at.
async function signInPage(t) {
  const dev = await startDev(['--login-wait-ms', '120000'], {
    DISPLAY: '',
    WAYLAND_DISPLAY: '',
    PATH: `${standIn.binDir}:${process.env.PATH}`,
  });
  t.after(() => dev.stop());
  const page = await openPage(browser, dev.address, { initScript: messageGate });
  t.after(() => page.close());
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  return page;
}

async function setStores(page, values) {
  await page.evaluate((entries) => {
    for (const [name, value] of entries) window.__gate.inject({ type: 'store', name, value });
  }, Object.entries(values));
}

async function showStatus(page, values, heading) {
  await setStores(page, values);
  await page.getByRole('heading', { level: 1, name: heading }).waitFor();
}

async function failCredentialsSignIn(page) {
  await page.getByLabel('secondary checkbox').check();
  await page.getByLabel('Zorvik Server Address').fill(UNREACHABLE);
  await page.getByLabel('User name').fill('ada');
  await page.getByLabel('Password').fill('key');
  await page.locator('form button[type="submit"]').click();
  await page.getByRole('alert').waitFor();
  // The pointer on the toast stops its closing timer while we look.
  await page.getByRole('alert').hover();
}

// The computed style of the first element the locator finds, reduced to the
// named properties, and its box.
function styleOf(locator, properties) {
  return locator.first().evaluate((element, names) => {
    const style = getComputedStyle(element);
    const box = element.getBoundingClientRect();
    return {
      ...Object.fromEntries(names.map((name) => [name, style.getPropertyValue(name)])),
      box: { left: box.left, top: box.top, right: box.right, bottom: box.bottom, width: box.width },
    };
  }, properties);
}

const PRIMARY = 'rgb(63, 81, 181)';
const SECONDARY = 'rgb(245, 0, 87)';
const WHITE = 'rgb(255, 255, 255)';

test("the screens keep the design's figures", async (t) => {
  const page = await signInPage(t);
  const main = page.getByRole('main');
  const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 0.6, `${what}: ${actual}`);

  await t.test('content column and sign-in form', async () => {
    const column = await styleOf(main, ['max-width', 'padding-left', 'padding-right']);
    assert.deepEqual([column['max-width'], column['padding-left'], column['padding-right']], ['444px', '24px', '24px']);
    near(column.box.left + column.box.width / 2, 420, 'the column is centred');

    // The avatar is the element just above the heading.
    const avatar = await styleOf(page.locator('main h1').locator('xpath=preceding-sibling::*[1]'), [
      'width',
      'height',
      'margin-top',
      'background-color',
    ]);
    assert.deepEqual([avatar.width, avatar.height, avatar['margin-top']], ['40px', '40px', '8px']);
    assert.equal(avatar['background-color'], SECONDARY);

    const heading = await styleOf(page.getByRole('heading', { name: 'Sign in' }), ['font-size', 'font-weight']);
    assert.deepEqual([heading['font-size'], heading['font-weight']], ['24px', '400']);
    const form = await styleOf(page.locator('form'), ['margin-top']);
    assert.equal(form['margin-top'], '8px');
    near(form.box.width, 444 - 48, 'the form spans the column');

    await page.getByLabel('secondary checkbox').check();
    const fields = page.locator('form input:not([type="checkbox"])');
    assert.equal(await fields.count(), 3);
    for (const input of await fields.all()) {
      const field = await styleOf(input.locator('xpath=../..'), ['margin-top', 'margin-bottom']);
      assert.deepEqual([field['margin-top'], field['margin-bottom']], ['16px', '8px']);
      near(field.box.width, form.box.width, 'a field spans the form');
    }
    const submit = await styleOf(page.getByRole('button', { name: 'Sign In' }), [
      'margin-top',
      'margin-bottom',
      'background-color',
      'color',
      'font-size',
      'font-weight',
      'text-transform',
    ]);
    assert.deepEqual(
      [submit['margin-top'], submit['margin-bottom'], submit['background-color'], submit.color],
      ['24px', '16px', PRIMARY, WHITE],
    );
    assert.deepEqual([submit['font-size'], submit['font-weight'], submit['text-transform']], ['14px', '500', 'uppercase']);
  });

  await t.test('the error toast sits at the bottom centre, 24 px up', async () => {
    await failCredentialsSignIn(page);
    const toast = await styleOf(page.getByRole('alert'), ['background-color', 'color', 'font-weight']);
    assert.deepEqual([toast['background-color'], toast.color, toast['font-weight']], ['rgb(244, 67, 54)', WHITE, '500']);
    near(toast.box.bottom, 500 - 24, 'the toast stands 24 px above the bottom');
    near(toast.box.left + toast.box.width / 2, 420, 'the toast is centred');
  });

  await t.test('status screens: headings, column, progress bar and buttons', async () => {
    await showStatus(page, { launcherState: 'STATE_UPDATING', launcherUpdateProgress: 57 }, 'Updating');
    const heading = await styleOf(page.getByRole('heading', { level: 1 }), ['font-size', 'font-weight', 'line-height']);
    assert.deepEqual([heading['font-size'], heading['font-weight']], ['34px', '400']);
    near(parseFloat(heading['line-height']), 34 * 1.235, 'heading line height');
    const column = await styleOf(main.locator('> *'), ['min-height', 'justify-content']);
    assert.deepEqual([column['min-height'], column['justify-content']], ['500px', 'center']);

    const bar = page.getByRole('progressbar', { name: 'Updating' });
    const track = await styleOf(bar, ['height', 'background-color']);
    assert.deepEqual([track.height, track['background-color']], ['4px', 'rgb(182, 188, 226)']);
    near(track.box.width, 444 - 48, 'the bar spans the column');
    const fill = await styleOf(bar.locator('> *'), ['background-color', 'transition-duration']);
    assert.deepEqual([fill['background-color'], fill['transition-duration']], [PRIMARY, '0.4s']);
    await page.waitForFunction(() => document.getAnimations().length === 0);
    const filled = await bar.locator('> *').evaluate((element) => element.getBoundingClientRect().right);
    near(filled - track.box.left, 0.57 * track.box.width, 'the bar fills 57 %');

    await showStatus(page, { launcherState: 'STATE_LAUNCHING' }, 'Launching...');
    const sweep = await styleOf(page.getByRole('progressbar', { name: 'Launching...' }).locator('> *'), [
      'background-color',
    ]);
    assert.equal(sweep['background-color'], PRIMARY);

    await showStatus(page, { launcherState: 'STATE_UPDATE_FAILED', launcherError: LONG_ERROR }, 'Something went wrong...');
    const text = await styleOf(main.getByText(LONG_ERROR), ['font-size', 'text-align']);
    assert.deepEqual([text['font-size'], text['text-align']], ['14px', 'center']);
    const retry = await styleOf(page.getByRole('button', { name: 'Retry' }), ['background-color', 'color']);
    const logout = await styleOf(page.getByRole('button', { name: 'Logout' }), ['background-color', 'color']);
    assert.deepEqual([retry['background-color'], retry.color], [PRIMARY, WHITE]);
    assert.deepEqual([logout['background-color'], logout.color], [SECONDARY, WHITE]);
    near(logout.box.top - retry.box.bottom, 16, 'the buttons stand 16 px apart');
    near(retry.box.width, 444 - 48, 'Retry spans the column');
    near(retry.box.top - text.box.bottom, 16, 'the text stands 16 px above Retry');

    await setStores(page, { launcherState: 'STATE_LAUNCH_FAILED', launcherError: OUTPUT_ERROR });
    const lines = main.getByText('Failed to run zorvik connect!');
    await lines.filter({ hasText: 'giving up' }).waitFor();
    assert.equal(await lines.innerText(), OUTPUT_ERROR);
    const output = await styleOf(lines, ['line-height']);
    near(output.box.bottom - output.box.top, 4 * parseFloat(output['line-height']), 'four lines of text');
    const retryUnder = await styleOf(page.getByRole('button', { name: 'Retry' }), []);
    near(retryUnder.box.top - output.box.bottom, 16, 'the output stands 16 px above Retry');
    await saveScreenshot(page, 'failure-with-output');
  });
});

// Runs axe-core on the page as it stands; gives the violations' rule ids with
// the number of elements each concerns.
async function accessibilityViolations(page) {
  // Colours are judged once they have settled: a toast that is still fading
  // in would not count.
  await page.waitForFunction(() =>
    document
      .getAnimations()
      .every((animation) => animation.playState !== 'running' || animation.effect?.getTiming().iterations === Infinity),
  );
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const results = await window.axe.run(document);
    return results.violations.map((violation) => `${violation.id} (${violation.nodes.length})`);
  });
}

// The design keeps its colours; some of them fall below the contrast ratio
// for text (see the README), and that is the only finding allowed. The
// loading text, a plain line shown until the back end answers, has no
// heading.
const ALLOWED = /^color-contrast \(\d+\)$/;
const ALLOWED_WHILE_LOADING = /^page-has-heading-one \(1\)$/;

test('every screen passes the accessibility check, apart from the theme colours’ contrast', async (t) => {
  const page = await signInPage(t);
  const screens = [
    ['sign-in', async () => {}],
    [
      'sign-in, credentials with messages',
      async () => {
        await page.getByLabel('secondary checkbox').check();
        await page.locator('form button[type="submit"]').click();
        await page.getByText('Name is required').waitFor();
      },
    ],
    ['sign-in, error toast', () => failCredentialsSignIn(page)],
    [
      'sign-in, browser sign-in waiting',
      async () => {
        await page.getByRole('button', { name: 'Close' }).click();
        await page.getByLabel('secondary checkbox').uncheck();
        await page.getByLabel('Zorvik Server Address').fill(UNREACHABLE);
        await page.locator('form button[type="submit"]').click();
        await page.getByRole('status').waitFor();
      },
    ],
    [
      'updating',
      () =>
        showStatus(
          page,
          { launcherState: 'STATE_UPDATING', launcherUpdateProgress: 57, launcherUpdateMessage: 'Downloading' },
          'Updating',
        ),
    ],
    [
      'updating, with the download line',
      async () => {
        const text = '48 MB of 257 MB \u00b7 31 MB/s \u00b7 about 7 s left';
        await setStores(page, { launcherUpdateDownload: { sizeKnown: true, text } });
        await page.getByText(text).waitFor();
      },
    ],
    [
      'updating, size unknown',
      async () => {
        await setStores(page, { launcherUpdateDownload: { sizeKnown: false, text: '' } });
        await page.waitForFunction(() => !document.querySelector('[role="progressbar"]').hasAttribute('aria-valuenow'));
      },
    ],
    ['launching', () => showStatus(page, { launcherState: 'STATE_LAUNCHING' }, 'Launching...')],
    [
      'failure',
      () =>
        showStatus(page, { launcherState: 'STATE_LAUNCH_FAILED', launcherError: LONG_ERROR }, 'Something went wrong...'),
    ],
    [
      'loading',
      async () => {
        await setStores(page, { launcherState: 'STATE_SOMETHING_NEW' });
        await page.getByText('LOADING STATE_SOMETHING_NEW').waitFor();
      },
    ],
  ];
  for (const [name, reach] of screens) {
    await reach();
    const violations = await accessibilityViolations(page);
    t.diagnostic(`${name}: ${violations.length ? violations.join(', ') : 'no violations'}`);
    const allowed = (violation) =>
      ALLOWED.test(violation) || (name === 'loading' && ALLOWED_WHILE_LOADING.test(violation));
    assert.deepEqual(
      violations.filter((violation) => !allowed(violation)),
      [],
      `${name}: ${violations.join(', ')}`,
    );
  }
});
