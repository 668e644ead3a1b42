// The fake RunningHub OpenAPI (tests/fakes) as a process of its own, for
// browser tests: start_fake_runninghub() runs build/tests/bin/fake_runninghub
// and scripts it through its "/__fake/" control routes. Point the program's
// RunningHub base address at `url`.
import { start_fake_program } from './fake_program.mjs';

export async function start_fake_runninghub() {
  const { url, control, stop } = await start_fake_program('fake_runninghub');
  return {
    url,
    add_key: (api_key, balance, { revoked = false } = {}) => control('POST', 'keys', { api_key, balance, revoked }),
    revoke_key: (api_key) => control('POST', 'revoke', { api_key }),
    // body: text sent as it is, or a value sent as JSON. once: only the next
    // request of the path, after any replies already queued for it.
    set_reply: (route, status, body, { once = false, content_type } = {}) =>
      control('POST', 'reply', { path: route, status, body, once, ...(content_type ? { content_type } : {}) }),
    set_delay: (route, ms, { once = false } = {}) => control('POST', 'delay', { path: route, ms, once }),
    // The next `count` requests of the path answer HTTP 500 (or, with close,
    // lose their connection); then the path answers normally.
    fail_next: (route, count = 1, { close = false } = {}) => control('POST', 'fail', { path: route, count, close }),
    // Script of the next submitted task: { task_id, statuses: ['QUEUED', ...] or
    // steps: [{ status, percent, queue_ahead, extra }], failure_message,
    // consume_coins, outputs, submit_extra }.
    next_task: (script) => control('POST', 'tasks', script),
    tasks: () => control('GET', 'tasks'),
    requests: (route = '') => control('GET', `requests?path=${encodeURIComponent(route)}`),
    // The realtime progress feed beside the fake: its address (put it in a
    // task's submit_extra.netWssUrl), and what its next connection sends.
    feed_url: async () => (await control('GET', 'feed')).url,
    next_feed: (messages, { pause_ms = 0 } = {}) => control('POST', 'feed', { messages, pause_ms }),
    // Back to a fresh fake: no keys, tasks, uploads, scripts or records.
    reset: () => control('POST', 'reset', {}),
    stop,
  };
}
