// Shared pieces of the browser tests: the development executable with a home
// folder of its own, and headless Chromium.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const devExecutable = process.env.ZORVIK_DEV_EXE;
export const artifactDir = process.env.ZORVIK_ARTIFACTS || join(process.cwd(), 'artifacts');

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
  child.stderr.on('data', (chunk) => output.push(chunk.toString()));
  const lines = createInterface({ input: child.stdout });
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no address within 20 s: ' + output.join(''))), 20000);
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
    child.once('exit', (code) => reject(new Error('exited with ' + code + ': ' + output.join(''))));
  });
  lines.on('line', (line) => output.push(line + '\n'));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    address,
    home,
    child,
    exited,
    log: () => output.join(''),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      rmSync(home, { recursive: true, force: true });
    },
  };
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

export async function openPage(browser, address) {
  const page = await browser.newPage({ viewport: { width: 840, height: 500 } });
  await page.goto(address);
  await page.waitForFunction(() => typeof window.Init === 'function');
  return page;
}
