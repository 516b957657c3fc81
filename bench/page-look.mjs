// Captures every screen and state of a built page (main.js and main.css) in
// headless Chromium, on a stand-in bridge, as one PNG per state; or compares
// two such folders pixel by pixel. A change to how the page is built or
// styled must leave these captures alone.
//
//   node bench/page-look.mjs capture DIST_FOLDER OUT_FOLDER
//   node bench/page-look.mjs compare OLD_FOLDER NEW_FOLDER
import { createRequire } from 'node:module';
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(join(root, 'tests/browser/package.json'));
const { chromium } = require('playwright-core');

// The window shell's bridge, reduced to what the page uses: every call
// waits until the capture settles it, and store values reach the page when
// the capture sets them.
function standInBridge() {
  const subscribers = new Map();
  const calls = [];
  window.Init = (start) => start();
  window.Store = {
    New(name) {
      return {
        subscribe(callback) {
          if (!subscribers.has(name)) subscribers.set(name, new Set());
          subscribers.get(name).add(callback);
          return () => subscribers.get(name).delete(callback);
        },
      };
    },
  };
  const call =
    (operation) =>
    (...args) =>
      new Promise((resolve, reject) => calls.push({ operation, args, resolve, reject }));
  window.backend = {
    Launcher: Object.fromEntries(
      ['GetState', 'Login', 'LoginWithCredentials', 'Logout', 'Run'].map((name) => [name, call(name)]),
    ),
  };
  window.__standIn = {
    set(name, value) {
      for (const callback of subscribers.get(name) ?? []) callback(value);
    },
    settle(operation, outcome, value) {
      const index = calls.findIndex((entry) => entry.operation === operation);
      if (index < 0) throw new Error(`no pending ${operation}`);
      const [entry] = calls.splice(index, 1);
      entry[outcome](value);
    },
  };
}

const INITIAL = {
  launcherState: 'STATE_LOGIN',
  launcherUpdateProgress: 0,
  launcherUpdateMessage: '',
  launcherError: '',
};
const LONG_ERROR =
  'Failed to update connect! bad status: 500 Internal Server Error from https://tracker.example.com/api/v1/' +
  'distributions/zorvik_duradod/current while asking for the current version';

const settle = (page, operation, outcome, value) =>
  page.evaluate(([o, r, v]) => window.__standIn.settle(o, r, v), [operation, outcome, value]);
const setStore = (page, name, value) => page.evaluate(([n, v]) => window.__standIn.set(n, v), [name, value]);
const field = (page, label) => page.getByLabel(label, { exact: true });
const submit = (page) => page.locator('form button[type="submit"]');
const toggle = (page) => page.getByLabel('secondary checkbox');

async function answer(page, state) {
  await settle(page, 'GetState', 'resolve', { ...INITIAL, ...state });
}

// The sign-in form in credentials mode, every field filled.
async function fillCredentials(page) {
  await answer(page, {});
  await toggle(page).check();
  await field(page, 'Zorvik Server Address').fill('https://tracker.example.com');
  await field(page, 'User name').fill('ada');
  await field(page, 'Password').fill('secret');
}

// Each state: its name and how to reach it on a fresh page.
const STATES = [
  ['loading', async () => {}],
  ['sign-in', async (page) => answer(page, {})],
  [
    'sign-in-unfocused',
    async (page) => {
      await answer(page, {});
      await page.getByRole('heading', { name: 'Sign in' }).click();
    },
  ],
  [
    'sign-in-invalid-address',
    async (page) => {
      await answer(page, {});
      await field(page, 'Zorvik Server Address').pressSequentially('a');
    },
  ],
  [
    'sign-in-valid-address',
    async (page) => {
      await answer(page, {});
      await field(page, 'Zorvik Server Address').fill('https://tracker.example.com');
      await page.getByRole('heading', { name: 'Sign in' }).click();
    },
  ],
  [
    'sign-in-required',
    async (page) => {
      await answer(page, {});
      await submit(page).click();
      await page.mouse.move(0, 0);
    },
  ],
  [
    'sign-in-button-hover',
    async (page) => {
      await answer(page, {});
      await submit(page).hover();
    },
  ],
  [
    'sign-in-button-pressed',
    async (page) => {
      await answer(page, {});
      await submit(page).hover();
      await page.mouse.down();
    },
  ],
  [
    'sign-in-switch-hover',
    async (page) => {
      await answer(page, {});
      await toggle(page).hover({ force: true });
    },
  ],
  [
    'sign-in-switch-keyboard-focus',
    async (page) => {
      await answer(page, {});
      await page.keyboard.press('Tab');
    },
  ],
  [
    'sign-in-button-keyboard-focus',
    async (page) => {
      await answer(page, {});
      await page.keyboard.press('Tab');
      await page.keyboard.press('Tab');
    },
  ],
  [
    'credentials-empty',
    async (page) => {
      await answer(page, {});
      await toggle(page).check();
      await page.mouse.move(0, 0);
    },
  ],
  [
    'credentials-required',
    async (page) => {
      await answer(page, {});
      await toggle(page).check();
      await submit(page).click();
      await page.mouse.move(0, 0);
    },
  ],
  [
    'credentials-filled',
    async (page) => {
      await fillCredentials(page);
      await page.mouse.move(0, 0);
    },
  ],
  [
    'credentials-busy',
    async (page) => {
      await fillCredentials(page);
      await submit(page).click();
      await page.mouse.move(0, 0);
    },
  ],
  [
    'credentials-error-toast',
    async (page) => {
      await fillCredentials(page);
      await submit(page).click();
      await settle(page, 'LoginWithCredentials', 'reject', 'bad status: 401 Unauthorized');
      await page.getByRole('alert').hover();
    },
  ],
  [
    'credentials-long-error-toast-close-hover',
    async (page) => {
      await fillCredentials(page);
      await submit(page).click();
      await settle(page, 'LoginWithCredentials', 'reject', LONG_ERROR);
      await page.getByRole('button', { name: 'Close' }).hover();
    },
  ],
  [
    'browser-busy',
    async (page) => {
      await answer(page, {});
      await field(page, 'Zorvik Server Address').fill('https://tracker.example.com');
      await submit(page).click();
      await page.mouse.move(0, 0);
    },
  ],
  ['updating-empty', async (page) => answer(page, { launcherState: 'STATE_UPDATING' })],
  [
    'updating-progress',
    async (page) => {
      await answer(page, {
        launcherState: 'STATE_UPDATING',
        launcherUpdateProgress: 57,
        launcherUpdateMessage: 'Downloading zorvik_duradod 1.1.0',
      });
    },
  ],
  ['launching', async (page) => answer(page, { launcherState: 'STATE_LAUNCHING' })],
  ['failure', async (page) => answer(page, { launcherState: 'STATE_UPDATE_FAILED', launcherError: LONG_ERROR })],
  [
    'failure-retry-hover',
    async (page) => {
      await answer(page, { launcherState: 'STATE_LAUNCH_FAILED', launcherError: 'not running' });
      await page.getByRole('button', { name: 'Retry' }).hover();
    },
  ],
  [
    'failure-logout-keyboard-focus',
    async (page) => {
      await answer(page, { launcherState: 'STATE_LAUNCH_FAILED', launcherError: 'not running' });
      await page.keyboard.press('Tab');
      await page.keyboard.press('Tab');
    },
  ],
  [
    'failure-retry-toast',
    async (page) => {
      await answer(page, { launcherState: 'STATE_LAUNCH_FAILED', launcherError: 'not running' });
      await page.getByRole('button', { name: 'Retry' }).click();
      await settle(page, 'Run', 'reject', 'launch already in progress');
      await page.mouse.move(0, 0);
    },
  ],
];

