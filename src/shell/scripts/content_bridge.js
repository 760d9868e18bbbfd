// The tools site's half of the bridge: runs at the start of every document in
// the content view. It keeps the site in this one view, reports where the site
// is, and hands download buttons to the local page. Right-clicks are not its
// business: the shell opens the menu on the engine's own right-click.
(function () {
  'use strict';

  // Pages never open windows: an address loads here, nothing else happens.
  window.open = function (url) {
    if (url !== undefined && url !== null && String(url) !== '') window.location.href = String(url);
    return window;
  };

  const DOWNLOAD_ALL_IDS = ['lf-required-dl-all', 'lf-folder-dl-all', 'lf-share-dl-all', 'lf-collection-dl-all'];
  const CONTAINERS = ['div[style*="max-width:800px"]', '.lf-modal-content', '.lf-collection-box'];
  const GRIDS = '.lf-req-items-grid, #lf-folder-items, #lf-share-items-grid, .lf-collection-grid';
  const ITEMS = '.lf-req-item, .lf-card, .lf-collection-item';
  const URL_REPORT_DELAY_MS = 500;
  const INTERFACE_POLL_MS = 100;

  function elementOf(target) {
    return target instanceof Element ? target : target && target.parentElement;
  }

  // An address as the page means it: a relative one is resolved against the
  // page, since the download manager fetches it outside the page. An empty or
  // unreadable one stays as it is.
  function absolute(address) {
    if (!address) return address;
    try {
      return new URL(address, document.baseURI).href;
    } catch (error) {
      return address;
    }
  }

  // The four data attributes as message members; a missing one is left out.
  function describe(element) {
    const data = element.dataset;
    const item = {};
    if (data.downloadUrl !== undefined) item.url = absolute(data.downloadUrl);
    if (data.title !== undefined) item.title = data.title;
    if (data.previewUrl !== undefined) item.preview = absolute(data.previewUrl);
    if (data.id !== undefined) item.id = data.id;
    return item;
  }

  function batchItems(button) {
    let container = null;
    for (const selector of CONTAINERS) {
      container = button.closest(selector);
      if (container) break;
    }
    const grid = container && container.querySelector(GRIDS);
    if (!grid) return [];
    return [...grid.querySelectorAll(ITEMS)].filter((item) => item.dataset.downloadUrl).map(describe);
  }

  function install(api) {
    let unloading = false;
    const send = (payload) => api.invoke('bridge_message', { target: 'ui', payload });

    function reportUrl() {
      if (unloading) return;
      try {
        send({ type: 'url-update', url: window.location.href });
      } catch (error) {
        console.error(error);
      }
    }

    window.addEventListener('beforeunload', () => (unloading = true));
    window.addEventListener('pagehide', () => (unloading = true));
    window.addEventListener('load', reportUrl);
    window.addEventListener('popstate', reportUrl);
    window.addEventListener('hashchange', reportUrl);

    api.listen('ui-to-content', (payload) => {
      if (payload === 'go-back') window.history.back();
      else if (payload === 'go-forward') window.history.forward();
      else if (payload === 'reload') window.location.reload();
      else if (payload && typeof payload === 'object') {
        if (payload.type === 'navigate' && typeof payload.url === 'string') window.location.href = payload.url;
        else if (payload.type === 'exec-copy') document.execCommand('copy');
        else if (payload.type === 'exec-paste') document.execCommand('paste');
      }
    });

    document.addEventListener('mousedown', (event) => {
      if (event.button === 0) send({ type: 'hide-context-menu', source: 'content' });
    });

    // Capture phase at the window: this runs before any handler of the site.
    window.addEventListener(
      'click',
      (event) => {
        const element = elementOf(event.target);
        const button = element && element.closest('.lf-download-btn');
        if (button) {
          event.preventDefault();
          event.stopImmediatePropagation();
          if (DOWNLOAD_ALL_IDS.includes(button.id)) {
            const items = batchItems(button);
            if (items.length > 0) send({ type: 'batch_download_request', items });
          } else {
            send({ type: 'download_request', ...describe(button) });
          }
          return;
        }
        const link = element && element.closest('a');
        if (link && link.target === '_blank' && link.href) {
          event.preventDefault();
          window.location.href = link.href;
        }
        setTimeout(reportUrl, URL_REPORT_DELAY_MS);
      },
      true,
    );
  }

  (function waitForInterface() {
    const api = window.__KORVALINDE__;
    if (api && typeof api.invoke === 'function' && typeof api.listen === 'function') install(api);
    else setTimeout(waitForInterface, INTERFACE_POLL_MS);
  })();
})();
