// The bridge contract, in a real browser against the real back end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startDev, launchBrowser, openPage } from './harness.mjs';

let dev;
let browser;
let page;

before(async () => {
  dev = await startDev(['--test-bindings']);
  browser = await launchBrowser();
  page = await openPage(browser, dev.address);
});

after(async () => {
  await browser?.close();
  await dev?.stop();
});

// Calls a bound operation from the page; gives {ok, value} or {ok:false, error}.
function callFromPage(operation, args) {
  return page.evaluate(
    ([operation, args]) =>
      new Promise((resolve) =>
        window.Init(() =>
          window.backend.Launcher[operation](...args).then(
            (value) => resolve({ ok: true, value }),
            (error) => resolve({ ok: false, error, type: typeof error })
          )
        )
      ),
    [operation, args]
  );
}

test('a bound call resolves with its JSON result', async () => {
  const answer = await callFromPage('GetState', []);
  assert.deepEqual(answer, {
    ok: true,
    value: {
      launcherUpdateProgress: 0,
      launcherUpdateMessage: '',
      launcherState: 'STATE_LOGIN',
      launcherError: '',
      launcherSignIn: {},
      launcherUpdateDownload: {},
    },
  });
  assert.deepEqual(await callFromPage('StartDuradod', []), { ok: true, value: null });
  // With no browser sign-in waiting, a cancel changes nothing.
  assert.deepEqual(await callFromPage('CancelLogin', []), { ok: true, value: null });
});

test('wrong argument count or type rejects with the shell message and runs nothing', async () => {
  assert.deepEqual(await callFromPage('Login', []), {
    ok: false,
    error: 'Launcher.Login: expected 1 argument(s), got 0',
    type: 'string',
  });
  assert.deepEqual(await callFromPage('LoginWithCredentials', ['https://a.example', 'ann', 5]), {
    ok: false,
    error: 'Launcher.LoginWithCredentials: argument 3: expected a string, got number',
    type: 'string',
  });
  const unknown = await callFromPage('NoSuchOperation', []);
  assert.equal(unknown.ok, false);
  assert.equal(unknown.error, 'unknown binding: Launcher.NoSuchOperation');
});

test('a failing operation rejects with its error text, and store values arrive in the order set', async () => {
  const seen = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const values = [];
        for (const name of ['launcherState', 'launcherError']) {
          window.Store.New(name).subscribe((value) => values.push([name, value]));
        }
        window.backend.Launcher.Run().then(
          () => resolve({ values, result: 'resolved' }),
          // Store values sent before the reply have all arrived by now.
          (error) => resolve({ values, result: error })
        );
      })
  );
  assert.equal(seen.result, 'invalid credentials: no credentials');
  assert.deepEqual(seen.values, [
    ['launcherState', 'STATE_LOGIN_FAILED'],
    ['launcherError', 'Credentials is invalid! no credentials'],
  ]);
});

test('events reach the page in the order emitted', async () => {
  const received = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const data = [];
        window.Events.On('tick', (n) => {
          data.push(n);
          if (n === 50) resolve(data);
        });
        window.backend.Test.Emit('tick', 50);
      })
  );
  assert.deepEqual(received, Array.from({ length: 50 }, (_, i) => i + 1));
});

test('each load of the page numbers its calls from a point of its own', async () => {
  const firstIds = [];
  for (let load = 0; load < 2; load++) {
    const sent = page.waitForRequest(
      (request) => request.method() === 'POST' && new URL(request.url()).pathname === '/call'
    );
    await page.reload();
    assert.equal((await callFromPage('GetState', [])).ok, true);
    firstIds.push(JSON.parse((await sent).postData()).id);
  }
  assert.notEqual(firstIds[0], firstIds[1]);
});
