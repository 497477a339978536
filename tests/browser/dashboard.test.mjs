// The dashboard in a real browser: a store seeded with the tests' known data set, served by
// orbel-dashboard-dev; Chromium signs in and comes back to the page it asked for, reads the
// numbers from the pages' tables, sorts them, follows the date presets, checks that a product
// named like an HTML tag shows as text and runs nothing, hovers a chart for its tooltip, lays the
// Products page out at 390 px and in dark mode, and saves screenshots of each. The server's "now"
// is fixed at 2026-06-02T15:00:00Z (its test hook), so "today" and "this month" are known days.
// Usage: node dashboard.test.mjs <orbel-dashboard-dev> <screenshot.png>
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { launchDebianChromium, skippedStatus } from './launch-chromium.mjs';

const [serverPath, screenshotPath] = process.argv.slice(2);
const shots = dirname(screenshotPath);
const token = 'browser-test-token-of-128-bits';
const range = 'from=2026-03-01&to=2026-04-30';
const now = '2026-06-02T15:00:00Z';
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
    const child = spawn(serverPath, ['--db', join(dir, 'store.db'), '--seed', '--token-file', tokenFile,
                                     '--test-now', now],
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

/** The WCAG contrast ratio of two computed colours ("rgb(r, g, b)"). */
function contrast(foreground, background) {
    const luminance = (colour) => {
        const [r, g, b] = colour.match(/\d+(\.\d+)?/g).slice(0, 3).map((c) => {
            const v = Number(c) / 255;
            return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const [light, dark] = [luminance(foreground), luminance(background)].sort((a, b) => b - a);
    return (light + 0.05) / (dark + 0.05);
}

/** The Sign out button's text colour against its own background. */
async function signOutContrast(page) {
    const colours = await page.$eval('form.signout button', (button) => {
        const style = getComputedStyle(button);
        return [style.color, style.backgroundColor];
    });
    check(!colours[1].startsWith('rgba') || !colours[1].endsWith(', 0)'),
          `the Sign out button has a background of its own (${colours[1]})`);
    return contrast(colours[0], colours[1]);
}

/** A CSV body's rows, each an array of cells (RFC 4180: quoted, quotes doubled). */
function csvRows(text) {
    const rows = [];
    let row = [];
    let cell = '';
    let quoted = false;
    for (let i = 0; i < text.length; ++i) {
        const c = text[i];
        if (quoted) {
            if (c === '"' && text[i + 1] === '"') { cell += '"'; ++i; }
            else if (c === '"') quoted = false;
            else cell += c;
        } else if (c === '"') quoted = true;
        else if (c === ',') { row.push(cell); cell = ''; }
        else if (c === '\n') { row.push(cell.replace(/\r$/, '')); rows.push(row); row = []; cell = ''; }
        else cell += c;
    }
    return rows;
}

/**
 * Each table on the page that links a CSV: the CSV's rows against the table's, column by column
 * wherever the two name a column alike (a rate's "(%)" aside), in the order on the screen. A
 * number cell is compared by its unformatted value, a row header by the day or name it holds.
 */
async function checkTableCsvs(page, base, what) {
    const tables = await page.$$eval('figure:has(table) + p.table-csv a', (links) => links.map((link) => {
        const table = link.parentNode.previousElementSibling.querySelector('table');
        return {
            id: table.id,
            href: link.getAttribute('href'),
            head: Array.from(table.tHead.rows[0].cells, (cell) => cell.getAttribute('data-column') || cell.textContent),
            rows: Array.from(table.tBodies[0].rows, (row) => Array.from(row.cells, (cell) =>
                ({ header: cell.tagName === 'TH', text: cell.textContent, value: cell.getAttribute('data-value') }))),
        };
    }));
    for (const table of tables) {
        const response = await page.request.get(`${base}${table.href}`);
        equal(response.status(), 200, `${what}: the CSV of ${table.id}`);
        const [head, ...rows] = csvRows(await response.text());
        equal(rows.length, table.rows.length, `${what}: rows in the CSV of ${table.id}`);
        let compared = 0;
        head.forEach((name, csvColumn) => {
            const columns = table.head.flatMap((text, column) =>
                (text === name || text === name.replace(/ \(%\)$/, '') ? [column] : []));
            if (columns.length !== 1)
                return;
            ++compared;
            rows.forEach((row, i) => {
                const cell = table.rows[i] && table.rows[i][columns[0]];
                const shown = !cell ? undefined
                    : cell.value !== null ? cell.value : cell.text;
                // A change new in the range sorts as 1e15 on the page and says "new" in the CSV.
                const number = (text) => (text === 'new' ? 1e15 : text === '' || text === null ? NaN : Number(text));
                const same = cell && (cell.header ? cell.text.includes(row[csvColumn])
                    : shown === row[csvColumn] || number(shown) === number(row[csvColumn]));
                check(same, `${what}: ${table.id} row ${i + 1} "${name}": CSV ${JSON.stringify(row[csvColumn])}, `
                      + `page ${JSON.stringify(shown)}`);
            });
        });
        check(compared >= 1, `${what}: ${table.id}'s CSV names ${compared} of the page's columns (${head})`);
    }
    return tables.map((table) => table.id);
}

/** The text of every cell of the table's body rows, row by row. */
async function tableRows(page, id) {
    return page.$$eval(`#${id} tbody tr`, (rows) =>
        rows.map((row) => Array.from(row.cells, (cell) => cell.textContent)));
}

/**
 * The text of the cells under the named columns (a heading's data-column or else its text; a
 * number is a column's place), row by row: a column added to the table shifts none of them.
 */
async function tableColumns(page, id, names) {
    return page.$eval(`#${id}`, (table, wanted) => {
        const head = Array.from(table.tHead.rows[0].cells,
            (cell) => cell.getAttribute('data-column') || cell.textContent);
        const at = wanted.map((name) => (typeof name === 'number' ? name : head.indexOf(name)));
        return Array.from(table.tBodies[0].rows, (row) => at.map((column, i) =>
            (column >= 0 && row.cells[column] ? row.cells[column].textContent : `(no column ${wanted[i]})`)));
    }, names);
}

const productTotalColumns = ['Product id', 'Name', 'Installs', 'Installs vs previous (%)', 'Opens',
    'Opens vs previous (%)', 'Buy-now clicks', 'Buy-now clicks vs previous (%)', 'Buy-now per open (%)',
    'Buy-now per open vs previous (pt)', 'Reports'];
const productVersionColumns = ['Host version', 'Product id', 'Name', 'Installs', 'Opens', 'Buy-now clicks',
    'Buy-now per open (%)', 'Reports', 'Opens per report'];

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
    equal(await page.textContent('#last-report'), '2026-06-02T09:01:00.000Z (type titleCredits)',
          'last report received');
    const days = await tableRows(page, 'reports-per-day');
    equal(days.length, 61, 'days in March and April');
    equal(days[1], ['2026-03-02', '1', '1', '0', '2'], 'reports of 2026-03-02');
    equal(days[31], ['2026-04-01', '0', '0', '1', '1'], 'reports of 2026-04-01');
    const charts = await page.$$('canvas');
    check(charts.length === 1, `one chart on the overview, found ${charts.length}`);
    await page.screenshot({ path: screenshotPath, fullPage: true });

    await page.goto(`${server.base}/products?${range}&group=week`);
    const products = await tableColumns(page, 'product-totals', productTotalColumns);
    // Nothing was reported in the 61 days before March, so every count is new.
    equal(products, [['p-editor', 'Editor', '2', '\u25b2 new', '13', '\u25b2 new', '4', '\u25b2 new',
                      '30.8% of 13', '-', '3'],
                     ['p-xss', hostileName, '2', '\u25b2 new', '2', '\u25b2 new', '0', '-',
                      '0.0% of 2', '-', '1']], 'product totals');
    equal(await page.$$eval('img', (images) => images.length), 0, 'no image element on the page');
    equal((await tableRows(page, 'product-opens-trend')).slice(0, 3),
          [['week of 2026-02-23 (partial)', '0', '0'], ['week of 2026-03-02', '10', '2'],
           ['week of 2026-03-09', '3', '0']], 'opens per week');
    equal(await tableColumns(page, 'product-versions', productVersionColumns),
          [['1.0', 'p-editor', 'Editor', '1', '4', '1', '25.0% of 4', '1', '4.00'],
           ['1.0', 'p-xss', hostileName, '2', '2', '0', '0.0% of 2', '1', '2.00'],
           ['1.1', 'p-editor', 'Editor', '1', '9', '3', '33.3% of 9', '2', '4.50']],
          'by host version, with opens per report');

    // A product alone, reached from its id: its reports and counts per day, and its versions.
    await page.goto(`${server.base}/products?${range}`);
    await Promise.all([page.waitForNavigation(), page.click('#product-totals a:has-text("p-editor")')]);
    equal(new URL(page.url()).searchParams.get('pick'), 'p-editor', 'the product page names its product');
    equal(await page.textContent('main h2'), 'Product p-editor (Editor)', "the product's own page");
    const series = await tableColumns(page, 'product-series',
        [0, 'Reports', 'Installs', 'Opens', 'Buy-now clicks', 'Buy-now per open']);
    equal(series.length, 61, 'a row per day');
    equal(series.slice(1, 3), [['2026-03-02', '1', '1', '4', '1', '25.0% of 4'],
                               ['2026-03-03', '1', '0', '6', '2', '33.3% of 6']], 'p-editor per day');
    equal(await tableColumns(page, 'product-host-versions', ['Host version', 'Installs', 'Opens',
        'Buy-now clicks', 'Buy-now per open (%)', 'Reports', 'Opens per report']),
          [['1.1', '1', '9', '3', '33.3% of 9', '2', '4.50'], ['1.0', '1', '4', '1', '25.0% of 4', '1', '4.00']],
          'p-editor by host version');
    equal(await page.textContent('#open'), '13 (\u25b2 new)', "p-editor's opens");
    check(!(await page.textContent('main')).includes('p-xss'), 'no other product on its page');
    equal(await checkTableCsvs(page, server.base, 'product page'), ['product-series', 'product-host-versions'],
          "the product page's CSVs");

    // Host versions by opens per report, by major.minor, with a trend line for each.
    await page.goto(`${server.base}/products?${range}&group=month&versions=minor`);
    equal(await tableRows(page, 'host-versions'),
          [['1.1', '2', '9', '4.50', '-'], ['1.0', '1', '6', '6.00', '-']], 'host versions per report');
    equal(await page.$$eval('figure:has(#version-opens-per-report) canvas', (found) => found.length), 1,
          'a chart of opens per report by version');
    equal(await page.inputValue('select[name=versions]'), 'minor', 'the grouping shown');

    await page.goto(`${server.base}/templates?${range}&group=month`);
    equal(await tableRows(page, 'template-ranking'),
          [['1', 'Classic', '4', '0', '4', '\u25b2 new', '-'], ['2', 'Minimal', '2', '0', '2', '\u25b2 new', '-'],
           ['3', 'Modern', '1', '0', '1', '\u25b2 new', '-']], 'template ranking');
    equal(await page.$$eval('#text-changes tfoot td', (cells) => cells.map((cell) => cell.textContent)),
          ['2', '7', '42.9% of 7', '28.6% of 7', '14.3% of 7', '14.3% of 7'],
          'changes per use over the range');
    // A template alone, from its row: its uses per month and per report, and by host version.
    await Promise.all([page.waitForNavigation(), page.click('#template-ranking a:has-text("Classic")')]);
    equal(await page.textContent('main h2'), 'Template Classic', "the template's own page");
    equal(await tableRows(page, 'template-series'),
          [['2026-03', '2', '4', '2.00'], ['2026-04', '0', '0', '-']], 'Classic per month');
    equal(await tableRows(page, 'template-host-uses'),
          [['1.0', '1', '3', '3.00'], ['1.1', '1', '1', '1.00']], 'Classic by host version');
    equal(await checkTableCsvs(page, server.base, 'template page'), ['template-series', 'template-host-uses'],
          "the template page's CSVs");
    await page.goto(`${server.base}/templates?${range}&group=month`);

    // Templates by host version, per report: 1.0 sent one report with 4 uses, 1.1 one with 3.
    equal(await tableRows(page, 'template-host-versions'),
          [['1.0', '1', '4', '4.00', '-'], ['1.1', '1', '3', '3.00', '-']], 'template uses per report by version');
    equal(await tableRows(page, 'template-versions'),
          [['1.0', 'Classic', '3', '3.00'], ['1.0', 'Modern', '1', '1.00'], ['1.1', 'Minimal', '2', '2.00'],
           ['1.1', 'Classic', '1', '1.00']], 'each template per report by version');

    await page.goto(`${server.base}/reports?${range}&type=recommend`);
    const reports = await tableRows(page, 'reports');
    equal(reports.map((row) => row[0]), ['4', '3', '1'], 'recommend reports, newest first');
    check(reports[2][5].includes(hostileName), 'the hostile name shows as text in the fields');
    equal(await page.getAttribute('#export-csv', 'href'),
          `/api/export.csv?${range}&type=recommend`, 'the CSV link keeps the filter');

    // Today is on the first screen: the default range and the presets run to today, marked;
    // today and yesterday are presets of their own.
    await page.goto(`${server.base}/`);
    equal(await page.inputValue('input[name=to]'), '2026-06-02', 'the default range ends today');
    equal(await page.textContent('#reports-in-range'), '30', 'reports of the default 30 days');
    equal(await page.$$eval('#reports-per-day tbody th', (cells) => cells.at(-1).textContent),
          '2026-06-02 (today, so far)', 'today is marked as still being counted');
    equal(await page.$$eval('nav.presets a', (links) => links.map((link) => link.textContent)),
          ['Today', 'Yesterday', '7 days', '30 days', '90 days', 'This month', 'Last month'],
          'the presets offered');
    await Promise.all([page.waitForNavigation(), page.click('nav.presets a:has-text("7 days")')]);
    equal([await page.inputValue('input[name=from]'), await page.inputValue('input[name=to]')],
          ['2026-05-27', '2026-06-02'], 'the 7-day preset');
    equal(await page.getAttribute('nav.presets a[aria-current=true]', 'href'), '/?range=7d',
          'the preset shown is marked');
    await Promise.all([page.waitForNavigation(), page.click('nav.presets a:has-text("Today")')]);
    equal(await page.textContent('#reports-in-range'), '4', "today's reports so far");
    equal(await page.textContent('#reports-change'), '- (today is still being counted)',
          'today alone has no change to show');
    await Promise.all([page.waitForNavigation(), page.click('nav.presets a:has-text("Yesterday")')]);
    equal(await page.textContent('#reports-change'), '0.0% (8 from 8)', 'yesterday against the day before');

    // This month on the 2nd: the 1st against the 31st, flat, and says so; no arrow anywhere.
    await page.goto(`${server.base}/?range=this-month`);
    equal(await page.textContent('#reports-in-range'), '12', 'this month so far');
    equal(await page.textContent('#reports-change'), '0.0% (8 from 8)', 'this month, like for like');
    equal(await page.textContent('#comparison'),
          'Today (2026-06-02) is still being counted, so changes compare whole days only: '
          + '2026-06-01 to 2026-06-01 against 2026-05-31 to 2026-05-31.', 'which days are compared');
    for (const path of ['/products', '/templates']) {
        await page.goto(`${server.base}${path}?range=this-month`);
        equal(await page.$$eval('td.delta.up, td.delta.down', (cells) => cells.map((cell) => cell.textContent)),
              [], `${path}: no rise or fall for a flat rate this month`);
    }
    equal((await tableRows(page, 'template-ranking'))[0], ['1', 'Daily', '30', '20', '0', '0.0%', '0.0%'],
          'a flat template this month');
    await page.goto(`${server.base}/products?range=this-month`);
    equal((await tableColumns(page, 'product-totals', productTotalColumns))[0],
          ['p-flat', 'Flat', '6', '0.0%', '60', '0.0%', '12', '0.0%', '20.0% of 60', '0.0 pt', '6'],
          'a flat product this month');

    // Rising and falling against all templates' change (+45.6%): Steady grew with them, Tiny
    // has too few uses to say.
    await page.goto(`${server.base}/templates?from=2026-05-11&to=2026-05-20`);
    equal(await tableRows(page, 'template-ranking'),
          [['1', 'Steady', '150', '100', '50', '\u25b2 +50.0%', '\u25b2 +3.0%'],
           ['2', 'Rising', '80', '20', '60', '\u25b2 +300.0%', '\u25b2 +174.7%'],
           ['3', 'Fading', '30', '60', '-30', '\u25bc -50.0%', '\u25bc -65.7%'],
           ['4', 'Tiny', '5', '2', '3', '\u25b2 +150.0%', '\u25b2 +71.7%']], 'templates against all of them');
    const seriesOf = (id) => page.$$eval(`#${id} thead th`, (cells) => cells.slice(1).map((cell) => cell.textContent));
    equal(await seriesOf('template-rising'), ['Rising'], 'the template that rose beyond the others');
    equal(await seriesOf('template-falling'), ['Fading'], 'the template that fell, beside it');
    check(new URL(await page.getAttribute('#template-falling thead a', 'href'), server.base)
        .searchParams.get('pick') === 'Fading', "a trend's heading leads to its template's page");
    check((await page.textContent('#template-rising caption')).includes('all templates: \u25b2 +45.6%'),
          "the risers' caption gives all templates' change");
    const templateCsvs = await checkTableCsvs(page, server.base, 'templates');
    equal(templateCsvs, ['template-ranking', 'template-rising', 'template-falling', 'template-trend', 'text-changes',
           'template-host-versions', 'template-versions'],
          'every table of the templates page has its CSV');

    // A body that repeated a key: the export keeps both values for any JSON reader.
    const exported = await page.request.get(`${server.base}/api/export.jsonl?from=2026-05-03&to=2026-05-03`);
    const lines = (await exported.text()).trim().split('\n');
    equal(lines.length, 1, 'reports of 2026-05-03');
    equal(JSON.parse(lines[0]).fields, { type: 'feedback', productID: 'other-host', a: ['2', '3'] },
          'a repeated key survives JSON.parse');

    await page.goto(`${server.base}/products?from=2020-01-01&to=2020-01-31`);
    equal(await page.textContent('p.empty'), 'No products in this range.', 'an empty range says so');
    const loading = await page.$eval('form.filters', (form) => {
        form.addEventListener('submit', (event) => event.preventDefault());
        form.requestSubmit();
        return [document.body.getAttribute('aria-busy'), form.querySelector('.loading').textContent];
    });
    equal(loading, ['true', 'Loading\u2026'], 'a filter being loaded says so');

    // Sorting: a number the largest first, then the smallest; a name as text, from A. The sort
    // stays in the address, a reload keeps it, and the table's CSV comes in the same order.
    await page.goto(`${server.base}/products?${range}`);
    const firstColumn = async () => (await tableRows(page, 'product-totals')).map((row) => row[0]);
    await page.click('#product-totals thead th[data-column="Opens"] button');
    equal(await firstColumn(), ['p-editor', 'p-xss'], 'sorted by opens, most first');
    equal(await page.getAttribute('#product-totals thead th[data-column="Opens"]', 'aria-sort'), 'descending',
          'the sorted column says how');
    await page.click('#product-totals thead th[data-column="Opens"] button');
    equal(await firstColumn(), ['p-xss', 'p-editor'], 'sorted by opens, fewest first');
    await page.click('#product-totals thead th[data-column="Name"] button');
    equal(await firstColumn(), ['p-xss', 'p-editor'], 'sorted by name ("<" before "E")');
    await page.click('#product-totals thead th[data-column="Buy-now per open (%)"] button');
    equal(await firstColumn(), ['p-editor', 'p-xss'], 'a rate sorts the highest first');
    equal(new URL(page.url()).searchParams.get('sort-product-totals'), 'Buy-now per open (%):desc',
          'the sort is in the address');
    await checkTableCsvs(page, server.base, 'sorted by buy-now per open');
    await page.click('#product-totals thead th[data-column="Name"] button');
    await checkTableCsvs(page, server.base, 'sorted by name');
    await page.reload();
    equal(await firstColumn(), ['p-xss', 'p-editor'], 'a reload keeps the sort');
    equal(await page.getAttribute('#product-totals thead th[data-column="Name"]', 'aria-sort'), 'ascending',
          'and says so');
    await page.goto(`${server.base}/products?${range}`);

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

    await page.goto(`${server.base}/products?${range}&group=week`);
    const productTables = await checkTableCsvs(page, server.base, 'products');
    equal(productTables, await page.$$eval('table', (tables) => tables.map((table) => table.id)),
          'every table of the products page has its CSV');
    for (const id of ['product-totals', 'product-downloaded-trend', 'product-opens-trend', 'product-buynow-trend',
        'host-versions', 'version-opens-per-report', 'product-versions'])
        check(productTables.includes(id), `the products page has ${id}`);
    await page.goto(`${server.base}/?${range}`);
    equal(await checkTableCsvs(page, server.base, 'overview'), ['reports-per-day'], 'the overview CSV');
    check(await signOutContrast(page) >= 4.5, `Sign out readable in light mode (${await signOutContrast(page)}:1)`);


    // Dark mode follows the system; 390 px keeps the navigation and the page inside the screen.
    const dark = await browser.newContext({ viewport: { width: 1400, height: 1000 }, colorScheme: 'dark',
                                            extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
    const darkPage = await dark.newPage();
    await darkPage.goto(`${server.base}/products?${range}`);
    equal(await darkPage.evaluate(() => getComputedStyle(document.body).backgroundColor),
          'rgb(21, 24, 28)', 'a dark page in dark mode');
    check(await signOutContrast(darkPage) >= 4.5,
          `Sign out readable in dark mode (${await signOutContrast(darkPage)}:1)`);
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
