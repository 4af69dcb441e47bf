// SPDX-License-Identifier: Apache-2.0
// The status page: reads /api/v1/status every five seconds and shows it. Text goes in through
// textContent only, so nothing the node sent (the last error) can become markup.
'use strict';

(function () {
  const REFRESH_MS = 5000;
  const OUTCOMES = [
    ['found', 'found'],
    ['accepted', 'accepted'],
    ['rejected', 'rejected'],
    ['failed', 'failed (no answer)'],
    ['not_submitted', 'not submitted (queue full)'],
    ['unanswered', 'unanswered at the stop'],
  ];
  const CREDITS = [
    ['credited', 'credited'],
    ['awaiting', 'awaiting (under 60 s)'],
    ['uncredited', 'uncredited'],
    ['undecided', 'undecided (stream was down)'],
    ['credited_after_giving_up', 'credited after giving up'],
  ];
  const REQUESTS = [
    ['sync_status', 'sync status'],
    ['challenge', 'work unit'],
    ['submit', 'submission'],
  ];

  let chart = null;

  function byId(id) {
    return document.getElementById(id);
  }

  function setText(id, text) {
    byId(id).textContent = text;
  }

  function setState(id, good, text) {
    const element = byId(id);
    element.textContent = text;
    element.className = 'state ' + (good ? 'good' : 'bad');
  }

  function formatRate(hashesPerSecond) {
    const units = ['H/s', 'kH/s', 'MH/s', 'GH/s', 'TH/s'];
    let value = hashesPerSecond;
    let unit = 0;
    while (Math.abs(value) >= 1000 && unit < units.length - 1) {
      value /= 1000;
      unit += 1;
    }
    return value.toFixed(unit === 0 ? 0 : 2) + ' ' + units[unit];
  }

  // Digits in groups of three with thin spaces: the same in every browser language.
  function formatCount(count) {
    return String(count).replace(/\B(?=(\d{3})+(?!\d))/g, '\u2009');
  }

  function formatDuration(seconds) {
    let rest = Math.max(0, Math.floor(seconds));
    const days = Math.floor(rest / 86400);
    rest -= days * 86400;
    const hours = Math.floor(rest / 3600);
    rest -= hours * 3600;
    const minutes = Math.floor(rest / 60);
    const parts = [];
    if (days > 0) parts.push(days + 'd');
    if (days > 0 || hours > 0) parts.push(hours + 'h');
    parts.push(minutes + 'm', (rest - minutes * 60) + 's');
    return parts.join(' ');
  }

  function clock(unixSeconds) {
    const date = new Date(unixSeconds * 1000);
    return [date.getHours(), date.getMinutes(), date.getSeconds()]
      .map((n) => String(n).padStart(2, '0'))
      .join(':');
  }

  // The cells after the first are figures, aligned right on one line; `figures` false: text that may
  // wrap (an address, an error).
  function fillRows(id, rows, figures = true) {
    const body = byId(id);
    const fresh = rows.map((cells) => {
      const row = document.createElement('tr');
      cells.forEach((cell, index) => {
        const element = document.createElement(index === 0 ? 'th' : 'td');
        element.textContent = cell;
        if (index > 0 && figures) element.className = 'number';
        row.appendChild(element);
      });
      return row;
    });
    body.replaceChildren(...fresh);
  }

  function drawChart(history) {
    const points = history.map((point) => ({ x: point[0], y: point[1] }));
    if (chart !== null) {
      chart.data.datasets[0].data = points;
      chart.update('none');
      return;
    }
    chart = new Chart(byId('chart'), {
      type: 'line',
      data: {
        datasets: [{
          label: 'hash rate',
          data: points,
          borderColor: '#2f6fb0',
          backgroundColor: 'rgba(47, 111, 176, 0.15)',
          fill: true,
          pointRadius: 2,
          borderWidth: 2,
          tension: 0,
        }],
      },
      options: {
        animation: false,
        parsing: false,
        maintainAspectRatio: false,
        scales: {
          x: { type: 'linear', ticks: { maxTicksLimit: 8, callback: (value) => clock(value) } },
          y: { beginAtZero: true, ticks: { callback: (value) => formatRate(value) } },
        },
        plugins: {
          legend: { display: false },
          tooltip: {
            callbacks: {
              title: (items) => clock(items[0].parsed.x),
              label: (item) => formatRate(item.parsed.y),
            },
          },
        },
      },
    });
  }

  // Large counts of hashes in the exponent form a person reads: 1.16 × 10^10.
  function formatLarge(value) {
    if (value < 1e6) return formatCount(Math.round(value));
    const exponent = Math.floor(Math.log10(value));
    return (value / Math.pow(10, exponent)).toFixed(2) + ' × 10^' + exponent;
  }

  function showOutlook(outlook, found) {
    setText('expected-time', outlook.expected_time_text === null
      ? (outlook.expected_hashes_per_solution === null ? 'no work unit yet' : 'after the first report')
      : outlook.expected_time_text);
    setText('expected-hashes', outlook.expected_hashes_per_solution === null
      ? '–' : formatLarge(outlook.expected_hashes_per_solution));
    setText('expected-solutions', outlook.expected_solutions.toFixed(2) + ' (found ' + formatCount(found) + ')');
    setText('luck', outlook.luck === null ? '–' : outlook.luck.toFixed(2));
    setText('luck-probability', (100 * outlook.luck_probability).toPrecision(3) + ' %');
    fillRows('credit-rows', CREDITS.map(([key, name]) => [name, formatCount(outlook.credits[key])]));
  }

  function show(status) {
    setText('build', 'version ' + status.version + ' · ' + status.kernel + ' kernel');
    const history = status.rate_history;
    setText('rate', history.length > 0 ? formatRate(status.hash_rate) : 'first report within 5 s');
    drawChart(history);

    setText('workers', String(status.workers));
    fillRows('worker-rows', status.worker_hashes.map((hashes, index) => [String(index), formatCount(hashes)]));
    setText('hashes', formatCount(status.hashes_total));

    // The text field: a height above 2^53 is not exact as a JavaScript number.
    setText('block', status.block_height > 0 ? '#' + status.block_height_text : 'no work unit yet');
    setText('work-unit', status.work_unit_time === null
      ? 'not yet'
      : clock(status.work_unit_time) + ' (' + formatDuration(status.time - status.work_unit_time) + ' ago)');

    fillRows('solution-rows', OUTCOMES.map(([key, name]) => [name, formatCount(status.solutions[key])]));
    setText('reward', status.reward_vlt + ' VLT');

    showOutlook(status.outlook, status.solutions.found);

    setState('node', status.node.up, status.node.up ? 'answering' : 'not answering');
    setState('stream', status.event_stream_connected,
      status.event_stream_connected ? 'connected' : 'not connected');
    const error = status.node.last_error;
    setText('last-error', error === null ? 'none' : clock(error.time) + ': ' + error.message);
    fillRows('request-rows', REQUESTS.map(([key, name]) => [
      name, formatCount(status.node.requests[key].success), formatCount(status.node.requests[key].failure),
    ]));

    fillRows('server-rows', status.node.servers.map((server) => [
      server.url, server.active ? 'active' : '',
      server.last_error === null ? '' : clock(server.last_error.time) + ': ' + server.last_error.message,
    ]), false);
    setText('switches', formatCount(status.node.failovers) + ' · ' + formatCount(status.node.returns));

    setText('uptime', formatDuration(status.uptime_seconds));
    setText('updated', clock(status.time));
  }

  async function refresh() {
    try {
      const reply = await fetch('/api/v1/status', { cache: 'no-store' });
      if (!reply.ok) throw new Error('HTTP ' + reply.status);
      show(await reply.json());
      setState('connection', true, 'live');
    } catch (error) {
      setState('connection', false, 'miner not answering');
    } finally {
      setTimeout(refresh, REFRESH_MS);
    }
  }

  refresh();
})();
