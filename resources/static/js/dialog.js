// The page's one modal dialog. The native <dialog> gives Esc-to-close and a
// focus trap for free; a click on the dimmed backdrop closes it too.
import { $ } from './dom.js';

let on_close = null;

export function init_dialog() {
  const dialog = $('#dialog');
  $('#dialog-close').addEventListener('click', () => dialog.close());
  dialog.addEventListener('click', (event) => {
    if (event.target === dialog) dialog.close();
  });
  dialog.addEventListener('close', () => {
    // The close event arrives a moment later; a dialog opened again since
    // then is not the one that closed.
    if (dialog.open) return;
    const fn = on_close;
    on_close = null;
    if (fn) fn();
  });
}

// title: text; content: a node or list of nodes; returns {body, close}.
export function open_dialog({ title, content, wide = false, onclose = null }) {
  const dialog = $('#dialog');
  if (dialog.open) dialog.close();
  $('#dialog-title').textContent = title;
  const body = $('#dialog-body');
  body.replaceChildren(...[content].flat().filter(Boolean));
  dialog.classList.toggle('wide', wide);
  on_close = onclose;
  dialog.showModal();
  return { body, close: () => dialog.close() };
}
