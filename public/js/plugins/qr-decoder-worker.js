// Decodes QR codes for the QR-code tool, off the page thread. Each request
// { id, width, height, pixels } (RGBA bytes, rows top to bottom) gets one
// answer { id, status: 'found', text } | { id, status: 'none' } |
// { id, status: 'missing' } (the decoder could not be loaded) |
// { id, status: 'failed', message }.
//
// The decoder is zxing-wasm's reader, from our own assets; its .wasm is read
// from beside it, never from the package's default CDN address. The bytes are
// read with XMLHttpRequest and handed over, because the application's app://
// scheme serves XMLHttpRequest but not fetch (which the library would use).
const LIBRARY_URL = new URL('../../vendor/zxing/es/reader/index.js', import.meta.url).href;
const WASM_URL = new URL('../../vendor/zxing/reader/zxing_reader.wasm', import.meta.url).href;

// Only the first QR code of the image as it is: an inverted (light on dark)
// code is not looked for.
const READER_OPTIONS = { formats: ['QRCode'], tryInvert: false, maxNumberOfSymbols: 1 };

function readBytes(url) {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('GET', url);
    request.responseType = 'arraybuffer';
    request.onload = () =>
      request.status === 200 || (request.status === 0 && request.response)
        ? resolve(request.response)
        : reject(new Error(`${url}: ${request.status}`));
    request.onerror = () => reject(new Error(`${url}: not readable`));
    request.send();
  });
}

let library = null;

// The loaded library, or null when it cannot be loaded; a failed load is
// tried again with the next image.
async function loadLibrary() {
  library ??= Promise.all([import(LIBRARY_URL), readBytes(WASM_URL)]).then(async ([zxing, wasmBinary]) => {
    await zxing.prepareZXingModule({
      overrides: { wasmBinary, locateFile: (path, prefix) => (path.endsWith('.wasm') ? WASM_URL : prefix + path) },
      fireImmediately: true,
    });
    return zxing;
  });
  try {
    return await library;
  } catch (error) {
    console.error('QR decoder not loaded:', error);
    library = null;
    return null;
  }
}

async function decode({ width, height, pixels }) {
  const zxing = await loadLibrary();
  if (!zxing) return { status: 'missing' };
  const image = { width, height, data: new Uint8ClampedArray(pixels) };
  const [code] = (await zxing.readBarcodes(image, READER_OPTIONS)).filter((result) => result.isValid);
  return code ? { status: 'found', text: code.text } : { status: 'none' };
}

self.addEventListener('message', async (event) => {
  const request = event.data;
  let answer;
  try {
    answer = await decode(request);
  } catch (error) {
    answer = { status: 'failed', message: (error && error.message) || String(error) };
  }
  self.postMessage({ id: request.id, ...answer });
});
