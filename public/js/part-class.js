// Runs in the head, before the body exists: marks the root with the page's
// part at once, and the body once it has been parsed. The part named in the
// address wins over the one the view's init script set; in the application
// the page is loaded without a query, so window.__PART__ decides.
'use strict';
(function () {
  const part = new URLSearchParams(location.search).get('part') || window.__PART__;
  if (!part) return;
  document.documentElement.classList.add('part-' + part);
  document.addEventListener('DOMContentLoaded', () => document.body.classList.add('part-' + part));
})();
