// A full-page screenshot of one dashboard page, signed in with the token (read from a file, so
// it shows in no process list), in headless Debian Chromium.
// Usage: node screenshot.mjs <url> <token file or -> <out.png> [<width> <height>]
// With a width and height, only that first screenful is saved (a small picture for the README).
import { readFileSync } from 'node:fs';
import { launchDebianChromium, skippedStatus } from './launch-chromium.mjs';

const [url, tokenFile, out, width, height] = process.argv.slice(2);
const screenful = width && height ? { width: Number(width), height: Number(height) } : null;
const token = tokenFile === '-' ? '' : readFileSync(tokenFile, 'utf8').split('\n')[0].trim();
const browser = await launchDebianChromium();
if (!browser)
    process.exit(skippedStatus);
try {
    const context = await browser.newContext({
        viewport: screenful || { width: 1400, height: 1000 },
        extraHTTPHeaders: token ? { Authorization: `Bearer ${token}` } : {},
    });
    const page = await context.newPage();
    const response = await page.goto(url);
    if (!response || response.status() !== 200)
        throw new Error(`${url} answered ${response ? response.status() : 'nothing'}`);
    await page.screenshot({ path: out, fullPage: !screenful });
} finally {
    await browser.close();
}