// Waits for the finite animations and transitions to end, then stops the
// endless ones (the busy indicators) at one fixed moment,
// so that two captures of the same page show the same frame.
async function steady(page) {
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  await page.waitForFunction(() =>
    document
      .getAnimations()
      .every((animation) => animation.playState !== 'running' || animation.effect?.getTiming().iterations === Infinity),
  );
  await page.evaluate(() => {
    for (const animation of document.getAnimations()) {
      animation.pause();
      animation.currentTime = 700;
    }
  });
}

async function capture(dist, out) {
  const script = readFileSync(join(dist, 'main.js'), 'utf8');
  const style = readFileSync(join(dist, 'main.css'), 'utf8');
  // The page as the loopback server hands it out: bridge and style sheet in
  // the head, the interface at the end of the body.
  const html =
    '<!DOCTYPE html><html><head><meta charset="utf-8"><script src="/bridge.js"></script>' +
    '<link rel="stylesheet" href="/main.css"></head><body><div id="app"></div>' +
    '<script src="/main.js"></script></body></html>';
  const bodies = {
    '/': ['text/html', html],
    '/bridge.js': ['text/javascript', `(${standInBridge})();`],
    '/main.css': ['text/css', style],
    '/main.js': ['text/javascript', script],
  };
  mkdirSync(out, { recursive: true });
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--font-render-hinting=none'],
  });
  try {
    for (const [name, reach] of STATES) {
      const page = await browser.newPage({ viewport: { width: 840, height: 500 } });
      await page.route('http://page.test/**', (route) => {
        const [type, body] = bodies[new URL(route.request().url()).pathname];
        return route.fulfill({ contentType: `${type}; charset=utf-8`, body });
      });
      await page.goto('http://page.test/');
      await page.locator('main').waitFor();
      await reach(page);
      await steady(page);
      await page.screenshot({ path: join(out, `${name}.png`) });
      await page.close();
    }
  } finally {
    await browser.close();
  }
  console.log(`${STATES.length} states in ${out}`);
}

// Prints, for each state, the number of differing pixels and the largest
// difference of one colour channel (0 to 255), read with ImageMagick's
// compare; exits with 1 when any state differs or is missing.
async function compare(oldFolder, newFolder) {
  const { spawnSync } = await import('node:child_process');
  const metric = (name, kind) =>
    spawnSync('compare', ['-metric', kind, join(oldFolder, name), join(newFolder, name), 'null:']);
  const names = readdirSync(oldFolder).filter((name) => name.endsWith('.png'));
  let differing = 0;
  console.log(`${'state'.padEnd(44)} pixels  largest`);
  for (const name of names) {
    const pixels = metric(name, 'AE');
    if (pixels.status !== 0) differing += 1;
    // PAE prints "absolute (fraction)"; the fraction times 255 is the channel step.
    const peak = /\(([\d.e-]+)\)/.exec(metric(name, 'PAE').stderr.toString());
    const largest = peak ? Math.round(Number(peak[1]) * 255) : '?';
    console.log(`${name.replace(/\.png$/, '').padEnd(44)} ${pixels.stderr.toString().trim().padStart(6)}  ${largest}`);
  }
  process.exitCode = differing ? 1 : 0;
}

const [command, first, second] = process.argv.slice(2);
if (command === 'capture' && first && second) await capture(first, second);
else if (command === 'compare' && first && second) await compare(first, second);
else {
  console.error('usage: page-look.mjs capture DIST OUT | compare OLD NEW');
  process.exitCode = 2;
}
