// The QR-code tool in the overlay: images given through its file input or
// dropped on its zone are decoded by zxing-wasm in a worker; the text is
// shown as plain text and addresses starting with "http" are sent to the
// content view.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { test } from 'node:test';
import { PageHarness } from '../support/page_harness.mjs';

const fixtures = new URL('../fixtures/qr/', import.meta.url).pathname;

const NOT_IMAGE = '请选择有效的图片文件';
const NOT_FOUND = '未能识别到二维码，请尝试更清晰的图片。';
const LOAD_FAILED = '无法加载图片';

const harness = PageHarness.forFile();

// The tool lives in the plugin area: shown here, so that the pointer reaches
// it. Without the plugin manager the tool still needs its slot: made after
// the page's own start-up, only when nothing else made it.
const slotScript = `
  document.addEventListener('DOMContentLoaded', () => setTimeout(() => {
    document.getElementById('plugin-area')?.classList.add('visible');
    if (document.getElementById('plugin-content-slot')) return;
    const slot = document.createElement('div');
    slot.id = 'plugin-content-slot';
    document.body.append(slot);
  }));`;

async function openTool(h = harness, options = {}) {
  const view = await h.open('overlay', { initScripts: [slotScript], ...options });
  await view.page.waitForSelector('#qr-file-input', { state: 'attached' });
  return view;
}

async function fixture(name, mimeType) {
  const types = { png: 'image/png', svg: 'image/svg+xml', txt: 'text/plain' };
  const type = mimeType ?? types[name.split('.').pop()];
  return { name, mimeType: type, buffer: await readFile(fixtures + name) };
}

const choose = (view, file) => view.page.setInputFiles('#qr-file-input', file);

// Drops the files on the zone as one drag of several files.
function drop(view, files) {
  const encoded = files.map(({ name, mimeType, buffer }) => ({ name, mimeType, bytes: buffer.toString('base64') }));
  return view.page.evaluate((files) => {
    const transfer = new DataTransfer();
    for (const { name, mimeType, bytes } of files) {
      const data = Uint8Array.from(atob(bytes), (char) => char.charCodeAt(0));
      transfer.items.add(new File([data], name, { type: mimeType }));
    }
    const zone = document.getElementById('qr-drop-zone');
    zone.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, encoded);
}

// The box shown once the image is handled: { result } or { error }, and
// whether the result box holds anything but text.
async function outcome(view) {
  await view.page.waitForFunction(() =>
    ['qr-result', 'qr-error'].some((id) => getComputedStyle(document.getElementById(id)).display !== 'none'),
  );
  return view.page.evaluate(() => {
    const box = (id) => document.getElementById(id);
    const visible = (id) => getComputedStyle(box(id)).display !== 'none';
    return {
      result: visible('qr-result') ? box('qr-result').textContent : undefined,
      error: visible('qr-error') ? box('qr-error').textContent : undefined,
      markup: box('qr-result').children.length > 0,
    };
  });
}

const navigations = async (view) => (await view.sent('content')).filter((payload) => payload?.type === 'navigate');

// Each image is chosen through the input; dropping, which only differs in
// how the file arrives, is tried on an address and on a refused file.
const cases = [
  { name: 'a web address is shown and sent to the content view', file: 'url.png', result: 'https://example.com/tools/?item=42', navigate: true, dropToo: true },
  { name: 'an SVG image, which the worker cannot draw, is drawn by the page', file: 'url.svg', result: 'https://example.com/tools/?item=42', navigate: true },
  { name: 'plain text is only shown', file: 'text.png', result: 'Left 4 Dead 2 求生之路' },
  { name: 'the bare prefix "http" counts as an address', file: 'httpfoo.png', result: 'httpfoo', navigate: true },
  { name: 'decoded markup is shown literally', file: 'markup.png', result: '<b>bold</b> & <img src=x>' },
  { name: 'an inverted code is not looked for', file: 'inverted.png', error: NOT_FOUND },
  { name: 'an image without a code', file: 'no-code.png', error: NOT_FOUND },
  { name: 'a text file is refused', file: 'note.txt', error: NOT_IMAGE, dropToo: true },
  { name: 'a file that claims to be an image but is not', file: 'note.txt', mimeType: 'image/png', error: LOAD_FAILED },
];

for (const { name, file, mimeType, result, error, navigate, dropToo } of cases) {
  for (const via of dropToo ? ['chosen', 'dropped'] : ['chosen']) {
    test(`${name} (${via})`, async () => {
      const view = await openTool();
      try {
        const given = await fixture(file, mimeType);
        await (via === 'chosen' ? choose(view, given) : drop(view, [given]));
        assert.deepEqual(await outcome(view), { result, error, markup: false });
        assert.deepEqual(await navigations(view), navigate ? [{ type: 'navigate', url: result }] : []);
      } finally {
        await view.close();
      }
    });
  }
}

test('choosing the same image twice decodes it twice', async () => {
  const view = await openTool();
  try {
    const image = await fixture('url.png');
    await choose(view, image);
    await outcome(view);
    await choose(view, image);
    await view.page.waitForFunction(() => window.__calls.filter((call) => call.name === 'bridge_message').length === 2);
    assert.equal((await navigations(view)).length, 2);
  } finally {
    await view.close();
  }
});

test('of several dropped images only the first is decoded', async () => {
  const view = await openTool();
  try {
    await drop(view, [await fixture('httpfoo.png'), await fixture('url.png')]);
    assert.equal((await outcome(view)).result, 'httpfoo');
    await view.page.waitForTimeout(500);
    assert.deepEqual(await navigations(view), [{ type: 'navigate', url: 'httpfoo' }]);
  } finally {
    await view.close();
  }
});

test('without the page interface an address opens in a new window', async () => {
  const view = await openTool(harness, {
    shell: false,
    initScripts: [slotScript, 'window.__opened = []; window.open = (url) => { window.__opened.push(url); return null; };'],
  });
  try {
    await choose(view, await fixture('url.png'));
    assert.equal((await outcome(view)).result, 'https://example.com/tools/?item=42');
    assert.deepEqual(await view.global('window.__opened'), ['https://example.com/tools/?item=42']);
  } finally {
    await view.close();
  }
});

test('a decoder that cannot be loaded is reported, nothing is sent', async () => {
  const bare = await PageHarness.start({ mounts: {} });
  try {
    const view = await openTool(bare);
    await choose(view, await fixture('url.png'));
    assert.deepEqual(await outcome(view), { result: undefined, error: '二维码识别库未加载，无法识别', markup: false });
    assert.deepEqual(await navigations(view), []);
  } finally {
    await bare.close();
  }
});

test('the zone opens the chooser on a click and marks a drag over it', async () => {
  const view = await openTool();
  try {
    await view.message({ type: 'loading-stop' });
    const [chooser] = await Promise.all([view.page.waitForEvent('filechooser'), view.page.click('#qr-drop-zone')]);
    assert.equal(chooser.isMultiple(), false);
    const dragging = await view.page.evaluate(() => {
      const zone = document.getElementById('qr-drop-zone');
      const over = new DragEvent('dragover', { bubbles: true, cancelable: true });
      zone.dispatchEvent(over);
      const marked = zone.classList.contains('drag-over') && over.defaultPrevented;
      zone.dispatchEvent(new DragEvent('dragleave', { bubbles: true }));
      return { marked, left: !zone.classList.contains('drag-over') };
    });
    assert.deepEqual(dragging, { marked: true, left: true });
  } finally {
    await view.close();
  }
});
