// The dashboard in a real browser: a store seeded with the tests' known data set, served by
// orbel-dashboard-dev; Chromium signs in and comes back to the page it asked for, reads the
// numbers from the pages' tables, sorts them, follows the date presets, checks that a product
// named like an HTML tag shows as text and runs nothing, hovers a chart for its tooltip, lays the
// Products page out at 390 px and in dark mode, and saves screenshots of each.
// Usage: node dashboard.test.mjs <orbel-dashboard-dev> <screenshot.png>
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { launchDebianChromium, skippedStatus } from './launch-chromium.mjs';

const [serverPath, screenshotPath] = process.argv.slice(2);
const shots = dirname(screenshotPath);
const token = 'browser-test-token';
const range = 'from=2026-03-01&to=2026-04-30';
const hostileName = '<img src=x onerror=alert(1)>';
const failures = [];
const skip = new Error('skipped');
let skipped = false;

function check(condition, message) {
    if (!condition)
        failures.push(message);
}

function equal(actual, expected, what) {
    check(JSON.stringify(actual) === JSON.stringify(expected),
          `${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

function startServer(dir) {
    const tokenFile = join(dir, 'token');
    writeFileSync(tokenFile, token + '\n', { mode: 0o600 });
    const child = spawn(serverPath, ['--db', join(dir, 'store.db'), '--seed', '--token-file', tokenFile],
                        { stdio: ['pipe', 'pipe', 'inherit'] });
    return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('the server did not start in 60 s')), 60000);
        let output = '';
        child.stdout.on('data', (data) => {
            output += data;
            const match = /listening on 127\.0\.0\.1:(\d+)/.exec(output);
            if (match) {
                clearTimeout(timer);
                resolve({ child, base: `http://127.0.0.1:${match[1]}` });
            }
        });
        child.on('exit', (code) => reject(new Error(`the server exited with ${code}`)));
    });
}

/** The text of every cell of the table's body rows, row by row. */
async function tableRows(page, id) {
    return page.$$eval(`#${id} tbody tr`, (rows) =>
        rows.map((row) => Array.from(row.cells, (cell) => cell.textContent)));
}

