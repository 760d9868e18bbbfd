// The page interface: window.__KORVALINDE__, injected into every view before
// the page's own scripts. The shell fills in the view's role and the one
// origin allowed to have it; the native side checks that origin again on
// every call, since the channel outlives navigations.
(function () {
  'use strict';
  const role = __KORVALINDE_ROLE__;
  const allowedOrigin = __KORVALINDE_ORIGIN__;
  const reportFirstPaint = __KORVALINDE_REPORT_PAINT__;
  if (window.__KORVALINDE__ || location.origin !== allowedOrigin || typeof qt === 'undefined') return;

  // qwebchannel.js, kept private to this closure.
  __KORVALINDE_QWEBCHANNEL__

  let bridge = null;
  const waiting = [];
  const calls = new Map();
  const listeners = new Map();
  let nextCallId = 1;
  let nextListenerId = 1;

  function withBridge(action) {
    if (bridge) action(bridge);
    else waiting.push(action);
  }

  // Our own pages add their listeners while they load: events that come
  // earlier wait for the load event instead of finding nobody.
  let heldEvents = role !== 'content' && document.readyState !== 'complete' ? [] : null;
  if (heldEvents) {
    window.addEventListener(
      'load',
      () => {
        const held = heldEvents;
        heldEvents = null;
        held.forEach(([name, payloadJson]) => dispatchEvent(name, payloadJson));
      },
      { once: true },
    );
  }

  new QWebChannel(qt.webChannelTransport, (channel) => {
    bridge = channel.objects.korvalinde;
    bridge.replied.connect((id, ok, text) => {
      const call = calls.get(id);
      if (!call) return;
      calls.delete(id);
      if (ok) call.resolve(JSON.parse(text));
      else call.reject(text);
    });
    bridge.eventEmitted.connect((name, payloadJson) => {
      if (heldEvents) heldEvents.push([name, payloadJson]);
      else dispatchEvent(name, payloadJson);
    });
    bridge.listening();
    waiting.splice(0).forEach((action) => action(bridge));
  });

  function dispatchEvent(name, payloadJson) {
    const handlers = listeners.get(name);
    if (!handlers) return;
    const payload = JSON.parse(payloadJson);
    for (const handler of [...handlers.values()]) {
      try {
        handler(payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  // Start-up measurements: tell the shell when this view first put a frame on screen.
  if (reportFirstPaint) {
    const report = () =>
      requestAnimationFrame(() => requestAnimationFrame(() => withBridge((b) => b.reportPainted())));
    if (document.readyState === 'complete') report();
    else window.addEventListener('load', report, { once: true });
  }

  function call(method, ...args) {
    return new Promise((resolve, reject) => {
      const id = nextCallId++;
      calls.set(id, { resolve, reject });
      withBridge((b) => b[method](id, ...args));
    });
  }

  function invoke(command, args) {
    return call('invoke', String(command), JSON.stringify(args === undefined ? {} : args));
  }

  function listen(event, handler) {
    const id = nextListenerId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return Promise.resolve(() => {
      const handlers = listeners.get(event);
      if (handlers) handlers.delete(id);
    });
  }

  if (role === 'content') {
    window.__KORVALINDE__ = Object.freeze({ invoke, listen });
    return;
  }

  const windowAction = (action) => withBridge((b) => b.windowAction(action));
  const currentWindow = Object.freeze({
    minimize: () => windowAction('minimize'),
    toggleMaximize: () => windowAction('toggleMaximize'),
    close: () => windowAction('close'),
    startDragging: () => windowAction('startDragging'),
  });

  // A press on an element marked data-drag-region itself (not on a button
  // inside it) moves the window; a double press toggles maximise (once: the
  // third press of a triple click does nothing).
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.hasAttribute('data-drag-region')) return;
    if (event.detail === 1) currentWindow.startDragging();
    else if (event.detail === 2) currentWindow.toggleMaximize();
  });

  window.__KORVALINDE__ = Object.freeze({
    invoke,
    listen,
    window: currentWindow,
    openUrl: (url) => call('openUrl', String(url)),
    message: (text, options = {}) =>
      call('message', String(text), String(options.title || ''), String(options.kind || 'info')),
    ask: (text, options = {}) => call('ask', String(text), String(options.title || ''), String(options.kind || 'info')),
    // Resolves with null or the update found ({ version, … }); installing
    // ends the application when it succeeds.
    updater: Object.freeze({
      check: () => invoke('check_update', {}),
      downloadAndInstall: () => invoke('install_update', {}),
    }),
  });
})();
