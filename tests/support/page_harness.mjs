// Loads the local page from public/ in headless Chromium as one of its parts,
// with a fake page interface that records every call and delivers events.
import { after, before } from 'node:test';
import { launchChromium } from './chromium.mjs';
import { serveFolder } from './static_server.mjs';

const publicFolder = new URL('../../public', import.meta.url).pathname;

// Page assets from npm packages: the application's build embeds them under
// these paths; here they are served from node_modules.
export const vendorMounts = {
  '/vendor/zxing/': new URL('../../node_modules/zxing-wasm/dist', import.meta.url).pathname,
  // Only for the tests: the accessibility checker, loaded from the page's own
  // origin so that its script policy lets it run.
  '/test-vendor/axe/': new URL('../../node_modules/axe-core', import.meta.url).pathname,
};

// Stands in for window.__KORVALINDE__ of a UI view. Calls are kept in the
// page (window.__calls) so that they can be read synchronously; a reload
// starts a fresh record. A command resolves with null unless the test set
// window.__answer(command, args) and it returns something else than
// undefined (a value, or a promise that may reject).
const fakeInterface = `
  window.__calls = [];
  window.__listeners = {};
  const record = (name, args) => { window.__calls.push({ name, args: JSON.parse(JSON.stringify(args ?? {})) }); };
  const answer = (command, args) => {
    const given = window.__answer ? window.__answer(command, args) : undefined;
    return given === undefined ? Promise.resolve(null) : Promise.resolve(given);
  };
  window.__KORVALINDE__ = {
    invoke: (command, args) => { record(command, args); return answer(command, args); },
    message: (text) => { record('message', { text }); return Promise.resolve(null); },
    openUrl: (url) => { record('openUrl', { url }); return Promise.resolve(null); },
    listen: (event, handler) => {
      (window.__listeners[event] = window.__listeners[event] || []).push(handler);
      return Promise.resolve(() => {});
    },
    window: {
      minimize: () => record('window.minimize'),
      toggleMaximize: () => record('window.toggleMaximize'),
      close: () => record('window.close'),
      startDragging: () => record('window.startDragging'),
    },
  };
  window.__deliver = (event, payload) => (window.__listeners[event] || []).forEach((handler) => handler(payload));`;

export class PageHarness {
  // `mounts` replaces the vendor mounts (a test can leave a package out).
  static async start({ mounts = vendorMounts } = {}) {
    const harness = new PageHarness();
    await harness.#launch(mounts);
    return harness;
  }

  // One harness for the whole test file: it starts before the file's first
  // test and closes after its last. Call it at the top level of a test file.
  static forFile({ mounts = vendorMounts } = {}) {
    const harness = new PageHarness();
    before(() => harness.#launch(mounts));
    after(() => harness.close());
    return harness;
  }

  async #launch(mounts) {
    this.server = await serveFolder(publicFolder, { mounts });
    this.browser = await launchChromium();
  }

  async close() {
    await this.browser?.close();
    await this.server?.close();
  }

  // Opens the page as `part` ('top', 'bottom', 'overlay' or null). `via`
  // says where the part comes from: 'global' (window.__PART__, as in the
  // application), 'query' (?part=) or both ({ query, global }).
  // `initScripts` run before the page's own scripts, after the fake interface.
  async open(part, { via = 'global', shell = true, clock = false, colorScheme = 'dark', size, initScripts = [] } = {}) {
    const context = await this.browser.newContext({
      colorScheme,
      viewport: size ?? { width: 1500, height: part === 'top' ? 35 : part === 'bottom' ? 22 : 920 },
      permissions: ['clipboard-read', 'clipboard-write'],
    });
    const page = await context.newPage();
    // A paused clock: time moves only when the test runs it forward.
    if (clock) {
      await page.clock.install({ time: 0 });
      await page.clock.pauseAt(1000);
    }
    const global = typeof via === 'object' ? via.global : via === 'global' ? part : undefined;
    const query = typeof via === 'object' ? via.query : via === 'query' ? part : undefined;
    if (global) await page.addInitScript(`window.__PART__ = ${JSON.stringify(global)};`);
    if (shell) await page.addInitScript(fakeInterface);
    for (const script of initScripts) await page.addInitScript(script);
    await page.goto(`${this.server.origin}/index.html${query ? `?part=${query}` : ''}`);
    return new OpenPart(page);
  }
}

export class OpenPart {
  constructor(page) {
    this.page = page;
  }

  close() {
    return this.page.context().close();
  }

  calls(name) {
    return this.page.evaluate(
      (name) => window.__calls.filter((call) => !name || call.name === name).map((call) => (name ? call.args : call)),
      name ?? null,
    );
  }

  clearCalls() {
    return this.page.evaluate(() => (window.__calls.length = 0));
  }

  // Payloads sent through bridge_message to `target`. Every press in a bar
  // also sends hide-context-menu; those are left out unless asked for.
  async sent(target, { includeHides = false } = {}) {
    return (await this.calls('bridge_message'))
      .filter((args) => args.target === target)
      .map((args) => args.payload)
      .filter((payload) => includeHides || payload?.type !== 'hide-context-menu');
  }

  // Delivers a content-message payload as the backend would.
  message(payload) {
    return this.page.evaluate((payload) => window.__deliver('content-message', payload), payload);
  }

  // The value of a global of the page scripts (top-level let/const included).
  global(name) {
    return this.page.evaluate(name);
  }

  display(selector) {
    return this.page.$eval(selector, (element) => getComputedStyle(element).display);
  }

  inlineStyle(selector, property) {
    return this.page.$eval(selector, (element, property) => element.style[property], property);
  }
}

// Serious and critical findings of axe-core on the page as it is now, one line
// each ("rule: target"). Colour contrast is left out: the theme's colours are
// the product's, and are reported apart (`contrastFindings`).
export async function accessibilityViolations(view, { include } = {}) {
  await loadAxe(view);
  return view.page.evaluate(async (include) => {
    const result = await window.axe.run(include ? { include: [include] } : document, {
      resultTypes: ['violations'],
      rules: { 'color-contrast': { enabled: false } },
    });
    return result.violations
      .filter((violation) => violation.impact === 'serious' || violation.impact === 'critical')
      .flatMap((violation) => violation.nodes.map((node) => `${violation.id}: ${node.target.join(' ')}`));
  }, include ?? null);
}

export async function contrastFindings(view) {
  await loadAxe(view);
  return view.page.evaluate(async () => {
    const result = await window.axe.run(document, { runOnly: ['color-contrast'], resultTypes: ['violations'] });
    return result.violations.flatMap((violation) =>
      violation.nodes.map((node) => `${node.target.join(' ')}: ${node.any.map((check) => check.message).join('; ')}`),
    );
  });
}

async function loadAxe(view) {
  if (await view.page.evaluate(() => Boolean(window.axe))) return;
  await view.page.addScriptTag({ url: '/test-vendor/axe/axe.min.js' });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
