// The tool rail: one entry per tool of "/api/tools", with its icon and name,
// and the one-line description on hover or keyboard focus.
import { api } from './api.js';
import { $, el, error_view } from './dom.js';
import { tool_icon } from './icons.js';
import * as store from './state.js';

// The server sends the table keyed by tool key in sorted order; the rail
// shows the tools in the order users reach for them. Unknown keys follow.
const DISPLAY_ORDER = ['ultra_upscale', 'hd_backup', 'portrait_hd', 'old_photo_restore', 'cartoon_upscale', 'rh_ai_image',
  'img2img_workspace'];
// The image workspace is no tool of the server's table: it runs on the
// administration server's models and billing, and has a rail entry of its
// own so nobody mistakes it for RunningHub generation, which spends RH coins.
export const WORKSPACE_ENTRY = 'img2img_workspace';
const PAGE_ENTRIES = {
  [WORKSPACE_ENTRY]: { name: 'AI 图像工作台', icon: '', scale: 0, desc: '用账号服务的模型生成和编辑图片，按账号额度计费，不消耗 RH 币。' },
};
const LOCAL_TOOLS = new Set(['cartoon_upscale']);
const SAVED_TOOL_KEY = 'lumidrel.tool';

export function tool_runs_locally(key) {
  return LOCAL_TOOLS.has(key);
}

function where_of(key) {
  if (tool_runs_locally(key)) return '本机处理';
  if (key === 'rh_ai_image') return 'RunningHub · 消耗 RH 币';
  if (key === WORKSPACE_ENTRY) return '账号服务 · 按额度计费';
  return '云端处理';
}

function order_of(tools) {
  const known = DISPLAY_ORDER.filter((key) => key in tools);
  const rest = Object.keys(tools).filter((key) => !DISPLAY_ORDER.includes(key)).sort();
  return [...known, ...rest];
}

// The width below which the rail folds to icons (as in style.css).
const folded_rail = window.matchMedia('(max-width: 1000px)');

// ---- description tooltip -----------------------------------------------------

function show_tooltip(button, text) {
  const tip = $('#tooltip');
  tip.textContent = text;
  tip.hidden = false;
  const rect = button.getBoundingClientRect();
  const width = tip.offsetWidth;
  const height = tip.offsetHeight;
  const left = Math.min(rect.right + 10, window.innerWidth - width - 8);
  const top = Math.max(8, Math.min(rect.top + rect.height / 2 - height / 2, window.innerHeight - height - 8));
  tip.style.left = `${left}px`;
  tip.style.top = `${top}px`;
  button.setAttribute('aria-describedby', 'tooltip');
}

function hide_tooltip(button) {
  $('#tooltip').hidden = true;
  button?.removeAttribute('aria-describedby');
}

// ---- rail --------------------------------------------------------------------

function tool_button(key, tool) {
  const scale = Number(tool.scale) || 0;
  const button = el('button', {
    type: 'button', class: 'tool', role: 'radio', 'aria-checked': 'false', tabindex: '-1', dataset: { tool: key },
  },
  el('span', { class: 'tool-icon', 'aria-hidden': 'true' }, tool_icon(key, tool.icon)),
  el('span', { class: 'tool-text' },
    el('span', { class: 'tool-name', text: tool.name || key }),
    el('span', { class: 'tool-where', text: where_of(key) })),
  scale >= 2 ? el('span', { class: 'tool-scale', text: `${scale}×` }) : null);
  button.addEventListener('click', () => select_tool(key));
  // While the rail shows icons only, or cuts the name short, the hover text
  // names the tool too.
  const hover_text = () => {
    const name = button.querySelector('.tool-name');
    const cut = folded_rail.matches || (name && name.scrollWidth > name.clientWidth);
    return cut ? [tool.name || key, tool.desc].filter(Boolean).join('：') : tool.desc || '';
  };
  button.setAttribute('aria-label', tool.name || key);
  button.addEventListener('mouseenter', () => show_tooltip(button, hover_text()));
  button.addEventListener('mouseleave', () => hide_tooltip(button));
  button.addEventListener('focus', () => show_tooltip(button, hover_text()));
  button.addEventListener('blur', () => hide_tooltip(button));
  return button;
}

export function select_tool(key) {
  if (!(key in store.get('tools'))) return;
  store.set({ tool: key });
  try { localStorage.setItem(SAVED_TOOL_KEY, key); } catch { /* storage may be off */ }
}

function render_selection(key) {
  for (const button of document.querySelectorAll('#tool-list .tool')) {
    const on = button.dataset.tool === key;
    button.setAttribute('aria-checked', on ? 'true' : 'false');
    button.tabIndex = on ? 0 : -1;
  }
}

function on_keydown(event) {
  const buttons = Array.from(document.querySelectorAll('#tool-list .tool'));
  const index = buttons.indexOf(document.activeElement);
  if (index < 0) return;
  const step = { ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1 }[event.key];
  if (!step) return;
  event.preventDefault();
  const next = buttons[(index + step + buttons.length) % buttons.length];
  next.focus();
  select_tool(next.dataset.tool);
}

export async function load_tools() {
  const list = $('#tool-list');
  list.setAttribute('aria-busy', 'true');
  let tools;
  try {
    tools = { ...(await api.get('/api/tools')), ...PAGE_ENTRIES };
  } catch (err) {
    const retry = el('button', { type: 'button', class: 'ghost-button small', text: '重试' });
    retry.addEventListener('click', load_tools);
    list.replaceChildren(el('div', { class: 'rail-error', role: 'alert' }, el('p', {}, error_view(err)), retry));
    list.setAttribute('aria-busy', 'false');
    return;
  }
  const order = order_of(tools);
  list.replaceChildren(...order.map((key) => tool_button(key, tools[key])));
  list.setAttribute('aria-busy', 'false');
  store.set({ tools, tool_order: order });

  let saved = null;
  try { saved = localStorage.getItem(SAVED_TOOL_KEY); } catch { saved = null; }
  const initial = saved && saved in tools ? saved : order[0];
  if (initial) select_tool(initial);
  render_selection(store.get('tool'));
}

export function init_tools() {
  $('#tool-list').addEventListener('keydown', on_keydown);
  $('#tool-list').addEventListener('scroll', () => hide_tooltip(document.activeElement), { passive: true });
  store.watch('tool', render_selection);
}
