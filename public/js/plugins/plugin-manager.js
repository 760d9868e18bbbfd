// The plugin area: the toolbox panel under the right end of the title bar,
// its button in the window controls, and the slot that the tools fill. Every
// part builds it; only the overlay shows it. Runs before the main page
// script, so it keeps to the page interface and the part class.
'use strict';

(function () {
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const PUZZLE_ICON =
    'M6 1.5a1.5 1.5 0 0 1 3 0V3h3.5a.5.5 0 0 1 .5.5V7h-1.5a1.5 1.5 0 0 0 0 3H13v3.5a.5.5 0 0 1-.5.5H9v-1.5' +
    'a1.5 1.5 0 0 0-3 0V14H2.5a.5.5 0 0 1-.5-.5V10h1.5a1.5 1.5 0 0 0 0-3H2V3.5a.5.5 0 0 1 .5-.5H6z';
  const CLOSE_ICON = 'M.7 0L5 4.3 9.3 0l.7.7L5.7 5 10 9.3l-.7.7L5 5.7.7 10 0 9.3 4.3 5 0 .7z';

  const shell = () => window.__KORVALINDE__;
  const inOverlay = () => document.documentElement.classList.contains('part-overlay');
  const pluginArea = () => document.getElementById('plugin-area');
  const isShown = () => Boolean(pluginArea()?.classList.contains('visible'));

  function icon(viewBox, path) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', viewBox);
    svg.setAttribute('aria-hidden', 'true');
    const shape = document.createElementNS(SVG_NS, 'path');
    shape.setAttribute('d', path);
    svg.appendChild(shape);
    return svg;
  }

  // The overlay view follows the panel at once; the overlay's own manager
  // then reports the combined state of all its panels, which wins.
  function setPluginVisibility(visible) {
    pluginArea()?.classList.toggle('visible', visible);
    shell()?.invoke('set_overlay_visible', { visible }).catch(() => {});
  }

  function createButton() {
    const controls = document.querySelector('.window-controls');
    const themeButton = document.getElementById('theme-btn');
    if (!controls || !themeButton || themeButton.parentNode !== controls) return null;
    const button = document.createElement('button');
    button.type = 'button';
    button.id = 'plugin-btn';
    button.className = 'control-btn plugin-btn';
    button.title = '插件工具';
    button.appendChild(icon('0 0 16 16', PUZZLE_ICON));
    controls.insertBefore(button, themeButton);
    return button;
  }

  function createArea() {
    const area = document.createElement('div');
    area.id = 'plugin-area';
    area.setAttribute('role', 'region');
    area.setAttribute('aria-label', '插件工具箱');
    const header = document.createElement('div');
    header.className = 'plugin-header';
    const title = document.createElement('span');
    title.textContent = '插件工具箱';
    const close = document.createElement('button');
    close.type = 'button';
    close.id = 'plugin-close';
    close.className = 'dm-close';
    close.title = '关闭';
    close.appendChild(icon('0 0 10 10', CLOSE_ICON));
    header.append(title, close);
    const slot = document.createElement('div');
    slot.id = 'plugin-content-slot';
    slot.className = 'plugin-content';
    area.append(header, slot);
    document.body.appendChild(area);
    return area;
  }

  function onButtonClick(event) {
    event.stopPropagation();
    if (inOverlay()) setPluginVisibility(!isShown());
    else shell()?.invoke('bridge_message', { target: 'ui', payload: { type: 'toggle-plugin' } }).catch(() => {});
  }

  // A click in the overlay outside the panel and its button closes the panel.
  function onDocumentClick(event) {
    if (!inOverlay() || !isShown()) return;
    const target = event.target;
    if (pluginArea().contains(target) || document.getElementById('plugin-btn')?.contains(target)) return;
    setPluginVisibility(false);
  }

  function listenForToggle() {
    shell()?.listen('content-message', (payload) => {
      if (!payload || !inOverlay()) return;
      if (payload.type === 'toggle-plugin') setPluginVisibility(!isShown());
      // The overlay lets presses beside the panel through to the site; the
      // site's press report closes the panel as a click outside it would.
      if (payload.type === 'hide-context-menu' && payload.source === 'content' && isShown()) setPluginVisibility(false);
    });
  }

  function start() {
    const button = createButton();
    const area = createArea();
    listenForToggle();
    button?.addEventListener('click', onButtonClick);
    area.querySelector('#plugin-close').addEventListener('click', () => setPluginVisibility(false));
    document.addEventListener('click', onDocumentClick);
  }

  // ---- Shared by the tools ------------------------------------------------

  const SLOT_POLL_MS = 100;

  const pluginKit = {
    element(tag, { id, className, text, placeholder } = {}) {
      const made = document.createElement(tag);
      if (id) made.id = id;
      if (className) made.className = className;
      if (text !== undefined) made.textContent = text;
      if (placeholder) made.placeholder = placeholder;
      if (tag === 'button') made.type = 'button';
      return made;
    },

    // A tool adds its item once the page is parsed and the slot is there,
    // looking every 100 ms: tools appear in the order their scripts load.
    whenSlotReady(addItem) {
      const look = () => {
        const poll = setInterval(() => {
          const slot = document.getElementById('plugin-content-slot');
          if (!slot) return;
          clearInterval(poll);
          addItem(slot);
        }, SLOT_POLL_MS);
      };
      if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', look);
      else look();
    },

    // Over the zone the page's own drag handling is suppressed and the zone
    // marked; dropped files go to `onFiles`, a drop without files (text or a
    // link from a web page) to `onNoFiles`.
    bindDropZone(zone, onFiles, onNoFiles = () => {}) {
      zone.addEventListener('dragover', (event) => {
        event.preventDefault();
        zone.classList.add('drag-over');
      });
      zone.addEventListener('dragleave', () => zone.classList.remove('drag-over'));
      zone.addEventListener('drop', (event) => {
        event.preventDefault();
        zone.classList.remove('drag-over');
        const files = event.dataTransfer?.files;
        if (files && files.length > 0) onFiles(files);
        else onNoFiles();
      });
    },
  };

  window.pluginKit = pluginKit;
  window.setPluginVisibility = setPluginVisibility;
  document.addEventListener('DOMContentLoaded', start);
})();
