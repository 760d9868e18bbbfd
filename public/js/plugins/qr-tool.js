// The QR-code tool of the plugin area: the user gives it one image (click to
// choose, or drop); the first QR code in it is decoded and shown, and a text
// that starts with "http" sends the content view there.
//
// The file goes to a worker that reads the image, draws it at its full size,
// takes its pixels and decodes them with zxing-wasm (served from our own
// assets): a large photo then costs the page thread nothing, and the panel
// stays responsive. Only an image that the worker cannot read (an SVG, for
// one) is loaded and drawn here, its pixels then decoded in the worker.
'use strict';

(() => {
  const WORKER_URL = 'js/plugins/qr-decoder-worker.js';
  const MESSAGES = {
    notImage: '请选择有效的图片文件',
    loadFailed: '无法加载图片',
    readFailed: '处理图片时出错: ',
    notFound: '未能识别到二维码，请尝试更清晰的图片。',
    decodeFailed: '识别过程中出错: ',
    decoderMissing: '二维码识别库未加载，无法识别',
  };

  const SCAN_FRAME_ICON =
    '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M3 3h6v2H5v4H3zM15 3h6v6h-2V5h-4zM3 15h2v4h4v2H3zM19 15h2v6h-6v-2h4z"/></svg>';

  const byId = (id) => document.getElementById(id);
  const describe = (error) => (error && error.message) || String(error);

  // ---- The decoder worker -------------------------------------------------

  // One worker for the page, started on the first image. Requests carry an
  // id; each answer settles its request. A worker that fails is dropped and
  // the next image starts a new one.
  const decoder = {
    worker: null,
    answered: false,
    nextId: 1,
    pending: new Map(),
  };

  function settleAll(answer) {
    for (const resolve of decoder.pending.values()) resolve(answer);
    decoder.pending.clear();
  }

  function dropWorker(answer) {
    decoder.worker?.terminate();
    decoder.worker = null;
    settleAll(answer);
  }

  function startWorker() {
    if (typeof Worker !== 'function') return null;
    let worker;
    try {
      worker = new Worker(WORKER_URL, { type: 'module' });
    } catch {
      return null;
    }
    decoder.answered = false;
    worker.addEventListener('message', (event) => {
      decoder.answered = true;
      const answer = event.data || {};
      const resolve = decoder.pending.get(answer.id);
      decoder.pending.delete(answer.id);
      resolve?.(answer);
    });
    // Before its first answer a failing worker means that its script (and so
    // the decoder) could not be loaded; later it is a failure while decoding.
    worker.addEventListener('error', (event) => {
      event.preventDefault();
      if (decoder.worker !== worker) return;
      dropWorker(
        decoder.answered
          ? { status: 'failed', message: event.message || 'worker stopped' }
          : { status: 'missing' },
      );
    });
    return worker;
  }

  // Sends one request and resolves with the worker's answer: { status:
  // 'found', text } | 'none' | 'unloadable' (the image cannot be read there)
  // | 'missing' (no decoder) | 'failed' with a message. Rejects when the
  // request cannot be handed over.
  function ask(request, transfer = []) {
    decoder.worker ??= startWorker();
    if (!decoder.worker) return Promise.resolve({ status: 'missing' });
    const id = decoder.nextId++;
    return new Promise((resolve, reject) => {
      decoder.pending.set(id, resolve);
      try {
        decoder.worker.postMessage({ id, ...request }, transfer);
      } catch (error) {
        decoder.pending.delete(id);
        reject(error);
      }
    });
  }

  const decodeFile = (file) => ask({ file });
  const decodePixels = (pixels, width, height) => ask({ width, height, pixels: pixels.buffer }, [pixels.buffer]);

  // ---- Boxes ----------------------------------------------------------------

  function hideBoxes() {
    byId('qr-result').style.display = 'none';
    byId('qr-error').style.display = 'none';
  }

  function showResult(text) {
    byId('qr-error').style.display = 'none';
    const box = byId('qr-result');
    box.textContent = text;
    box.style.display = 'block';
  }

  function showError(text) {
    byId('qr-result').style.display = 'none';
    const box = byId('qr-error');
    box.textContent = text;
    box.style.display = 'block';
  }

  // ---- Decoding ---------------------------------------------------------------

  // Web addresses go to the content view; the test is the bare prefix, so
  // "httpfoo" goes too, and "HTTP://…" does not.
  function openDecodedText(text) {
    if (!text.startsWith('http')) return;
    const pageInterface = window.__KORVALINDE__;
    if (pageInterface) {
      pageInterface
        .invoke('bridge_message', { target: 'content', payload: { type: 'navigate', url: text } })
        .catch((error) => console.error('bridge_message failed:', error));
    } else {
      window.open(text);
    }
  }

  // The image drawn at its full size from the top-left corner, as RGBA bytes.
  function imagePixels(image) {
    const width = image.naturalWidth;
    const height = image.naturalHeight;
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    return { pixels: context.getImageData(0, 0, width, height).data, width, height };
  }

  function showAnswer(answer) {
    if (answer.status === 'missing') showError(MESSAGES.decoderMissing);
    else if (answer.status === 'none') showError(MESSAGES.notFound);
    else if (answer.status === 'found') {
      showResult(answer.text);
      openDecodedText(answer.text);
    } else showError(MESSAGES.decodeFailed + (answer.message ?? ''));
  }

  async function processImage(image) {
    try {
      const { pixels, width, height } = imagePixels(image);
      showAnswer(await decodePixels(pixels, width, height));
    } catch (error) {
      showError(MESSAGES.decodeFailed + describe(error));
    }
  }

  function loadOnPage(file) {
    const reader = new FileReader();
    reader.onload = () => {
      const image = new Image();
      image.onload = () => processImage(image);
      image.onerror = () => showError(MESSAGES.loadFailed);
      image.src = reader.result;
    };
    reader.onerror = () => showError(MESSAGES.loadFailed);
    try {
      reader.readAsDataURL(file);
    } catch (error) {
      showError(MESSAGES.readFailed + describe(error));
    }
  }

  async function handleFile(file) {
    hideBoxes();
    if (!file || typeof file.type !== 'string' || !file.type.startsWith('image/')) {
      showError(MESSAGES.notImage);
      return;
    }
    let answer;
    try {
      answer = await decodeFile(file);
    } catch (error) {
      showError(MESSAGES.readFailed + describe(error));
      return;
    }
    if (answer.status === 'unloadable') loadOnPage(file);
    else showAnswer(answer);
  }

  // ---- The item -----------------------------------------------------------------

  const { element, whenSlotReady, bindDropZone } = window.pluginKit;

  function buildItem() {
    const item = element('div', { className: 'plugin-item' });
    item.append(element('div', { className: 'plugin-item-title', text: '二维码识别' }));
    const body = element('div', { className: 'plugin-item-body' });

    const zone = element('div', { id: 'qr-drop-zone', className: 'qr-drop-zone' });
    // Chooses an image by keyboard too.
    zone.tabIndex = 0;
    zone.setAttribute('role', 'button');
    zone.setAttribute('aria-label', '选择二维码图片: 点击选择或拖拽图片');
    zone.insertAdjacentHTML('beforeend', SCAN_FRAME_ICON);
    zone.append(element('div', { className: 'qr-hint', text: '点击选择或拖拽图片' }));
    const input = element('input', { id: 'qr-file-input' });
    input.type = 'file';
    input.accept = 'image/*';
    input.hidden = true;
    zone.append(input);

    body.append(zone, element('div', { id: 'qr-result', className: 'qr-result' }), element('div', { id: 'qr-error', className: 'qr-error' }));
    item.append(body);
    return { item, zone, input };
  }

  function bindItem(zone, input) {
    // The input's own click bubbles up here too; it must not reopen the chooser.
    zone.addEventListener('click', (event) => {
      if (event.target !== input) input.click();
    });
    zone.addEventListener('keydown', (event) => {
      if (event.target !== zone || (event.key !== 'Enter' && event.key !== ' ')) return;
      event.preventDefault();
      input.click();
    });
    input.addEventListener('change', () => {
      const file = input.files && input.files[0];
      // Reset, so that choosing the same file again is a change again.
      input.value = '';
      if (file) handleFile(file);
    });
    bindDropZone(zone, (files) => handleFile(files[0]));
  }

  function initQrPlugin(slot) {
    const { item, zone, input } = buildItem();
    bindItem(zone, input);
    slot.append(item);
  }

  whenSlotReady(initQrPlugin);

  // One name on the page for the tool's routines; the other tools' scripts
  // share the global scope.
  window.qrTool = { initQrPlugin, handleFile, processImage, showResult, showError };
})();
