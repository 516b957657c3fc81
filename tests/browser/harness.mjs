// Shared pieces of the browser tests: the development executable with a home
// folder of its own, the local tracking server and distribution service, and
// headless Chromium.
import { spawn } from 'node:child_process';
import {
  chmodSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as delay } from 'node:timers/promises';
import { chromium } from 'playwright-core';

export const devExecutable = process.env.ZORVIK_DEV_EXE;
export const localServicesExecutable = process.env.ZORVIK_LOCAL_SERVICES_EXE;
export const localServicesConfig = process.env.ZORVIK_LOCAL_SERVICES_CONFIG;
export const artifactDir = process.env.ZORVIK_ARTIFACTS || join(process.cwd(), 'artifacts');

// A process that ignores SIGTERM must not keep a test's clean-up waiting.
const KILL_AFTER_MS = 10000;

async function endProcess(child, exited) {
  if (child.exitCode !== null || child.signalCode !== null) return exited;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), KILL_AFTER_MS);
  try {
    return await exited;
  } finally {
    clearTimeout(timer);
  }
}

// Ids of the running processes whose executable lies under `folder`: the
// managed application that the launcher started from a test's home runs in
// a session of its own and outlives the launcher.
export function processesUnder(folder) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(join('/proc', entry, 'exe')).startsWith(folder + '/')) found.push(Number(entry));
    } catch {
      // Gone meanwhile, or not ours to look at.
    }
  }
  return found;
}

function endProcessesUnder(folder) {
  for (const pid of processesUnder(folder)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // Already ended.
    }
  }
}

// Resolves with the first line of `child`'s standard output; later lines and
// standard error go to `output`.
function firstLine(child, output, what) {
  child.stderr.on('data', (chunk) => output.push(chunk.toString()));
  const lines = createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what}: no address within 20 s: ${output.join('')}`)), 20000);
    lines.once('line', (line) => {
      clearTimeout(timer);
      lines.on('line', (later) => output.push(later + '\n'));
      resolve(line.trim());
    });
    child.once('exit', (code) => reject(new Error(`${what} exited with ${code}: ${output.join('')}`)));
    child.once('error', (error) => reject(new Error(`${what}: ${error.message}`)));
  });
}

// Starts the development executable in a fresh home; resolves once it has
// printed its address.
export async function startDev(args = [], extraEnv = {}) {
  if (!devExecutable) throw new Error('ZORVIK_DEV_EXE is not set');
  const home = mkdtempSync(join(tmpdir(), 'zorvik-browser-'));
  const env = {
    ...process.env,
    HOME: join(home, 'home'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    TMPDIR: join(home, 'tmp'),
    ...extraEnv,
  };
  mkdirSync(env.TMPDIR, { recursive: true });
  const child = spawn(devExecutable, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const output = [];
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const cleanUp = async () => {
    await endProcess(child, exited);
    endProcessesUnder(home);
    rmSync(home, { recursive: true, force: true });
  };
  let address;
  try {
    address = await firstLine(child, output, 'zorvik-launcher-dev');
  } catch (error) {
    await cleanUp();
    throw error;
  }
  return {
    address,
    home,
    env,
    child,
    exited,
    log: () => output.join(''),
    // Ends the executable and whatever it started from its home.
    stop: cleanUp,
  };
}

// Starts the local tracking server and distribution service on a port the
// system picks, with the sample archives' settings and then `args`; resolves
// with their addresses ({tracking, dist_api, launcher}) once they listen.
export async function startLocalServices(args = []) {
  if (!localServicesExecutable) throw new Error('ZORVIK_LOCAL_SERVICES_EXE is not set');
  const config = localServicesConfig ? ['--config', localServicesConfig] : [];
  const child = spawn(localServicesExecutable, [...config, '--port', '0', ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const output = [];
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const stop = () => endProcess(child, exited);
  let line;
  try {
    line = await firstLine(child, output, 'zorvik-local-services');
  } catch (error) {
    await stop();
    throw error;
  }
  return { ...JSON.parse(line), child, log: () => output.join(''), stop };
}

// A stand-in for xdg-open, the command the back end opens the user's browser
// with: it writes the address it was given to a file, which
// openedAddress() waits for. Put `binDir` first on the back end's PATH.
export function browserStandIn(folder) {
  const binDir = join(folder, 'bin');
  const opened = join(folder, 'opened-address');
  mkdirSync(binDir, { recursive: true });
  const quoted = (path) => `'${path.replaceAll("'", "'\\''")}'`;
  // Renamed into place, so that a reader never sees half an address.
  writeFileSync(
    join(binDir, 'xdg-open'),
    `#!/bin/sh\nprintf '%s' "$1" > ${quoted(opened + '.part')} && mv ${quoted(opened + '.part')} ${quoted(opened)}\n`
  );
  chmodSync(join(binDir, 'xdg-open'), 0o755);
  return {
    binDir,
    openedAddress: () => waitUntil(() => readIfThere(opened), 'the back end to open the browser'),
  };
}