const dir = mkdtempSync(join(tmpdir(), 'orbel-dashboard-browser-'));
let server;
let browser;
try {
    server = await startServer(dir);
    browser = await launchDebianChromium();
    if (!browser)
        throw skip;
    const context = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
    const page = await context.newPage();
    const dialogs = [];
    const problems = [];
    page.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.dismiss(); });
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    page.on('console', (message) => {
        // The 401s asked for above (and a missing favicon) are logged as failed loads.
        if (message.type() === 'error' && !message.text().startsWith('Failed to load resource'))
            problems.push(`console: ${message.text()}`);
    });

    // Without the token every page and the API answer 401; the page offers the login form.
    for (const path of ['/', '/products', '/templates', '/reports', '/api/overview']) {
        const response = await page.goto(`${server.base}${path}?${range}`);
        equal(response.status(), 401, `${path} without the token`);
    }
    check(await page.goto(`${server.base}/products?${range}`).then(() => page.$('form.login')) !== null,
          'the 401 page shows the login form');

    await page.fill('input[name=token]', 'not the token');
    await Promise.all([page.waitForLoadState(), page.click('button[type=submit]')]);
    check(await page.$('p.problem') !== null, 'a wrong token is refused');
    await page.fill('input[name=token]', token);
    const [login] = await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    equal(login.status(), 200, 'the page after signing in');
    equal(page.url(), `${server.base}/products?${range}`, 'signing in returns to the page asked for');

    await page.goto(`${server.base}/?${range}`);
    equal(await page.textContent('#reports-in-range'), '6', 'reports in the range');
    equal(await page.textContent('#quarantined'), '1', 'quarantined bodies');
    equal(await page.textContent('#repeats-dropped'), '3', 'repeats dropped');
    equal(await page.textContent('#busy-answers'), '7', '503s answered');
    equal(await page.textContent('#last-report'), '2026-04-01T08:00:00.000Z (type feedback)',
          'last report received');
    const days = await tableRows(page, 'reports-per-day');
    equal(days.length, 61, 'days in March and April');
    equal(days[1], ['2026-03-02', '1', '1', '0', '2'], 'reports of 2026-03-02');
    equal(days[31], ['2026-04-01', '0', '0', '1', '1'], 'reports of 2026-04-01');
    const charts = await page.$$('canvas');
    check(charts.length === 1, `one chart on the overview, found ${charts.length}`);
    await page.screenshot({ path: screenshotPath, fullPage: true });

    await page.goto(`${server.base}/products?${range}&group=week`);
    const products = await tableRows(page, 'product-totals');
    // Nothing was reported in the 61 days before March, so every count is new.
    equal(products, [['p-editor', 'Editor', '2', '\u25b2 new', '13', '\u25b2 new', '4', '\u25b2 new',
                      '30.8% of 13', '-', '3'],
                     ['p-xss', hostileName, '2', '\u25b2 new', '2', '\u25b2 new', '0', '-',
                      '0.0% of 2', '-', '1']], 'product totals');
    equal(await page.$$eval('img', (images) => images.length), 0, 'no image element on the page');
    equal((await tableRows(page, 'product-opens-trend')).slice(0, 3),
          [['week of 2026-02-23 (partial)', '0', '0'], ['week of 2026-03-02', '10', '2'],
           ['week of 2026-03-09', '3', '0']], 'opens per week');
    equal(await tableRows(page, 'product-versions'),
          [['1.0', 'p-editor', 'Editor', '1', '4', '1', '25.0% of 4', '1', '4.00'],
           ['1.0', 'p-xss', hostileName, '2', '2', '0', '0.0% of 2', '1', '2.00'],
           ['1.1', 'p-editor', 'Editor', '1', '9', '3', '33.3% of 9', '2', '4.50']],
          'by host version, with opens per report');

    // Host versions by opens per report, by major.minor, with a trend line for each.
    await page.goto(`${server.base}/products?${range}&group=month&versions=minor`);
    equal(await tableRows(page, 'host-versions'),
          [['1.1', '2', '9', '4.50', '-'], ['1.0', '1', '6', '6.00', '-']], 'host versions per report');
    equal(await page.$$eval('figure:has(#version-opens-per-report) canvas', (found) => found.length), 1,
          'a chart of opens per report by version');
    equal(await page.inputValue('select[name=versions]'), 'minor', 'the grouping shown');

    await page.goto(`${server.base}/templates?${range}&group=month`);
    equal(await tableRows(page, 'template-ranking'),
          [['1', 'Classic', '4', '0', '4', '\u25b2 new'], ['2', 'Minimal', '2', '0', '2', '\u25b2 new'],
           ['3', 'Modern', '1', '0', '1', '\u25b2 new']], 'template ranking');
    equal(await page.$$eval('#text-changes tfoot td', (cells) => cells.map((cell) => cell.textContent)),
          ['2', '7', '42.9% of 7', '28.6% of 7', '14.3% of 7', '14.3% of 7'],
          'changes per use over the range');

    await page.goto(`${server.base}/reports?${range}&type=recommend`);
    const reports = await tableRows(page, 'reports');
    equal(reports.map((row) => row[0]), ['4', '3', '1'], 'recommend reports, newest first');
    check(reports[2][5].includes(hostileName), 'the hostile name shows as text in the fields');
    equal(await page.getAttribute('#export-csv', 'href'),
          `/api/export.csv?${range}&type=recommend`, 'the CSV link keeps the filter');

    // The default range and the presets end yesterday; this month runs to today, marked.
    const day = (offset) => new Date(Date.now() + offset * 86400000).toISOString().slice(0, 10);
    await page.goto(`${server.base}/`);
    equal(await page.inputValue('input[name=to]'), day(-1), 'the default range ends yesterday');
    equal(await page.$$eval('nav.presets a', (links) => links.map((link) => link.textContent)),
          ['7 days', '30 days', '90 days', 'This month', 'Last month'], 'the presets offered');
    await Promise.all([page.waitForNavigation(), page.click('nav.presets a:has-text("7 days")')]);
    equal([await page.inputValue('input[name=from]'), await page.inputValue('input[name=to]')],
          [day(-7), day(-1)], 'the 7-day preset');
    equal(await page.getAttribute('nav.presets a[aria-current=true]', 'href'), '/?range=7d',
          'the preset shown is marked');
    await page.goto(`${server.base}/?range=this-month`);
    const lastDay = await page.$$eval('#reports-per-day tbody th', (cells) => cells.at(-1).textContent);
    equal(lastDay, `${day(0)} (today, so far)`, 'today is marked as still being counted');

    await page.goto(`${server.base}/products?from=2020-01-01&to=2020-01-31`);
    equal(await page.textContent('p.empty'), 'No products in this range.', 'an empty range says so');
    const loading = await page.$eval('form.filters', (form) => {
        form.addEventListener('submit', (event) => event.preventDefault());
        form.requestSubmit();
        return [document.body.getAttribute('aria-busy'), form.querySelector('.loading').textContent];
    });
    equal(loading, ['true', 'Loading\u2026'], 'a filter being loaded says so');

    // Sorting: by opens ascending, then descending; by name as text.
    await page.goto(`${server.base}/products?${range}`);
    const firstColumn = async () => (await tableRows(page, 'product-totals')).map((row) => row[0]);
    await page.click('#product-totals thead th:nth-child(5) button');
    equal(await firstColumn(), ['p-xss', 'p-editor'], 'sorted by opens, fewest first');
    equal(await page.getAttribute('#product-totals thead th:nth-child(5)', 'aria-sort'), 'ascending',
          'the sorted column says how');
    await page.click('#product-totals thead th:nth-child(5) button');
    equal(await firstColumn(), ['p-editor', 'p-xss'], 'sorted by opens, most first');
    await page.click('#product-totals thead th:nth-child(2) button');
    equal(await firstColumn(), ['p-xss', 'p-editor'], 'sorted by name ("<" before "E")');

    const csvHref = await page.getAttribute('figure:has(#product-totals) + p.table-csv a', 'href');
    const csv = await page.request.get(`${server.base}${csvHref}`);
    equal(csv.status(), 200, 'the CSV of the product table');
    check((await csv.text()).startsWith('"Product id","Name","Installs","Opens"'), 'the CSV header');

    // A chart's tooltip names each line and its value; lines differ by shape as well as colour.
    const chartState = await page.evaluate(async () => {
        const canvas = document.querySelector('figure:has(#product-opens-trend) canvas');
        const chart = window.Chart.getChart(canvas);
        const box = canvas.getBoundingClientRect();
        canvas.dispatchEvent(new MouseEvent('mousemove', {
            clientX: box.left + box.width * 0.3, clientY: box.top + box.height / 2, bubbles: true }));
        // The chart takes the move on its next frame, which a loaded machine may draw late.
        for (let waited = 0; chart.tooltip.getActiveElements().length === 0 && waited < 10000; waited += 50)
            await new Promise((resolve) => setTimeout(resolve, 50));
        return {
            tooltip: chart.tooltip.getActiveElements().length > 0
                ? chart.tooltip.body.map((line) => line.lines.join(' ')) : [],
            styles: chart.data.datasets.map((set) => `${set.pointStyle} ${JSON.stringify(set.borderDash)}`),
            pointLegend: chart.options.plugins.legend.labels.usePointStyle,
        };
    });
    equal(chartState.tooltip.length, 2, `a tooltip line per product (${chartState.tooltip.join('; ')})`);
    check(chartState.tooltip.every((line) => /: \d/.test(line)), 'tooltip lines hold values');
    equal(new Set(chartState.styles).size, chartState.styles.length, 'each line has its own shape and dash');
    equal(chartState.pointLegend, true, 'the legend shows the shapes');
    await page.screenshot({ path: join(shots, 'products-light.png'), fullPage: true });

    // Dark mode follows the system; 390 px keeps the navigation and the page inside the screen.
    const dark = await browser.newContext({ viewport: { width: 1400, height: 1000 }, colorScheme: 'dark',
                                            extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
    const darkPage = await dark.newPage();
    await darkPage.goto(`${server.base}/products?${range}`);
    equal(await darkPage.evaluate(() => getComputedStyle(document.body).backgroundColor),
          'rgb(21, 24, 28)', 'a dark page in dark mode');
    await darkPage.screenshot({ path: join(shots, 'products-dark.png'), fullPage: true });
    await dark.close();
    const phone = await browser.newContext({ viewport: { width: 390, height: 844 },
                                             extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
    const phonePage = await phone.newPage();
    await phonePage.goto(`${server.base}/products?${range}`);
    const layout = await phonePage.evaluate(() => ({
        width: document.documentElement.scrollWidth,
        nav: Math.max(...Array.from(document.querySelectorAll('header nav a, nav.presets a'),
                                    (link) => link.getBoundingClientRect().right)),
        scrolls: getComputedStyle(document.querySelector('#product-totals').parentNode).overflowX,
    }));
    check(layout.width <= 390, `the page is no wider than 390 px (${layout.width})`);
    check(layout.nav <= 390, `every navigation link is on the screen (${layout.nav})`);
    equal(layout.scrolls, 'auto', 'a wide table scrolls inside its box');
    await phonePage.screenshot({ path: join(shots, 'products-390.png'), fullPage: true });
    await phone.close();

    equal(dialogs, [], 'dialogs opened');
    equal(problems, [], 'script errors and policy violations');
} catch (error) {
    if (error === skip)
        skipped = true;
    else
        failures.push(String(error && error.stack || error));
} finally {
    if (browser)
        await browser.close();
    if (server)
        server.child.kill('SIGTERM');
    rmSync(dir, { recursive: true, force: true });
}

if (skipped)
    process.exit(skippedStatus);
if (failures.length) {
    console.error('FAILED:\n  ' + failures.join('\n  '));
    process.exit(1);
}
console.log(`dashboard browser test passed; screenshot: ${screenshotPath}`);
