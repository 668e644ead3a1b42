// Failures of the tools, told in our words. A failure that carries an outside
// service's raw text (an HTTP status, English from RunningHub, a GPU's
// complaint) leads with one sentence of what happened and what to do; the
// text as it came and the diagnostic id stay behind "详情". A message the
// server wrote for the user in Chinese is shown as it is.
import { copy_text, el } from './dom.js';
import * as store from './state.js';

// The prefix the processing routes put before a failure's text; a page that
// adds its own would show it twice.
const PREFIX = /^(?:处理失败\s*[:：]\s*)+/;

// Known causes, the first that matches wins. advice(tool) may name what the
// tool itself offers.
const CAUSES = [
  {
    test: /out of memory|\bOOM\b|显存不足|CUDA error/i,
    text: (tool) => (mentions_fast_mode(tool)
      ? '云端显存不足，图片对这台机器太大。请改用“快速模式（Plus）”再试，或先缩小图片。'
      : '云端显存不足，图片对这台机器太大。请先缩小图片，或稍后再试。'),
  },
  {
    test: /HTTP 429|Too Many Requests|rate limit|请求过于频繁|TASK_QUEUE_MAXED|队列已满|服务繁忙|busy/i,
    text: () => '云端服务现在很忙。请等一两分钟后重试。',
  },
  {
    test: /APIKEY_INVALID|API ?KEY|密钥无效|apikey/i,
    text: () => 'RunningHub 不认这个密钥。请在“密钥管理”中检查或换一个密钥。',
  },
  {
    test: /余额不足|INSUFFICIENT|balance|coins? not enough/i,
    text: () => 'RunningHub 余额不足。请充值，或在“密钥管理”中换用有余额的密钥。',
  },
  {
    test: /timed? ?out|timeout|超时/i,
    text: () => '云端长时间没有回应。请稍后重试。',
  },
  {
    test: /HTTP 5\d\d|Bad Gateway|Service Unavailable|Internal Server Error/i,
    text: () => '云端服务暂时出了问题。请稍后重试。',
  },
  {
    test: /connect|network|网络|无法连接|resolve|refused/i,
    text: () => '连不上云端服务。请检查网络后重试。',
  },
];

// A text we did not write: English words, an HTTP status, a stack of codes.
const RAW = /[A-Za-z]{3,}|HTTP\s*\d{3}/;
const FALLBACK = '处理没有完成。请重试；一直失败时，请打开“详情”复制诊断编号联系客服。';

function mentions_fast_mode(tool) {
  const info = store.get('tools')?.[tool];
  return /快速模式/.test(info?.desc || '') || tool === 'ultra_upscale';
}

// {summary, detail, diag_id}: summary is the sentence to lead with; detail
// the text as it came (without a doubled prefix), '' when it says nothing
// more than the summary.
export function explain_failure(err, { tool = null } = {}) {
  const raw = typeof err === 'string' ? err : err?.message || err?.error || '';
  const diag_id = typeof err === 'object' && err?.diag_id ? String(err.diag_id) : '';
  const text = String(raw).replace(PREFIX, '').trim();
  const cause = CAUSES.find((entry) => entry.test.test(text));
  // A submission whose answer was lost may have started all the same: a
  // retry could pay twice.
  const maybe_started = /任务可能已在/.test(text) ? '这次提交可能已在 RunningHub 开始运行，重试前请先在 RunningHub 的任务列表中查看。' : '';
  if (cause) return { summary: cause.text(tool) + maybe_started, detail: text, diag_id };
  if (!text || RAW.test(text)) return { summary: maybe_started || FALLBACK, detail: text, diag_id };
  // The server's own words for the user.
  return { summary: text, detail: '', diag_id };
}

// The failure as one line, and the "详情" toggle with the text as it came
// and the diagnostic id (with a copy button) when there is either.
export function failure_view(err, { tool = null } = {}) {
  const { summary, detail, diag_id } = explain_failure(err, { tool });
  const view = el('div', { class: 'failure-view' }, el('p', { class: 'failure-summary', text: summary }));
  if (detail || diag_id) {
    const copy = diag_id ? el('button', { type: 'button', class: 'link-button small diag-copy', text: '复制诊断编号' }) : null;
    copy?.addEventListener('click', async () => {
      copy.textContent = (await copy_text(diag_id)) ? '已复制' : '复制失败';
    });
    view.append(el('details', { class: 'failure-details' },
      el('summary', { text: '详情' }),
      detail ? el('p', { class: 'failure-detail', text: detail }) : null,
      diag_id ? el('p', { class: 'diag' }, el('span', { text: `诊断编号 ${diag_id}` }), copy) : null));
  }
  return view;
}
