// The Windows launcher under Wine, which has no WebView2 runtime: its window
// says that it continues in the browser, and the page it serves on loopback is
// driven in Chromium through the whole road against the local services (all
// of them Windows programs): typed sign-in, the update, the launch of the
// sample application, the launcher's end with status 0, and a second start
// that signs in silently and finds the application up to date.
//
// Everything runs in a Wine prefix of its own, made afresh for each run. The
// browser the launcher opens is a stand-in named in the prefix's registry,
// the way Wine hands web addresses to a Unix program: it records the address.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { promisify } from 'node:util';
import { artifactDir, browserStandIn, launchBrowser, openPage, saveScreenshot, waitUntil } from '../browser/harness.mjs';

const run = promisify(execFile);

const launcherExe = process.env.ZORVIK_WINDOWS_LAUNCHER_EXE;
const servicesExe = process.env.ZORVIK_WINDOWS_LOCAL_SERVICES_EXE;
const servicesConfig = process.env.ZORVIK_WINDOWS_LOCAL_SERVICES_CONFIG;
const prefix = process.env.ZORVIK_WINE_ROAD_PREFIX;
const wine = process.env.ZORVIK_WINE || 'wine';
const wineserver = process.env.ZORVIK_WINESERVER || 'wineserver';

const USER = 'demo';
const KEY = 'demo-key-0001';
const TITLE = 'Zorvik Duradod Launcher';

const wineEnv = {
  ...process.env,
  WINEPREFIX: prefix,
  WINEDEBUG: '-all',
  // A fresh prefix would otherwise offer to install Mono and Gecko.
  WINEDLLOVERRIDES: 'mscoree,mshtml=',
};

let scratch;
let standIn;
let services;
let browser;

// The prefix user's LocalAppData, where the launcher keeps its files.
function localAppData() {
  const users = join(prefix, 'drive_c', 'users');
  const user = readdirSync(users).find((name) => existsSync(join(users, name, 'AppData', 'Local')));
  assert.ok(user, `no user folder with AppData\\Local in ${users}`);
  return join(users, user, 'AppData', 'Local');
}

function readIfThere(path) {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return '';
  }
}

const launcherLog = () => readIfThere(join(localAppData(), 'zab', 'zorvik-connect', 'log', 'zorvik_duradod_launcher.log'));

// The Wine processes running the sample application (their command lines
// name the Windows executable).
function applicationProcesses() {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const commandLine = readIfThere(join('/proc', entry, 'cmdline'));
    if (/zorvik_duradod_package.zorvik_duradod\.exe/i.test(commandLine)) found.push(Number(entry));
  }
  return found;
}

