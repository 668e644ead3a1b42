// The results of RH AI生图: one card per picture (raw or composited over the
// main image, with the hint to reword the prompt when the masked area came
// back practically unchanged), the compositing controls of the picture on
// the stage (feather, direction and expansion with a live preview, and an
// apply that writes the full-size picture), and the history of generations,
// which reopens a generation with its compositing sources.
import { api } from './api.js';
import { el } from './dom.js';
import { toast_error } from './toast.js';
import { latest_wins } from './util.js';
import { gen } from './rh-gen-state.js';

const NO_CHANGE = 6.0;
const PREVIEW_DELAY_MS = 180;
const uploads = (name) => `/uploads/${encodeURIComponent(name)}`;

export function selected_card() {
  const index = gen.get('selected');
  return index === null ? null : gen.get('cards')[index] || null;
}

function card_src(card) {
  if (card.preview) return card.preview;
  if (card.show === 'composited' && card.composited) return card.composited;
  return uploads(card.raw);
}

function show_selected() {
  const card = selected_card();
  gen.set({ stage_src: card ? { after: card_src(card), before: card.main_url || null } : null });
}

function update_card(index, patch) {
  const cards = gen.get('cards').slice();
  cards[index] = { ...cards[index], ...patch };
  gen.set({ cards });
  if (index === gen.get('selected')) show_selected();
}

function cards_from(answer, { main_url = null, prompt = '' } = {}) {
  const files = answer.result_files || [];
  return files.map((raw, i) => {
    const masked = (answer.masked_files || [])[i] || null;
    const sources = (answer.mask_sources || [])[i] || null;
    const change = (answer.mask_changes || [])[i];
    return {
      raw,
      composited: masked ? uploads(masked) : null,
      sources,
      change: typeof change === 'number' ? change : null,
      main_url: main_url || (sources ? uploads(sources.main) : null),
      show: masked ? 'composited' : 'raw',
      preview: null,
      prompt,
    };
  });
}

export function add_generation(answer, context) {
  const cards = [...cards_from(answer, context), ...gen.get('cards')];
  gen.set({ cards, selected: 0 });
  show_selected();
}

// ---- cards ----------------------------------------------------------------------------

function render_cards(list) {
  const cards = gen.get('cards');
  list.replaceChildren(...cards.map((card, index) => {
    const thumb = el('button', { type: 'button', class: 'rh-card-thumb', 'aria-label': `查看第 ${index + 1} 张` },
      el('img', { src: card_src(card), alt: card.prompt || '生成结果', loading: 'lazy' }));
    thumb.addEventListener('click', () => {
      gen.set({ selected: index, view: 'result' });
      show_selected();
    });
    const toggle = el('button', {
      type: 'button', class: 'ghost-button small rh-card-toggle', disabled: !card.composited,
      text: card.show === 'composited' ? '看原始结果' : '看合成结果',
      title: card.composited ? '在原始结果与融合回主图的合成图之间切换' : '没有遮罩，只有原始结果',
    });
    toggle.addEventListener('click', () => {
      update_card(index, { show: card.show === 'composited' ? 'raw' : 'composited', preview: null });
      gen.set({ selected: index, view: 'result' });
      show_selected();
    });
    const state = el('span', { class: 'rh-card-state', text: card.show === 'composited' && card.composited ? '合成' : '原始' });
    const download = el('a', { class: 'ghost-button small', href: card_src(card), download: '', text: '下载' });
    const hint = card.change !== null && card.change < NO_CHANGE
      ? el('p', { class: 'rh-card-hint', role: 'note', text: '遮罩区域几乎没有变化：换个说法描述要改成什么，再生成一次。' })
      : null;
    return el('div', {
      class: 'rh-card', role: 'listitem', 'aria-selected': index === gen.get('selected') ? 'true' : 'false', dataset: { file: card.raw },
    }, thumb, el('div', { class: 'rh-card-actions' }, state, toggle, download), hint);
  }));
}

// ---- compositing of the picture on the stage -----------------------------------------

