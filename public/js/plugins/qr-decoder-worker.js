// Decodes QR codes for the QR-code tool, off the page thread. A request is
// either { id, file } (an image file: read, drawn at its full size from the
// top-left corner, its RGBA pixels decoded) or { id, width, height, pixels }
// (RGBA bytes, rows top to bottom). Each gets one answer
// { id, status: 'found', text } | { id, status: 'none' } |
// { id, status: 'unloadable' } (the file cannot be read as an image here) |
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

// The file's image as ImageData, or null when it cannot be read here (not an
// image, or a kind that workers do not draw, such as SVG).
async function filePixels(file) {
  if (typeof createImageBitmap !== 'function' || typeof OffscreenCanvas !== 'function') return null;
  let bitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    return null;
  }
  try {
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    // Read back once, so kept in memory rather than on the GPU.
    const context = canvas.getContext('2d', { willReadFrequently: true });
    context.drawImage(bitmap, 0, 0);
    return context.getImageData(0, 0, bitmap.width, bitmap.height);
  } finally {
    bitmap.close();
  }
}

async function decode(request) {
  const image = request.file
    ? await filePixels(request.file)
    : { width: request.width, height: request.height, data: new Uint8ClampedArray(request.pixels) };
  if (!image) return { status: 'unloadable' };
  const zxing = await loadLibrary();
  if (!zxing) return { status: 'missing' };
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
