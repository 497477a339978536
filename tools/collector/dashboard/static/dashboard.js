// Draws a chart next to each table marked data-chart, from the numbers in that very table. The
// table stays, so the page reads the same without script, without Chart.js, or in a test.
(function () {
    'use strict';
    if (typeof window.Chart !== 'function')
        return;

    var palette = ['#3366cc', '#dc3912', '#ff9900', '#109618', '#990099', '#0099c6', '#dd4477',
                   '#66aa00', '#b82e2e', '#316395'];

    function numberIn(cell) {
        var value = parseFloat(cell.textContent);
        return isNaN(value) ? null : value;
    }

    function draw(table) {
        var kind = table.getAttribute('data-chart');
        var headers = table.tHead.rows[0].cells;
        var rows = Array.prototype.slice.call(table.tBodies[0].rows);
        var datasets = [];
        for (var column = 1; column < headers.length; ++column) {
            if (headers[column].getAttribute('data-series') === 'no')
                continue;
            var colour = palette[datasets.length % palette.length];
            datasets.push({
                label: headers[column].textContent,
                data: rows.map(function (row) { return numberIn(row.cells[column]); }),
                backgroundColor: colour,
                borderColor: colour,
                spanGaps: true
            });
        }
        if (datasets.length === 0 || rows.length === 0)
            return;
        var box = document.createElement('div');
        box.className = 'chart';
        var canvas = document.createElement('canvas');
        canvas.setAttribute('role', 'img');
        canvas.setAttribute('aria-label', table.caption ? table.caption.textContent : 'chart');
        box.appendChild(canvas);
        table.parentNode.insertBefore(box, table);
        var stacked = kind === 'stacked-bar';
        var rates = kind === 'rate-line';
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
                scales: {
                    x: { stacked: stacked },
                    // Counts are whole numbers; rates keep their decimals.
                    y: { stacked: stacked, beginAtZero: true, ticks: rates ? {} : { precision: 0 } }
                }
            }
        });
    }

    document.querySelectorAll('table[data-chart]').forEach(draw);
})();
