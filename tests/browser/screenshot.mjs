// Screenshots of the page for design review, not a test:
//   LUMIDREL_BUILD_DIR=build node tests/browser/screenshot.mjs OUT_DIR [WIDTHxHEIGHT ...]
// Saves, for each size (default 1400x900 and 900x600), OUT_DIR/signin-<W>x<H>.png
// (the page as it opens), OUT_DIR/workbench-<W>x<H>.png (signed in, three
// generated pictures and a refused file imported, the first one shown) and
// OUT_DIR/refused-<W>x<H>.png (the refused file shown), OUT_DIR/keys-<W>x<H>.png
// (the key manager with a working and a refused key), OUT_DIR/failure-<W>x<H>.png
// (a run RunningHub refused as busy, its details open) and
// OUT_DIR/workspace-<W>x<H>.png (the image workspace with a main image and a
// painted mask) and OUT_DIR/rh-gen-<W>x<H>.png (RunningHub generation with a
// main image).
import path from 'node:path';
import fs from 'node:fs/promises';
import { expect_signed_in, launch_browser, new_context, sign_in, start_server } from './program.mjs';
import { start_fake_admin } from './fake_admin.mjs';
import { start_fake_runninghub } from './fake_runninghub.mjs';
import { drop_files } from './pictures.mjs';

const [out_dir = '.', ...sizes] = process.argv.slice(2);
const wanted = (sizes.length ? sizes : ['1400x900', '900x600']).map((text) => {
  const [width, height] = text.split('x').map(Number);
  return { width, height };
});

// A gradient picture drawn by the browser itself, as PNG bytes.
async function sample_png(page, width, height, hue) {
  const data_url = await page.evaluate(([w, h, base]) => {
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const g = canvas.getContext('2d');
    const grad = g.createLinearGradient(0, 0, w, h);
    grad.addColorStop(0, `hsl(${base}, 55%, 62%)`);
    grad.addColorStop(1, `hsl(${base + 60}, 45%, 28%)`);
    g.fillStyle = grad;
    g.fillRect(0, 0, w, h);
    g.fillStyle = 'rgba(255,255,255,0.85)';
    g.beginPath();
    g.arc(w * 0.68, h * 0.34, Math.min(w, h) * 0.12, 0, Math.PI * 2);
    g.fill();
    g.fillStyle = `hsl(${base + 120}, 30%, 18%)`;
    g.beginPath();
    g.moveTo(0, h);
    g.lineTo(w * 0.35, h * 0.45);
    g.lineTo(w * 0.6, h * 0.75);
    g.lineTo(w * 0.8, h * 0.55);
    g.lineTo(w, h);
    g.fill();
    return canvas.toDataURL('image/png');
  }, [width, height, hue]);
  return Buffer.from(data_url.split(',')[1], 'base64');
}