function mount_composite(tools) {
  const feather = el('input', { type: 'range', id: 'rh-gen-feather', min: '0', max: '60', step: '1', value: '12' });
  const feather_auto = el('input', { type: 'checkbox', id: 'rh-gen-feather-auto', checked: true });
  const feather_value = el('span', { class: 'rh-gen-value', id: 'rh-gen-feather-value', text: '自动' });
  const direction = el('select', { class: 'input select', id: 'rh-gen-direction' },
    el('option', { value: 'in', text: '向内' }), el('option', { value: 'out', text: '向外' }), el('option', { value: 'both', text: '双向' }));
  const expand = el('input', { type: 'range', id: 'rh-gen-expand', min: '0', max: '60', step: '1', value: '0' });
  const expand_value = el('span', { class: 'rh-gen-value', id: 'rh-gen-expand-value', text: '0' });
  const apply = el('button', { type: 'button', class: 'ghost-button small', id: 'rh-gen-apply', text: '应用' });
  const status = el('span', { class: 'rh-gen-composite-status', id: 'rh-gen-composite-status', 'aria-live': 'polite' });
  const box = el('div', { class: 'rh-gen-composite', role: 'group', 'aria-label': '合成设置' },
    el('label', { for: 'rh-gen-feather', text: '羽化' }), feather, feather_value,
    el('label', { class: 'check' }, feather_auto, el('span', { text: '自动' })),
    el('label', { for: 'rh-gen-direction', text: '方向' }), direction,
    el('label', { for: 'rh-gen-expand', text: '扩展' }), expand, expand_value,
    apply, status);
  tools.replaceChildren(box);

  const params = (card) => {
    const body = { file: card.raw, direction: direction.value, expand: Number(expand.value) };
    if (!feather_auto.checked) body.feather = Number(feather.value);
    return body;
  };
  const begin = latest_wins();
  let timer = null;
  const preview = () => {
    const index = gen.get('selected');
    const card = selected_card();
    if (!card?.sources) return;
    const still_latest = begin();
    status.textContent = '预览中…';
    api.post('/api/rh-ai-image/composite-preview', params(card)).then((answer) => {
      if (!still_latest()) return;
      status.textContent = '预览（未应用）';
      update_card(index, { preview: answer.url, show: 'composited' });
    }).catch((err) => {
      if (!still_latest()) return;
      status.textContent = '';
      toast_error(err);
    });
  };
  const changed = () => {
    feather_value.textContent = feather_auto.checked ? '自动' : String(feather.value);
    expand_value.textContent = String(expand.value);
    clearTimeout(timer);
    timer = setTimeout(preview, PREVIEW_DELAY_MS);
  };
  for (const control of [feather, expand]) control.addEventListener('input', changed);
  feather.addEventListener('input', () => { feather_auto.checked = false; });
  for (const control of [feather_auto, direction]) control.addEventListener('change', changed);

  apply.addEventListener('click', async () => {
    const index = gen.get('selected');
    const card = selected_card();
    if (!card?.sources) return;
    apply.disabled = true;
    status.textContent = '正在应用…';
    try {
      const answer = await api.post('/api/rh-ai-image/composite-apply', params(card));
      update_card(index, { composited: answer.url, preview: null, show: 'composited' });
      status.textContent = `已应用（${answer.width} × ${answer.height}）`;
    } catch (err) {
      status.textContent = '';
      toast_error(err);
    } finally {
      apply.disabled = !selected_card()?.sources;
    }
  });

  const render = () => {
    const card = selected_card();
    const usable = Boolean(card?.sources);
    for (const control of [feather, feather_auto, direction, expand, apply]) control.disabled = !usable;
    box.title = usable ? '' : '这张结果没有遮罩素材，不能重新合成';
  };
  gen.watch(['selected', 'cards'], render);
  render();
}

// ---- history ----------------------------------------------------------------------------

function parse(text, fallback) {
  try {
    const value = JSON.parse(text);
    return value ?? fallback;
  } catch {
    return fallback;
  }
}

// Only the newest reading is shown, and none that started before a delete
// (it could bring the deleted row back).
const begin_history = latest_wins();
let history_epoch = 0;

export async function load_history() {
  const still_latest = begin_history();
  const epoch = history_epoch;
  gen.set({ history: { ...gen.get('history'), status: 'loading' } });
  try {
    const reply = await api.get('/api/process_history?limit=50');
    if (!still_latest()) return;
    if (epoch !== history_epoch) {
      load_history();
      return;
    }
    const rows = (Array.isArray(reply.history) ? reply.history : []).filter((row) => row.tool === 'rh_ai_image');
    gen.set({ history: { status: 'ready', rows } });
  } catch (err) {
    if (!still_latest()) return;
    gen.set({ history: { status: 'error', rows: [] } });
    toast_error(err);
  }
}

