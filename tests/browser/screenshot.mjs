// A full-page screenshot of one dashboard page, signed in with the token (read from a file, so
// it shows in no process list), in headless Debian Chromium.
// Usage: node screenshot.mjs <url> <token file or -> <out.png> [<width> <height>]
// With a width and height, only that first screenful is saved (a small picture for the README).
// EXPECT_TEXT, a JSON object of CSS selectors and texts ({"#reports-in-range":"6"}), makes it
// read those elements after the screenshot and fail unless each shows its text.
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
    const expected = JSON.parse(process.env.EXPECT_TEXT || '{}');
    const wrong = [];
    for (const [selector, text] of Object.entries(expected)) {
        const shown = await page.textContent(selector, { timeout: 5000 }).catch(() => null);
        console.log(`${selector}: ${JSON.stringify(shown)}`);
        if (shown !== text)
            wrong.push(`${selector} shows ${JSON.stringify(shown)}, not ${JSON.stringify(text)}`);
    }
    if (wrong.length)
        throw new Error(`${url}: ${wrong.join('; ')}`);
} finally {
    await browser.close();
}
