// QR decoder benchmark: zxing-wasm (the QR-code tool's decoder), jsqr and
// @zxing/library on the images of images.mjs, decoding RGBA pixels as the
// tool does, each without any attempt on the inverted image. Prints per
// candidate, in Node: the share of codes decoded, wrong texts, anything
// found in inverted or code-free images, median and longest time per image
// and the longest on the 4000 px photos. Then zxing-wasm in headless
// Chromium through the tool's own worker (pixels in, answer out), and the
// whole tool on the 4000 px photos (file chosen until the result is shown)
// with the longest task on the page thread meanwhile, next to the longest
// task when the page itself reads, loads and draws the photo (what the tool
// did before its worker took the file).
// The time of an image is the shortest of REPEATS runs (runs over 2 s are not
// repeated), so that other work on a shared machine weighs less.
//
//   node bench/qr/run.mjs [image folder]   (default build/qr-bench; made on first use)
import { readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { basename, join } from 'node:path';
import { performance } from 'node:perf_hooks';
import jsQR from 'jsqr';
import zxingLibrary from '@zxing/library';
import * as zxingWasm from 'zxing-wasm/reader';
import { PageHarness, vendorMounts } from '../../tests/support/page_harness.mjs';
import { makeImages } from './images.mjs';

const root = new URL('../../', import.meta.url).pathname;
const folder = process.argv[2] ?? join(root, 'build/qr-bench');

// The same options as the tool's worker.
const READER_OPTIONS = { formats: ['QRCode'], tryInvert: false, maxNumberOfSymbols: 1 };
const REPEATS = 3;
const NO_REPEAT_MS = 2000;

function luminance(rgba) {
  const out = new Uint8ClampedArray(rgba.length / 4);
  for (let i = 0; i < out.length; i++) out[i] = (306 * rgba[4 * i] + 601 * rgba[4 * i + 1] + 117 * rgba[4 * i + 2] + 512) >> 10;
  return out;
}

const { BinaryBitmap, DecodeHintType, HybridBinarizer, QRCodeReader, RGBLuminanceSource } = zxingLibrary;
const zxingHints = new Map([[DecodeHintType.TRY_HARDER, true]]);

// Each decoder: (rgba, width, height) => text or null.
const candidates = {
  'zxing-wasm': async (data, width, height) => {
    const [code] = (await zxingWasm.readBarcodes({ data, width, height }, READER_OPTIONS)).filter((r) => r.isValid);
    return code ? code.text : null;
  },
  jsqr: async (data, width, height) => jsQR(data, width, height, { inversionAttempts: 'dontInvert' })?.data ?? null,
  '@zxing/library': async (data, width, height) => {
    const bitmap = new BinaryBitmap(new HybridBinarizer(new RGBLuminanceSource(luminance(data), width, height)));
    try {
      return new QRCodeReader().decode(bitmap, zxingHints).getText();
    } catch {
      return null;
    }
  },
};

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

// Tallies answers ({ image, text, ms }) into one row of the table.
function summarise(answers) {
  const codes = answers.filter((a) => a.image.kind === 'code');
  const decoded = codes.filter((a) => a.text === a.image.expected);
  const wrong = codes.filter((a) => a.text !== null && a.text !== a.image.expected);
  const falseFinds = answers.filter((a) => a.image.kind !== 'code' && a.text !== null);
  const large = answers.filter((a) => a.image.width >= 4000);
  return {
    decoded: `${decoded.length}/${codes.length} (${((100 * decoded.length) / codes.length).toFixed(1)} %)`,
    wrong: wrong.length,
    'found in inverted/code-free': falseFinds.length,
    'median ms': median(answers.map((a) => a.ms)).toFixed(1),
    'max ms': Math.max(...answers.map((a) => a.ms)).toFixed(1),
    'max ms at 4000 px': large.length ? Math.max(...large.map((a) => a.ms)).toFixed(1) : '-',
    missed: codes.filter((a) => a.text !== a.image.expected).map((a) => a.image.name).join(' '),
  };
}

async function benchNode(images) {
  const wasmBinary = readFileSync(join(root, 'node_modules/zxing-wasm/dist/reader/zxing_reader.wasm'));
  await zxingWasm.prepareZXingModule({ overrides: { wasmBinary }, fireImmediately: true });
  const rows = {};
  for (const [name, decode] of Object.entries(candidates)) {
    const first = images[0];
    await decode(new Uint8ClampedArray(readFileSync(first.rgba)), first.width, first.height); // warm-up
    const answers = [];
    for (const image of images) {
      const pixels = new Uint8ClampedArray(readFileSync(image.rgba));
      let best = { ms: Infinity };
      for (let run = 0; run < REPEATS; run++) {
        const data = pixels.slice();
        const start = performance.now();
        const text = await decode(data, image.width, image.height);
        const ms = performance.now() - start;
        if (ms < best.ms) best = { image, text, ms };
        if (ms > NO_REPEAT_MS) break;
      }
      answers.push(best);
    }
    rows[name] = summarise(answers);
  }
  return rows;
}

// Runs in the page: the tool's worker decodes every image's pixels, fetched
// from the bench folder; the time is from posting the pixels to the answer.
async function decodeInWorker({ images, repeats }) {
  const worker = new Worker('js/plugins/qr-decoder-worker.js', { type: 'module' });
  const ask = (message, transfer) =>
    new Promise((resolve) => {
      worker.onmessage = (event) => resolve(event.data);
      worker.postMessage(message, transfer);
    });
  const answers = [];
  for (const [index, image] of images.entries()) {
    const pixels = await (await fetch(`bench/${image.rgbaName}`)).arrayBuffer();
    if (index === 0) await ask({ id: 0, width: image.width, height: image.height, pixels: pixels.slice(0) }, []); // loads the decoder
    let best = { ms: Infinity };
    for (let run = 0; run < repeats; run++) {
      const copy = pixels.slice(0);
      const start = performance.now();
      const answer = await ask({ id: 1, width: image.width, height: image.height, pixels: copy }, [copy]);
      const ms = performance.now() - start;
      if (ms < best.ms) best = { text: answer.status === 'found' ? answer.text : null, ms };
    }
    answers.push(best);
  }
  worker.terminate();
  return answers;
}

// Collects the page's long tasks (over 50 ms) in window.__longTasks.
const longTaskScript = `window.__longTasks = [];
new PerformanceObserver((list) => { for (const entry of list.getEntries()) window.__longTasks.push(entry.duration); })
  .observe({ entryTypes: ['longtask'] });`;

const longestTask = (page) =>
  page.waitForTimeout(100).then(() => page.evaluate(() => Math.max(0, ...window.__longTasks.splice(0))));

// Runs in the page: the photo read as a data URL, loaded into an <img>, drawn
// at its full size and its pixels taken, all on the page thread.
async function drawOnPage(url) {
  const blob = await (await fetch(url)).blob();
  window.__longTasks.length = 0;
  const dataUrl = await new Promise((resolve) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result);
    reader.readAsDataURL(blob);
  });
  const image = new Image();
  await new Promise((resolve, reject) => {
    image.onload = resolve;
    image.onerror = reject;
    image.src = dataUrl;
  });
  const canvas = document.createElement('canvas');
  canvas.width = image.naturalWidth;
  canvas.height = image.naturalHeight;
  const context = canvas.getContext('2d');
  context.drawImage(image, 0, 0);
  return context.getImageData(0, 0, canvas.width, canvas.height).data.length;
}