async function reopen(row) {
  const params = parse(row.params, {});
  const files = parse(row.result_files, []);
  const sources = Array.isArray(params.mask_sources) ? params.mask_sources : [];
  const masked = Array.isArray(params.masked_files) ? params.masked_files : [];
  // A result whose sidecar went missing is linked to its sources again; one
  // whose sources were swept keeps only its raw picture.
  const kept = await Promise.all(files.map(async (file, i) => {
    const source = sources[i];
    if (!source) return null;
    try {
      await api.post('/api/rh-ai-image/ensure-mask-source', { file, main: source.main, mask: source.mask });
      return source;
    } catch {
      return null;
    }
  }));
  const answer = { result_files: files, masked_files: masked.map((m, i) => (kept[i] ? m : null)), mask_sources: kept };
  gen.set({ cards: cards_from(answer, { prompt: row.prompt || '' }), selected: files.length ? 0 : null, view: 'result' });
  show_selected();
}

function render_history(list) {
  const { status, rows } = gen.get('history');
  list.dataset.status = status;
  if (status === 'loading' && !rows.length) {
    list.replaceChildren(el('p', { class: 'empty-note', text: '正在读取生成记录…' }));
    return;
  }
  if (!rows.length) {
    list.replaceChildren(el('p', { class: 'empty-note', text: '还没有生成记录' }));
    return;
  }
  list.replaceChildren(...rows.map((row) => {
    const params = parse(row.params, {});
    const files = parse(row.result_files, []);
    const open = el('button', { type: 'button', class: 'ghost-button small rh-history-open', text: '打开' });
    const remove = el('button', { type: 'button', class: 'ghost-button small danger rh-history-delete', text: '删除' });
    open.addEventListener('click', () => reopen(row).catch(toast_error));
    remove.addEventListener('click', async () => {
      remove.disabled = true;
      try {
        await api.delete(`/api/rh-ai-image/history/${encodeURIComponent(row.id)}`);
        history_epoch += 1;
        gen.set({ history: { status: 'ready', rows: gen.get('history').rows.filter((r) => r.id !== row.id) } });
      } catch (err) {
        remove.disabled = false;
        toast_error(err);
      }
    });
    const facts = [params.tier, params.ratio, `${files.length} 张`, row.status === 'done' ? '' : row.status === 'canceled' ? '已取消' : '未完成']
      .filter(Boolean).join(' · ');
    return el('div', { class: 'history-row rh-history-row', role: 'listitem', dataset: { id: String(row.id) } },
      el('div', { class: 'rh-history-text' },
        el('span', { class: 'rh-history-prompt', text: row.prompt || '（无提示词）' }),
        el('span', { class: 'rh-history-facts', text: facts })),
      open, remove);
  }));
}

export function mount_results(root, result_tools) {
  const tab_results = el('button', { type: 'button', role: 'tab', class: 'tab', id: 'rh-gen-tab-results', 'aria-controls': 'rh-gen-results', text: '结果', 'aria-selected': 'true' });
  const tab_history = el('button', { type: 'button', role: 'tab', class: 'tab', id: 'rh-gen-tab-history', 'aria-controls': 'rh-gen-history', text: '生成记录', 'aria-selected': 'false' });
  const results = el('div', { class: 'rh-card-list', id: 'rh-gen-results', role: 'list' });
  const history = el('div', { class: 'rh-history-list', id: 'rh-gen-history', role: 'list', hidden: true });
  root.replaceChildren(
    el('div', { class: 'tray-head' }, el('div', { class: 'tabs', role: 'tablist', 'aria-label': 'AI 生图结果与生成记录' }, tab_results, tab_history)),
    results, history);
  const pick = (on_history) => {
    tab_results.setAttribute('aria-selected', on_history ? 'false' : 'true');
    tab_history.setAttribute('aria-selected', on_history ? 'true' : 'false');
    results.hidden = on_history;
    history.hidden = !on_history;
    if (on_history) load_history();
  };
  tab_results.addEventListener('click', () => pick(false));
  tab_history.addEventListener('click', () => pick(true));
  gen.watch(['cards', 'selected'], () => render_cards(results));
  gen.watch('history', () => render_history(history));
  render_cards(results);
  render_history(history);
  mount_composite(result_tools);
}