function readIfThere(path) {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return undefined;
  }
}

// Polls `condition` until it gives something other than undefined or false;
// throws naming `what`, and adding what `explain()` gives, when `timeoutMs`
// pass first.
export async function waitUntil(condition, what, { timeoutMs = 30000, explain } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value !== undefined && value !== false) return value;
    if (Date.now() > end) {
      const details = explain ? `: ${await explain()}` : '';
      throw new Error(`timed out waiting for ${what}${details}`);
    }
    await delay(50);
  }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// Opens the page in a fresh 840 by 500 page. `initScript` (a function) runs in
// the page before any of the page's own scripts.
export async function openPage(browser, address, { initScript } = {}) {
  const page = await browser.newPage({ viewport: { width: 840, height: 500 } });
  if (initScript) await page.addInitScript(initScript);
  await page.goto(address);
  await page.waitForFunction(() => typeof window.Init === 'function');
  return page;
}

// Saves a screenshot of the page as ARTIFACTS/<name>.png once its finite
// animations and transitions have ended (endless ones, such as a busy
// indicator's, go on); returns its path.
export async function saveScreenshot(page, name) {
  await page.waitForFunction(() =>
    document
      .getAnimations()
      .every((animation) => animation.playState !== 'running' || animation.effect?.getTiming().iterations === Infinity)
  );
  mkdirSync(artifactDir, { recursive: true });
  const path = join(artifactDir, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

// An init script (for openPage) that lets a test hold the messages that the
// back end sends to the page, so that a screen which the back end would
// leave within milliseconds stays long enough to be checked. It wraps
// EventSource, the loopback transport's way in; messages go on to the
// bridge one at a time and in order, each recorded in
// window.__gate.delivered. After each one, window.__gate.holdAfter(message)
// (when set) may return true, and the messages after it wait until
// window.__gate.release(), which holdAfter may also call itself.
// window.__gate.inject(message) hands the bridge a message as if the back end
// had sent it, after those already waiting (a store value that the back end
// would reach only through a long workflow).
export function messageGate() {
  const NativeEventSource = window.EventSource;
  const waiting = [];
  let draining = false;
  let releases = 0;
  let latestSource = null;
  const gate = {
    held: false,
    holdAfter: null,
    delivered: [],
    release() {
      releases += 1;
      gate.held = false;
      drain();
    },
    inject(message) {
      if (!latestSource) throw new Error('the bridge has no event source yet');
      latestSource.queue(new MessageEvent('message', { data: JSON.stringify(message) }));
      drain();
    },
  };
  function drain() {
    if (draining) return;
    draining = true;
    try {
      while (!gate.held && waiting.length > 0) {
        const { handler, source, event } = waiting.shift();
        let message;
        try {
          message = JSON.parse(event.data);
        } catch {
          message = { unreadable: event.data };
        }
        gate.delivered.push(message);
        handler.call(source, event);
        const releasesBefore = releases;
        if (gate.holdAfter && gate.holdAfter(message) && releases === releasesBefore) gate.held = true;
      }
    } finally {
      draining = false;
    }
  }
  class GatedEventSource extends NativeEventSource {
    #handler = null;
    constructor(...args) {
      super(...args);
      latestSource = this;
      super.addEventListener('message', (event) => {
        this.queue(event);
        drain();
      });
    }
    queue(event) {
      if (this.#handler) waiting.push({ handler: this.#handler, source: this, event });
    }
    get onmessage() {
      return this.#handler;
    }
    set onmessage(handler) {
      this.#handler = handler;
    }
  }
  window.EventSource = GatedEventSource;
  window.__gate = gate;
}
