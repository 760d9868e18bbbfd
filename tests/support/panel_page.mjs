// Helpers for page tests of the download panel and the dialogs: scripted
// command answers, download events, and the state of a listed item as the
// user sees it.

// Installs window.__answers: command → value; { reject: text } rejects;
// { rejectIds: [ids], reject: text } rejects only for those ids; 'hold'
// keeps the call pending in window.__held until the test settles it.
export const answerScript = (initial = {}) => `
  window.__answers = ${JSON.stringify(initial)};
  window.__held = [];
  window.__answer = (command, args) => {
    const rule = window.__answers[command];
    if (rule === undefined) return undefined;
    if (rule === 'hold') return new Promise((resolve, reject) => window.__held.push({ command, args, resolve, reject }));
    if (rule && rule.rejectIds) return rule.rejectIds.includes(args.id) ? Promise.reject(rule.reject) : null;
    if (rule && rule.reject !== undefined) return Promise.reject(rule.reject);
    return rule;
  };`;

// Opens `part` with the given history and command answers in place.
export async function openWithAnswers(harness, part, { history = [], answers = {}, ...options } = {}) {
  const view = await harness.open(part, {
    ...options,
    initScripts: [answerScript({ get_history: history, ...answers })],
  });
  await view.page.waitForFunction(() => window.__calls.some((call) => call.name === 'get_history'));
  await settle(view);
  return view;
}

export const setAnswers = (view, answers) => view.page.evaluate((answers) => Object.assign(window.__answers, answers), answers);

// Lets pending promise callbacks of the page run.
export const settle = (view) => view.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));

export const held = (view) =>
  view.page.evaluate(() => window.__held.map(({ command, args }) => ({ command, args: JSON.parse(JSON.stringify(args)) })));

// Settles the oldest held call: resolves with `value`, or rejects with `error`.
export async function release(view, { value = null, error } = {}) {
  await view.page.evaluate(
    ({ value, error }) => {
      const call = window.__held.shift();
      if (error !== undefined) call.reject(error);
      else call.resolve(value);
    },
    { value, error: error ?? undefined },
  );
  await settle(view);
}

export const emit = (view, event, payload) =>
  view.page.evaluate(({ event, payload }) => window.__deliver(event, payload), { event, payload });

export const record = (id, status, { total = 0, downloaded = 0, url = `http://127.0.0.1/files/${id}.vpk`, filename } = {}) => ({
  id,
  url,
  filename: filename ?? `file-${id}.vpk`,
  path: `/downloads/file-${id}.vpk`,
  total_size: total,
  downloaded_size: downloaded,
  status,
  created_at: 1700000000 + id,
});

// What the user sees of item `id`; null when it is not listed.
export const item = (view, id) =>
  view.page.evaluate((id) => {
    const element = document.querySelector(`#dm-list .dm-item[data-id="${id}"]`);
    if (!element) return null;
    const part = (selector) => element.querySelector(selector);
    const pause = part('.action-pause');
    return {
      name: part('.dm-name').textContent,
      tooltip: part('.dm-name').title,
      status: part('.dm-status').textContent,
      speed: part('.dm-speed').textContent,
      width: part('.dm-progress-bar').style.width,
      opacity: part('.dm-progress-bar').style.opacity,
      failedBar: part('.dm-progress-bar').style.background !== '',
      completedTrack: part('.dm-progress-bg').classList.contains('completed'),
      pause: getComputedStyle(pause).display === 'none' ? null : `${pause.title}|${part('.dm-pause-label').textContent}`,
      folder: !part('.action-folder').classList.contains('disabled'),
      file: !part('.action-file').classList.contains('disabled'),
      ticked: part('.item-checkbox').checked,
      note: part('.dm-note')?.textContent ?? null,
    };
  }, id);

export const listedIds = (view) =>
  view.page.$$eval('#dm-list .dm-item', (items) => items.map((element) => Number(element.dataset.id)));

// The panel's list-wide state: footer, empty line, modes, selection.
export const panelState = (view) =>
  view.page.evaluate(() => {
    const panel = document.getElementById('download-manager');
    const selectAll = document.getElementById('dm-select-all');
    return {
      open: panel.classList.contains('open'),
      footer: getComputedStyle(document.getElementById('dm-footer')).display !== 'none',
      empty: document.querySelector('#dm-list .dm-empty')?.textContent ?? null,
      multiSelect: panel.classList.contains('multi-select-mode'),
      toggle: document.querySelector('#dm-multi-select-toggle .dm-toggle-label').textContent,
      togglePrimary: document.getElementById('dm-multi-select-toggle').classList.contains('primary'),
      selected: document.getElementById('dm-selected-count').textContent,
      selectAll: selectAll.indeterminate ? 'indeterminate' : selectAll.checked ? 'ticked' : 'clear',
      deleteEnabled: !document.getElementById('dm-delete-selected').classList.contains('disabled'),
      badge: getComputedStyle(document.getElementById('dm-count')).display === 'none' ? null : document.getElementById('dm-count').textContent,
    };
  });
