// Starts the real application on its own Xvfb display and connects to its
// views over the DevTools port that testing builds keep.
import { spawn, execFileSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import puppeteer from 'puppeteer-core';

// Absolute: the application runs in its own home folder.
export const appPath = process.env.KORVALINDE_APP && resolve(process.env.KORVALINDE_APP);
// Set for an application built with AddressSanitizer and
// UndefinedBehaviorSanitizer: a report on its standard error fails the test.
const sanitized = process.env.KORVALINDE_APP_SANITIZED === '1';
// How long a start or an end may take: a sanitizer build is several times slower.
export const appWaitMs = sanitized ? 60000 : 15000;
const SANITIZER_REPORT = /ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: UndefinedBehaviorSanitizer/;
// Without a session bus, Qt's D-Bus library starts one (dbus-launch) that
// outlives the test's X display: hundreds pile up over a test run. With a
// sanitizer that fork from a threaded process can even spin forever on a
// lock of the sanitizer's allocator, and the start-up waits for it. The
// application needs no bus here (the file manager is reached through a
// stand-in), so every run gets a bus address that fails at once.
const noSessionBus = { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/korvalinde-e2e-bus' };
// The sanitizer's allocator serves the whole process, and Qt WebEngine (not
// built with it) frees some of its objects through a base class of another
// size: that check alone would stop every run inside the engine's own code.
const sanitizerEnv = sanitized
  ? { ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'new_delete_type_mismatch=0'].filter(Boolean).join(':') }
  : {};

export async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(check, { timeout = 15000, interval = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

// Clean-up for a test file's `after` hook. Each thing is closed (an object
// with `close()`) or run (a function) in turn, even when one before it threw:
// an application's close throws on a sanitizer report, and the servers and
// folders after it must go all the same. The first error is thrown at the end.
export async function releaseAll(...things) {
  let failure;
  for (const thing of things) {
    try {
      if (typeof thing === 'function') await thing();
      else await thing?.close();
    } catch (error) {
      failure ??= error;
    }
  }
  if (failure) throw failure;
}

// A private X display; `display` is its name (":N"); `screen` its size and depth.
export async function startXvfb(screen = '1600x1000x24') {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  let text = '';
  for await (const chunk of xvfb.stdio[3]) {
    text += chunk;
    if (text.includes('\n')) break;
  }
  return { process: xvfb, display: `:${text.trim()}` };
}

// Launches the app (`program`, the build's by default); `dataHome` holds its
// folders (a fresh one by default). With `connect` false it does not wait for
// the DevTools port (an app that stops at start-up never opens one). `screen`
// sets the virtual screen's size ("WxHxDEPTH").
export async function launchApp({ siteUrl, dataHome, env = {}, program = appPath, connect = true, screen } = {}) {
  const home = dataHome ?? mkdtempSync(join(tmpdir(), 'korvalinde-e2e-'));
  const xvfb = await startXvfb(screen);
  const debugPort = await freePort();
  const marker = `--korvalinde-test-instance=${debugPort}-${process.pid}`;
  const output = [];
  const child = spawn(program, ['--site-url', siteUrl, marker], {
    detached: true,
    // Without a Downloads folder, downloads go to the working folder: the
    // test's own home, never the project.
    cwd: home,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      DISPLAY: xvfb.display,
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_RUNTIME_DIR: home,
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
      QT_XCB_GL_INTEGRATION: 'none',
      QT_QUICK_BACKEND: 'software',
      KORVALINDE_TRACE_BOUNDS: '1',
      ...noSessionBus,
      ...sanitizerEnv,
      ...env,
    },
  });
  child.stdout.setEncoding('utf8').on('data', (chunk) => output.push(...chunk.split('\n').filter(Boolean)));
  // Its standard error: lines for the tests, and the whole text for the
  // sanitizer check at close.
  const errors = [];
  const errorOutput = [];
  child.stderr.setEncoding('utf8').on('data', (chunk) => {
    errorOutput.push(chunk);
    errors.push(...chunk.split('\n').filter(Boolean));
  });
  const errorsEnded = once(child.stderr, 'end');
  const exited = once(child, 'exit');

  const app = {
    child,
    exited,
    home,
    display: xvfb.display,
    dataDir: join(home, 'data', 'com.korvalinde.toolkit'),
    output,
    errors,
    marker,
    // The overlay regions the window applied, as it traced them.
    regionReports: () => output.filter((line) => line.startsWith('overlay-region ')),
    debugUrl: `http://127.0.0.1:${debugPort}`,
    browser: null,
    async connect() {
      await waitFor(async () => (await fetch(`${this.debugUrl}/json/version`, { signal: AbortSignal.timeout(2000) })).ok, {
        what: 'DevTools port',
        timeout: appWaitMs,
      });
      this.browser = await puppeteer.connect({ browserURL: this.debugUrl, defaultViewport: null });
      return this.browser;
    },
    // The page of one view: 'content', 'top', 'bottom' or 'overlay'.
    async view(part) {
      return waitFor(
        async () => {
          for (const target of this.browser.targets()) {
            if (target.type() !== 'page') continue;
            const page = await target.page();
            const name = await page.evaluate(() => window.__PART__ ?? 'content');
            if (name === part) return page;
          }
          return null;
        },
        { what: `view ${part}` },
      );
    },
    async close() {
      if (this.browser) await this.browser.disconnect().catch(() => {});
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
      // A restarted instance is no child of ours: find it by its marker.
      try {
        execFileSync('pkill', ['-KILL', '-f', '--', marker], { stdio: 'ignore' });
      } catch {}
      xvfb.process.kill('SIGKILL');
      if (!dataHome) rmSync(home, { recursive: true, force: true });
      if (sanitized) {
        await Promise.race([errorsEnded, sleep(2000)]);
        const text = errorOutput.join('');
        const at = text.search(SANITIZER_REPORT);
        if (at >= 0) throw new Error(`sanitizer report from the application:\n${text.slice(Math.max(0, at - 200), at + 6000)}`);
      }
    },
  };
  if (connect) {
    try {
      await app.connect();
    } catch (error) {
      // An application that never came up is not left running (nor its report unread).
      await app.close();
      throw error;
    }
  }
  return app;
}

// Calls the page interface in a view and reports { ok, value } or { ok: false, error }.
// Makes each view keep the content-message payloads it hears in
// window.__received, for tests that check who got what.
export async function recordContentMessages(views) {
  for (const view of views) {
    await view.evaluate(() => {
      window.__received = [];
      return window.__KORVALINDE__.listen('content-message', (payload) => window.__received.push(payload));
    });
  }
}

export function invokeIn(page, command, args) {
  return page.evaluate(
    (command, args) =>
      window.__KORVALINDE__.invoke(command, args).then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, error: String(error) }),
      ),
    command,
    args,
  );
}