await fs.mkdir(out_dir, { recursive: true });
// Signed in for real (against the fake administration server), so that the
// workbench shows stored images.
const fake = await start_fake_admin();
await fake.add_account('designer', 'Designer-Review-1');
await fake.image.set_config('v1', {
  models: [{
    id: 'image-pro', name: '图像专业版', model_config_id: 'cfg-12', resolutions: ['1K', '2K'], ratios: ['1:1', '4:3', '3:4'],
    max_count: 2, supports_mask: true, supports_references: true, max_references: 2,
  }],
});
const runninghub = await start_fake_runninghub();
await runninghub.add_key('rh-design-review-0123456789', 100);
await runninghub.add_key('rh-design-revoked-9876543210', 0, { revoked: true });
const server = await start_server({
  env: { ADMIN_SERVER_URL: fake.url, LUMIDREL_RH_BASE: runninghub.url, LUMIDREL_TEST_EXTRA_CA_FILE: fake.edge.ca_file },
});
await fake.edge.set_origins([server.baseUrl]);
const browser = await launch_browser({ extra_args: [`--ignore-certificate-errors-spki-list=${fake.edge.spki}`] });
const shot = async (page, name, size) => {
  const file = path.join(out_dir, `${name}-${size}.png`);
  await page.screenshot({ path: file });
  console.log(file);
};
try {
  for (const viewport of wanted) {
    const context = await new_context(browser, { viewport });
    try {
      const page = await context.newPage();
      await page.goto(server.baseUrl);
      await page.waitForSelector('html[data-ready="true"]');
      await page.waitForTimeout(400);
      const size = `${viewport.width}x${viewport.height}`;
      const signin = path.join(out_dir, `signin-${size}.png`);
      await page.screenshot({ path: signin });
      console.log(signin);

      await sign_in(page, 'designer', 'Designer-Review-1');
      await expect_signed_in(page, 'designer');
      await page.setInputFiles('#file-input', [
        { name: '海边日落.png', mimeType: 'image/png', buffer: await sample_png(page, 1600, 1000, 20) },
        { name: '产品主图-白底.png', mimeType: 'image/png', buffer: await sample_png(page, 1000, 1000, 200) },
        { name: '老照片扫描件.png', mimeType: 'image/png', buffer: await sample_png(page, 900, 1200, 40) },
        { name: '动图.gif', mimeType: 'image/gif', buffer: Buffer.from('GIF89a') },
      ]);
      await page.waitForFunction(() => [...document.querySelectorAll('#queue-list .tray-item')]
        .every((item) => item.dataset.status !== 'uploading'));
      await page.locator('#queue-list .tray-item').first().click();
      await page.hover('#tool-list .tool:nth-child(2)');
      await page.waitForTimeout(300);
      const workbench = path.join(out_dir, `workbench-${size}.png`);
      await page.screenshot({ path: workbench });
      console.log(workbench);
      await page.locator('#queue-list .tray-item').last().click();
      const refused = path.join(out_dir, `refused-${size}.png`);
      await page.screenshot({ path: refused });
      console.log(refused);

      // The key manager: a working key and one RunningHub refuses.
      await page.locator('#rh-key-button').click();
      const add = page.locator('#dialog #rh-key-add');
      for (const key of ['rh-design-review-0123456789', 'rh-design-revoked-9876543210']) {
        if (await page.locator('#dialog #rh-key-list .key-row', { hasText: key.slice(-4) }).count()) continue;
        await add.locator('input[name="api_key"]').fill(key);
        await add.locator('button[type="submit"]').click();
        await page.waitForTimeout(800);
      }
      await page.waitForTimeout(600);
      await shot(page, 'keys', size);
      await page.keyboard.press('Escape');

      // A run RunningHub refuses as busy, with its details open.
      await page.locator('#tool-list .tool[data-tool="hd_backup"]').click();
      await page.locator('#queue-list .tray-item').first().click();
      await runninghub.set_reply('/task/openapi/create', 429, 'Too Many Requests', { once: true });
      await page.locator('#run-button').click();
      await page.waitForSelector('#queue-list .tray-item[data-status="failed"]');
      await page.locator('#stage-strip .stage-failure summary').click();
      await page.waitForTimeout(300);
      await shot(page, 'failure', size);

      // The image workspace with a main image and a stroke of mask.
      await page.locator('#tool-list .tool[data-tool="img2img_workspace"]').click();
      await page.waitForFunction(() => {
        const text = document.getElementById('img2img-hint')?.textContent;
        return text && !text.startsWith('正在读取');
      });
      await drop_files(page, [{ name: '商品图.png', type: 'image/png', data: await sample_png(page, 1200, 900, 280) }]);
      await page.waitForSelector('#img2img-main-view .mask-canvas', { timeout: 10000 }).catch(() => {});
      const canvas = await page.locator('#img2img-main-view .mask-canvas').boundingBox().catch(() => null);
      if (canvas) {
        await page.mouse.move(canvas.x + canvas.width * 0.3, canvas.y + canvas.height * 0.4);
        await page.mouse.down();
        await page.mouse.move(canvas.x + canvas.width * 0.6, canvas.y + canvas.height * 0.5, { steps: 8 });
        await page.mouse.up();
      }
      await page.fill('#img2img-prompt', '把背景换成木质桌面，柔和的自然光').catch(() => {});
      await page.waitForTimeout(300);
      await shot(page, 'workspace', size);

      // RunningHub generation with a main image.
      await page.locator('#tool-list .tool[data-tool="rh_ai_image"]').click();
      await drop_files(page, [{ name: '海报底图.png', type: 'image/png', data: await sample_png(page, 1200, 800, 120) }]);
      await page.waitForTimeout(1200);
      await shot(page, 'rh-gen', size);
    } finally {
      await context.close();
    }
  }
} finally {
  await browser.close();
  await server.stop();
  await fake.stop();
  await runninghub.stop();
}
