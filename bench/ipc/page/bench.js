// Times one cheap call over the page's command channel, many times: korvi's page API
// (`pane_layout_is_native`) when it is in the page, else the bare echo handler with a
// message of the same shape and size. When the page has both, both are timed in turn,
// batch by batch, and the echo's figures come back as "raw_…" too; a bare program that puts
// korvi's page API in beside its echo names that channel "bare+api" in `__BENCH_CHANNEL__`.
// The figures go back to the program as a report page address (bench/common/report.h).
(function () {
  "use strict";

  var WARMUP = 3000;     // calls before anything is timed (JIT, caches)
  var BATCHES = 100;     // sequential batches; a batch's mean is one latency sample
  var BATCH = 100;       // calls per batch, one at a time (performance.now() may step by 1 ms)
  var PIPELINED = 20000; // calls with several in flight at once
  var CHUNKS = 4;        // pipelined calls are timed in this many chunks
  var DEPTH = 16;        // calls in flight

  var wrong = 0;

  function report(figures) {
    location.href = "/bench-result/" + encodeURIComponent(JSON.stringify(figures)) + ".html";
  }

  function pageApiChannel() {
    var korvi = window.__KORVI__;
    if (!korvi || typeof korvi.invoke !== "function") return null;
    return {
      expected: true,
      call: function () {
        return korvi.invoke("pane_layout_is_native", {});
      }
    };
  }

  function echoChannel() {
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (!handlers || !handlers.echo) return null;
    var echo = handlers.echo;
    // The shape korvi's page API posts: a 64-digit key, the command and its arguments.
    var message = JSON.stringify({ key: new Array(65).join("0"), cmd: "pane_layout_is_native", payload: {} });
    return {
      expected: message,
      call: function () {
        return echo.postMessage(message);
      }
    };
  }

  function median(values) {
    var sorted = values.slice().sort(function (a, b) { return a - b; });
    var mid = sorted.length >> 1;
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  }

  function quantile(values, q) {
    var sorted = values.slice().sort(function (a, b) { return a - b; });
    return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  }

  // The smallest step of performance.now(), which may be coarsened.
  function timerStep() {
    var step = Infinity;
    for (var i = 0; i < 20; i++) {
      var a = performance.now(), b;
      while ((b = performance.now()) === a) {}
      step = Math.min(step, b - a);
    }
    return step;
  }

  async function sequential(channel, count) {
    for (var i = 0; i < count; i++) {
      if ((await channel.call()) !== channel.expected) wrong++;
    }
  }

  function pipelined(channel, total, depth) {
    return new Promise(function (resolve) {
      var sent = 0, done = 0;
      function settle() {
        if (++done === total) resolve();
        else next();
      }
      function next() {
        if (sent >= total) return;
        sent++;
        channel.call().then(function (value) {
          if (value !== channel.expected) wrong++;
          settle();
        }, function () {
          wrong++;
          settle();
        });
      }
      for (var i = 0; i < depth; i++) next();
    });
  }

  // Times every channel in turn, a batch or a chunk at a time, so that they share the
  // same moments of the machine.
  async function measure(channels) {
    var timed = channels.map(function () { return { latencies: [], seconds: 0, pipelinedSeconds: 0 }; });
    for (var c = 0; c < channels.length; c++) await sequential(channels[c], WARMUP);
    for (var b = 0; b < BATCHES; b++) {
      for (c = 0; c < channels.length; c++) {
        var t0 = performance.now();
        await sequential(channels[c], BATCH);
        var elapsed = performance.now() - t0;
        timed[c].latencies.push((elapsed / BATCH) * 1000);
        timed[c].seconds += elapsed / 1000;
      }
    }
    for (var k = 0; k < CHUNKS; k++) {
      for (c = 0; c < channels.length; c++) {
        var p0 = performance.now();
        await pipelined(channels[c], PIPELINED / CHUNKS, DEPTH);
        timed[c].pipelinedSeconds += (performance.now() - p0) / 1000;
      }
    }
    return timed.map(function (t) {
      return {
        calls_per_s: (BATCHES * BATCH) / t.seconds,
        median_us: median(t.latencies),
        p10_us: quantile(t.latencies, 0.1),
        p90_us: quantile(t.latencies, 0.9),
        pipelined_calls_per_s: PIPELINED / t.pipelinedSeconds
      };
    });
  }

  var name, channels;
  var api = pageApiChannel(), echo = echoChannel();
  if (api) {
    name = window.__BENCH_CHANNEL__ || "korvi";
    channels = echo ? [api, echo] : [api];
  } else if (echo) {
    name = "bare";
    channels = [echo];
  } else {
    report({ error: "no command channel in this page" });
    return;
  }

  measure(channels).then(function (figures) {
    var out = figures[0];
    out.channel = name;
    if (figures[1]) {
      Object.keys(figures[1]).forEach(function (key) {
        out["raw_" + key] = figures[1][key];
      });
    }
    out.depth = DEPTH;
    out.wrong_replies = wrong;
    out.timer_step_us = timerStep() * 1000;
    report(out);
  }).catch(function (error) {
    report({ channel: name, error: String(error && error.message ? error.message : error) });
  });
})();
