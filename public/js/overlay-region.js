// The overlay's input region: the shell lets the overlay take the pointer only
// over the rectangles it reports here, so that the site stays usable beside
// an open panel. Whenever the set or the geometry of the floating parts
// changes, the overlay reports them (CSS pixels of its viewport, rounded
// outward, shadows included) with `modal` set while something needs the
// whole window (a dialog's backdrop, the loading cover). The same value is
// never sent twice in a row.
'use strict';

const MAX_REGION_RECTS = 32;

// Shown by their own state; measured without the transform of a slide, so
// that the region is where the part comes to rest.
const FLOATING_PARTS = [
  { id: 'download-manager', shown: (element) => element.classList.contains('open') },
  { id: 'plugin-area', shown: (element) => element.classList.contains('visible') },
  { id: 'context-menu', shown: (element) => element.style.display !== '' && element.style.display !== 'none' },
];

// Cover the whole window while shown.
const MODAL_PARTS = [
  { id: 'about-panel', shown: (element) => element.classList.contains('open') },
  { id: 'settings-modal', shown: (element) => element.classList.contains('open') },
  { id: 'cache-modal', shown: (element) => element.classList.contains('open') },
  { id: 'delete-confirm-dialog', shown: (element) => element.classList.contains('open') },
  { id: 'question-dialog', shown: (element) => element.classList.contains('open') },
  // No inline display at start counts as shown.
  { id: 'loading-overlay', shown: (element) => element.style.display !== 'none' },
];

// Splits a computed box-shadow list at the commas between shadows.
function splitShadows(value) {
  const shadows = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < value.length; i += 1) {
    if (value[i] === '(') depth += 1;
    else if (value[i] === ')') depth -= 1;
    else if (value[i] === ',' && depth === 0) {
      shadows.push(value.slice(start, i));
      start = i + 1;
    }
  }
  shadows.push(value.slice(start));
  return shadows;
}

// How far the outer shadows reach beyond the box on each side.
function shadowReach(element) {
  const reach = { left: 0, top: 0, right: 0, bottom: 0 };
  const value = getComputedStyle(element).boxShadow;
  if (!value || value === 'none') return reach;
  for (const shadow of splitShadows(value)) {
    if (/\binset\b/.test(shadow)) continue;
    const colourless = shadow.replace(/[a-z]+\([^)]*\)/gi, ' ');
    if (/\b(transparent)\b/.test(colourless)) continue;
    const lengths = (colourless.match(/-?\d*\.?\d+(?:e-?\d+)?px/g) ?? []).map(parseFloat);
    if (lengths.length < 2) continue;
    const [x, y, blur = 0, spread = 0] = lengths;
    const grow = Math.max(0, blur) + spread;
    reach.left = Math.max(reach.left, grow - x);
    reach.right = Math.max(reach.right, grow + x);
    reach.top = Math.max(reach.top, grow - y);
    reach.bottom = Math.max(reach.bottom, grow + y);
  }
  return reach;
}

// The part's resting box plus its shadow, clipped to the viewport and rounded
// outward to whole pixels; null when nothing of it is inside.
function regionRectOf(element) {
  if (element.getClientRects().length === 0) return null;
  const reach = shadowReach(element);
  const left = Math.max(0, element.offsetLeft - reach.left);
  const top = Math.max(0, element.offsetTop - reach.top);
  const right = Math.min(window.innerWidth, element.offsetLeft + element.offsetWidth + reach.right);
  const bottom = Math.min(window.innerHeight, element.offsetTop + element.offsetHeight + reach.bottom);
  if (right <= left || bottom <= top) return null;
  const x = Math.floor(left);
  const y = Math.floor(top);
  return { x, y, width: Math.ceil(right) - x, height: Math.ceil(bottom) - y };
}

function union(a, b) {
  const x = Math.min(a.x, b.x);
  const y = Math.min(a.y, b.y);
  return {
    x,
    y,
    width: Math.max(a.x + a.width, b.x + b.width) - x,
    height: Math.max(a.y + a.height, b.y + b.height) - y,
  };
}

// Over the limit, the pair whose union adds the least area is merged, until
// the list fits.
function mergeToLimit(rects, limit = MAX_REGION_RECTS) {
  const list = rects.slice();
  const area = (rect) => rect.width * rect.height;
  while (list.length > limit) {
    let best = null;
    for (let i = 0; i < list.length; i += 1) {
      for (let j = i + 1; j < list.length; j += 1) {
        const cost = area(union(list[i], list[j])) - area(list[i]) - area(list[j]);
        if (!best || cost < best.cost) best = { i, j, cost };
      }
    }
    const merged = union(list[best.i], list[best.j]);
    list.splice(best.j, 1);
    list.splice(best.i, 1, merged);
  }
  return list;
}

function currentOverlayRegion() {
  const modal = MODAL_PARTS.some(({ id, shown }) => {
    const element = byId(id);
    return Boolean(element && shown(element));
  });
  if (modal) return { rects: [{ x: 0, y: 0, width: window.innerWidth, height: window.innerHeight }], modal: true };
  const rects = [];
  for (const { id, shown } of FLOATING_PARTS) {
    const element = byId(id);
    if (!element || !shown(element)) continue;
    const rect = regionRectOf(element);
    if (rect) rects.push(rect);
  }
  return { rects: mergeToLimit(rects), modal: false };
}

let lastReportedRegion = null;
let regionCheckQueued = false;

function reportOverlayRegion() {
  regionCheckQueued = false;
  const region = currentOverlayRegion();
  const key = JSON.stringify(region);
  if (key === lastReportedRegion) return;
  lastReportedRegion = key;
  invokeCommand('set_overlay_region', region);
}

// Several changes in one turn make one report.
function queueOverlayRegionReport() {
  if (regionCheckQueued) return;
  regionCheckQueued = true;
  queueMicrotask(reportOverlayRegion);
}

function watchOverlayRegion() {
  const ids = new Set([...FLOATING_PARTS, ...MODAL_PARTS].map(({ id }) => id));
  new MutationObserver((records) => {
    if (records.some(({ target }) => ids.has(target.id))) queueOverlayRegionReport();
  }).observe(document.body, { attributes: true, attributeFilter: ['class', 'style'], subtree: true });
  const sizes = new ResizeObserver(queueOverlayRegionReport);
  for (const { id } of FLOATING_PARTS) {
    const element = byId(id);
    if (element) sizes.observe(element);
  }
  document.addEventListener('transitionend', queueOverlayRegionReport, true);
  document.addEventListener('animationend', queueOverlayRegionReport, true);
  window.addEventListener('resize', queueOverlayRegionReport);
  queueOverlayRegionReport();
}
