// Steps of the workbench that several browser tests take: signing in with a
// RunningHub key added through the key manager, and choosing a tool.
import { open_signed_in } from './program.mjs';

// Signs in and gives the account its RunningHub key (worth 100 on a fresh
// fake) through the key manager.
export async function open_with_key(page, server, { runninghub, account, password, key }) {
  await runninghub.reset();
  await runninghub.add_key(key, 100);
  await open_signed_in(page, server, account, password);
  await page.locator('#rh-key-button').click();
  const add = page.locator('#dialog #rh-key-add');
  await add.locator('input[name="api_key"]').fill(key);
  await add.locator('button[type="submit"]').click();
  await page.locator('#dialog #rh-key-list .key-row').waitFor();
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.getElementById('rh-balance').textContent === '余额 100');
}

// Picks the tool from the rail and waits for its options.
export async function choose_tool(page, key) {
  await page.locator(`#tool-list .tool[data-tool="${key}"]`).click();
  await page.waitForFunction((name) => document.getElementById('options-name').textContent === name,
    await page.locator(`#tool-list .tool[data-tool="${key}"] .tool-name`).textContent());
}
