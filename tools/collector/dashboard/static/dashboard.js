// Sorts the summary tables, says when a filter is loading, and draws a chart next to each table
// marked data-chart, from the numbers in that very table. The tables stay, so the page reads the
// same without script, without Chart.js, or in a test.
(function () {
    'use strict';

    // A cell's number: data-value holds it unformatted (the text has thousands separators).
    function numberIn(cell) {
        var raw = cell.getAttribute('data-value');
        if (raw === null)
            raw = cell.textContent;
        var value = parseFloat(raw);
        return isNaN(value) ? null : value;
    }

    // A column's name in the table's CSV, which keys its sort in the page's address.
    function columnName(header) {
        return header.getAttribute('data-column') || header.textContent;
    }

    function isNumeric(table, column) {
        return Array.prototype.some.call(table.tBodies[0].rows, function (row) {
            return row.cells[column] && row.cells[column].hasAttribute('data-value');
        });
    }

    // Sorts from the server's order each time, so ties (and the CSV, which the server sorts the
    // same way) do not depend on the sorts before.
    function sortBy(table, column, ascending) {
        var header = table.tHead.rows[0].cells[column];
        Array.prototype.forEach.call(table.tHead.rows[0].cells, function (cell) {
            cell.removeAttribute('aria-sort');
        });
        header.setAttribute('aria-sort', ascending ? 'ascending' : 'descending');
        var body = table.tBodies[0];
        var rows = Array.prototype.slice.call(body.rows);
        var numeric = isNumeric(table, column);
        rows.sort(function (a, b) {
            var x = a.cells[column];
            var y = b.cells[column];
            var order;
            if (numeric) {
                var p = numberIn(x);
                var q = numberIn(y);
                // Rows without a number (nothing to divide by) go last either way.
                if (p === null || q === null)
                    order = (p === null) - (q === null);
                else
                    order = ascending ? p - q : q - p;
            } else {
                // By code unit, as the server sorts the CSV.
                var s = x.textContent;
                var t = y.textContent;
                order = s === t ? 0 : ((s < t) === ascending ? -1 : 1);
            }
            return order || a.getAttribute('data-order') - b.getAttribute('data-order');
        });
        rows.forEach(function (row) { body.appendChild(row); });

        // The sort stays in the address (a reload or a shared link shows the same), and the
        // table's CSV comes in the same order.
        var sort = columnName(header) + ':' + (ascending ? 'asc' : 'desc');
        var address = new URL(window.location.href);
        address.searchParams.set('sort-' + table.id, sort);
        window.history.replaceState(null, '', address.pathname + address.search);
        var figure = table.closest('figure');
        var csv = figure && figure.nextElementSibling;
        var link = csv && csv.classList.contains('table-csv') ? csv.querySelector('a') : null;
        if (link) {
            var target = new URL(link.getAttribute('href'), window.location.href);
            target.searchParams.set('sort', sort);
            link.setAttribute('href', target.pathname + target.search);
        }
    }

    function makeSortable(table) {
        Array.prototype.forEach.call(table.tBodies[0].rows, function (row, index) {
            row.setAttribute('data-order', index);
        });
        var wanted = new URL(window.location.href).searchParams.get('sort-' + table.id);
        Array.prototype.forEach.call(table.tHead.rows[0].cells, function (header, column) {
            var button = document.createElement('button');
            button.type = 'button';
            button.className = 'sort';
            while (header.firstChild)
                button.appendChild(header.firstChild);
            header.appendChild(button);
            button.addEventListener('click', function () {
                // Numbers (counts, rates, changes) the largest first, names from A.
                var sorted = header.getAttribute('aria-sort');
                var ascending = sorted ? sorted !== 'ascending' : !isNumeric(table, column);
                sortBy(table, column, ascending);
            });
            if (wanted === columnName(header) + ':asc' || wanted === columnName(header) + ':desc')
                sortBy(table, column, wanted.slice(-4) === ':asc');
        });
    }

    document.querySelectorAll('table.sortable').forEach(function (table) {
        if (table.tHead && table.tBodies.length)
            makeSortable(table);
    });

    document.querySelectorAll('form.filters').forEach(function (form) {
        form.addEventListener('submit', function () {
            document.body.setAttribute('aria-busy', 'true');
            var status = form.querySelector('.loading');
            if (status)
                status.textContent = 'Loading\u2026';
        });
    });

    if (typeof window.Chart !== 'function')
        return;

    // Lines differ by dash and point shape too, so the legend does not rest on colour alone.
    var palette = ['#3366cc', '#dc3912', '#ff9900', '#109618', '#990099', '#0099c6', '#dd4477',
                   '#66aa00', '#b82e2e', '#316395'];
    var dashes = [[], [6, 3], [2, 2], [10, 4, 2, 4], [1, 3], [8, 2], [4, 4], [12, 3]];
    var points = ['circle', 'rect', 'triangle', 'rectRot', 'crossRot', 'star', 'rectRounded',
                  'cross'];
    var dark = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
    var ink = dark ? '#d8dde3' : '#1d1d1f';
    var grid = dark ? 'rgba(255,255,255,0.12)' : 'rgba(0,0,0,0.1)';
    var grouped = new Intl.NumberFormat('en-US', { maximumFractionDigits: 2 });

    function draw(table) {
        var kind = table.getAttribute('data-chart');
        var headers = table.tHead.rows[0].cells;
        var rows = Array.prototype.slice.call(table.tBodies[0].rows);
        var stacked = kind === 'stacked-bar';
        var percent = kind === 'rate-line';
        var rates = percent || kind === 'ratio-line';
        var datasets = [];
        for (var column = 1; column < headers.length; ++column) {
            if (headers[column].getAttribute('data-series') === 'no')
                continue;
            var n = datasets.length;
            var colour = palette[n % palette.length];
            datasets.push({
                label: headers[column].textContent,
                data: rows.map(function (row) { return numberIn(row.cells[column]); }),
                backgroundColor: colour,
                borderColor: colour,
                borderDash: stacked ? [] : dashes[n % dashes.length],
                pointStyle: points[n % points.length],
                pointRadius: stacked ? 0 : 3,
                spanGaps: true
            });
        }
        if (datasets.length === 0 || rows.length === 0)
            return;
        var box = document.createElement('div');
        box.className = 'chart';
        var canvas = document.createElement('canvas');
        canvas.setAttribute('role', 'img');
        canvas.setAttribute('aria-label', (table.caption ? table.caption.textContent : 'chart')
                            + ' (the numbers are in the table beside it)');
        box.appendChild(canvas);
        var figure = table.closest('figure') || table.parentNode;
        figure.insertBefore(box, figure.firstChild);
        new window.Chart(canvas, {
            type: stacked ? 'bar' : 'line',
            data: {
                labels: rows.map(function (row) { return row.cells[0].textContent; }),
                datasets: datasets
            },
            options: {
                animation: false,
                responsive: true,
                maintainAspectRatio: false,
                interaction: { mode: 'index', intersect: false },
                plugins: {
                    legend: { labels: { usePointStyle: true, color: ink } },
                    tooltip: {
                        callbacks: {
                            label: function (item) {
                                var value = item.parsed.y;
                                return item.dataset.label + ': '
                                    + (value === null ? '-' : grouped.format(value) + (percent ? '%' : ''));
                            }
                        }
                    }
                },
                scales: {
                    x: { stacked: stacked, ticks: { color: ink }, grid: { color: grid } },
                    // Counts are whole numbers; rates keep their decimals.
                    y: { stacked: stacked, beginAtZero: true, grid: { color: grid },
                         ticks: rates ? { color: ink } : { precision: 0, color: ink } }
                }
            }
        });
    }

    document.querySelectorAll('table[data-chart]').forEach(draw);
})();