const slotScript = `document.addEventListener('DOMContentLoaded', () => setTimeout(() => {
  if (document.getElementById('plugin-content-slot')) return;
  const slot = document.createElement('div');
  slot.id = 'plugin-content-slot';
  document.body.append(slot);
}));`;

async function benchChromium(images) {
  const harness = await PageHarness.start({ mounts: { ...vendorMounts, '/bench/': folder } });
  try {
    const view = await harness.open('overlay', { initScripts: [slotScript, longTaskScript] });
    const page = view.page;
    const shared = images.map((image) => ({ width: image.width, height: image.height, rgbaName: basename(image.rgba) }));
    const answers = (await page.evaluate(decodeInWorker, { images: shared, repeats: REPEATS })).map((answer, index) => ({ ...answer, image: images[index] }));
    const workerRow = summarise(answers);

    // The whole tool on the large photos: file chosen until a box is shown.
    await page.waitForSelector('#qr-file-input', { state: 'attached' });
    const tool = [];
    for (const image of images.filter((i) => i.width >= 4000)) {
      await page.evaluate(() => ['qr-result', 'qr-error'].forEach((id) => (document.getElementById(id).style.display = 'none')));
      await longestTask(page);
      const start = performance.now();
      await page.setInputFiles('#qr-file-input', image.file);
      await page.waitForFunction(() =>
        ['qr-result', 'qr-error'].some((id) => getComputedStyle(document.getElementById(id)).display !== 'none'),
      { polling: 5 });
      const ms = performance.now() - start;
      const blocked = await longestTask(page);
      await page.evaluate(drawOnPage, `bench/${basename(image.file)}`);
      tool.push({ name: image.name, ms, blocked, blockedDrawnOnPage: await longestTask(page) });
    }
    await view.close();
    return { workerRow, tool };
  } finally {
    await harness.close();
  }
}

const images = makeImages(folder);
console.log(`load average at start: ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
console.log(`${images.length} images in ${folder}: ${images.filter((i) => i.kind === 'code').length} codes, ` +
  `${images.filter((i) => i.kind === 'inverted').length} inverted, ${images.filter((i) => i.kind === 'none').length} without a code\n`);

const table = (rows) => {
  const columns = Object.keys(Object.values(rows)[0]).filter((c) => c !== 'missed');
  console.log(`| decoder | ${columns.join(' | ')} |`);
  console.log(`|---|${columns.map(() => '---').join('|')}|`);
  for (const [name, row] of Object.entries(rows)) console.log(`| ${name} | ${columns.map((c) => row[c]).join(' | ')} |`);
  console.log('');
  for (const [name, row] of Object.entries(rows)) console.log(`${name} missed: ${row.missed || 'none'}`);
  console.log('');
};

const nodeRows = await benchNode(images);
const { workerRow, tool } = await benchChromium(images);
table({ ...Object.fromEntries(Object.entries(nodeRows).map(([name, row]) => [`${name} (Node ${process.version})`, row])), 'zxing-wasm (Chromium, tool worker)': workerRow });
console.log('Whole tool in Chromium on the 4000 px photos: file chosen until the box shows; longest page-thread task');
console.log('meanwhile; longest page-thread task when the page reads, loads and draws the photo itself. ms:');
for (const { name, ms, blocked, blockedDrawnOnPage } of tool) {
  console.log(`  ${name}: ${ms.toFixed(0)}; page thread ${blocked.toFixed(0)}; drawn on the page ${blockedDrawnOnPage.toFixed(0)}`);
}
console.log(`load average at the end: ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