function startLauncher() {
  const child = spawn(wine, [launcherExe], { env: wineEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const output = [];
  child.stdout.on('data', (chunk) => output.push(chunk.toString()));
  child.stderr.on('data', (chunk) => output.push(chunk.toString()));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return { child, exited, output: () => output.join('') };
}

async function exitOf(launcher, what) {
  const timer = new Promise((resolve) => setTimeout(() => resolve('timed out'), 120000).unref());
  const ended = await Promise.race([launcher.exited, timer]);
  assert.notEqual(ended, 'timed out', `${what}: the launcher did not end within 120 s\n${launcherLog()}`);
  return ended;
}

async function x11(command, args) {
  return (await run(command, args, { env: process.env })).stdout;
}

before(async () => {
  for (const [name, value] of Object.entries({ launcherExe, servicesExe, servicesConfig, prefix })) {
    if (!value) throw new Error(`${name} is not set (see tests/windows.cmake)`);
  }
  if (!process.env.DISPLAY) throw new Error('needs a display: run under xvfb-run');
  await run(wineserver, ['-k'], { env: wineEnv }).catch(() => {});
  rmSync(prefix, { recursive: true, force: true });
  mkdirSync(prefix, { recursive: true });
  scratch = mkdtempSync(join(tmpdir(), 'zorvik-wine-road-'));
  standIn = browserStandIn(scratch);
  // Making the prefix takes a while on first use; this is its first use.
  await run(
    wine,
    ['reg', 'add', 'HKCU\\Software\\Wine\\WineBrowser', '/v', 'Browsers', '/d', join(standIn.binDir, 'xdg-open'), '/f'],
    { env: wineEnv, timeout: 300000 }
  );

  const child = spawn(wine, [servicesExe, '--config', servicesConfig, '--port', '0'], {
    env: wineEnv,
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the local services printed no address within 60 s')), 60000);
    createInterface({ input: child.stdout }).once('line', (first) => {
      clearTimeout(timer);
      resolve(first);
    });
    child.once('exit', (code) => reject(new Error(`the local services exited with ${code}`)));
  });
  services = { child, ...JSON.parse(line) };
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  // Ends every Windows program of the prefix: the local services, a launcher
  // that a failed check left behind, the sample application.
  await run(wineserver, ['-k'], { env: wineEnv }).catch(() => {});
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

test('the Windows launcher without WebView2 continues in the browser: sign-in, update, launch, and a silent second start', async () => {
  const launcher = startLauncher();
  const address = await standIn.openedAddress();
  assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}$/);
  assert.match(launcherLog(), /window: no WebView2 \(.*\); continuing in the browser at http:\/\/127\.0\.0\.1:\d+\/\n/);
  assert.ok(!launcherLog().includes(address.split('token=')[1]), 'the token stays out of the log');

  // The window: one top-level window with the title, a client area of 840 by
  // 500 that neither grows nor shrinks (Wine gives the system's size limits
  // to X as the window's size hints), on the launcher's background.
  const ids = (await x11('xdotool', ['search', '--name', `^${TITLE}$`])).trim().split('\n');
  assert.equal(ids.length, 1, `windows titled "${TITLE}": ${ids}`);
  const info = await x11('xwininfo', ['-id', ids[0]]);
  assert.match(info, /Width: 840\n/);
  assert.match(info, /Height: 500\n/);
  const hints = await x11('xprop', ['-id', ids[0], 'WM_NORMAL_HINTS']);
  assert.match(hints, /minimum size: 840 by 500/);
  assert.match(hints, /maximum size: 840 by 500/);
  mkdirSync(artifactDir, { recursive: true });
  const shot = join(artifactDir, 'windows-fallback-window.png');
  // Colours of the screenshot by frequency, taken again until the line of
  // text is painted over the background.
  const colours = async () => {
    await x11('import', ['-window', ids[0], shot]);
    const histogram = await x11('convert', [shot, '-format', '%c', 'histogram:info:-']);
    return histogram
      .trim()
      .split('\n')
      .map((row) => ({ count: Number(row.trim().split(':')[0]), colour: /#[0-9A-F]{6}/i.exec(row)?.[0] }))
      .sort((a, b) => b.count - a.count);
  };
  const painted = await waitUntil(async () => {
    const found = await colours();
    return found.length > 1 && found;
  }, 'the window to paint its text');
  const top = painted[0];
  assert.equal(top.colour.toUpperCase(), '#131313');
  assert.ok(top.count > 0.9 * 840 * 500, `the background covers ${top.count} pixels`);

  // The road, in the browser, as a user would.
  const page = await openPage(browser, address);
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  await saveScreenshot(page, 'windows-fallback-sign-in');
  await page.getByLabel('secondary checkbox').check();
  await page.getByLabel('Zorvik Server Address').fill(services.tracking);
  await page.getByLabel('User name').fill(USER);
  await page.getByLabel('Password').fill(KEY);
  await page.locator('form button[type="submit"]').click();
  await waitUntil(() => launcherLog().includes('Launching connect..'), 'the launch', {
    timeoutMs: 120000,
    explain: launcherLog,
  });
  const ended = await exitOf(launcher, 'first start');
  assert.deepEqual(ended, { code: 0, signal: null }, launcher.output() + launcherLog());
  await page.close();

  const appDir = join(localAppData(), 'zab', 'zorvik_duradod_package');
  assert.equal(readIfThere(join(appDir, '.version')), '1.1.0');
  assert.ok(existsSync(join(appDir, 'zorvik_duradod.exe')));
  assert.ok(applicationProcesses().length > 0, 'the sample application runs after the launcher ended');
  const config = JSON.parse(readIfThere(join(localAppData(), 'zab', 'zorvik-connect', 'config.json')));
  assert.deepEqual(config.accounts, [{ api_key: KEY, api_user: USER, server_url: services.tracking }]);
  assert.ok(!launcherLog().includes(KEY), 'the key stays out of the log');

  // Second start, the application ended: the saved account signs in without
  // the page, nothing is downloaded, and the application starts again.
  for (const pid of applicationProcesses()) process.kill(pid, 'SIGKILL');
  await waitUntil(() => applicationProcesses().length === 0, 'the sample application to end');
  const firstRun = launcherLog().length;
  rmSync(join(scratch, 'opened-address'), { force: true });
  const second = startLauncher();
  assert.deepEqual(await exitOf(second, 'second start'), { code: 0, signal: null }, second.output() + launcherLog());
  const secondRun = launcherLog().slice(firstRun);
  assert.match(secondRun, /update: dist up to date/);
  assert.match(secondRun, /Launching connect\.\./);
  assert.doesNotMatch(secondRun, /dist_zorvik_duradod/);
  assert.ok(applicationProcesses().length > 0, 'the sample application runs again');
});
