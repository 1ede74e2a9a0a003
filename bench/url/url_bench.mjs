// Node's own URL parser over the same lists as url_bench, for reference.
// Usage: node url_bench.mjs [--seconds S] URLTESTDATA.json APP_URLS.txt
import { readFileSync } from "node:fs";

let args = process.argv.slice(2);
let seconds = 1.0;
if (args[0] === "--seconds") {
  seconds = Number(args[1]);
  args = args.slice(2);
}
if (args.length !== 2) {
  console.error("usage: node url_bench.mjs [--seconds S] URLTESTDATA.json APP_URLS.txt");
  process.exit(2);
}
const wpt = JSON.parse(readFileSync(args[0], "utf8"))
  .filter((entry) => typeof entry === "object")
  .map((entry) => ({ text: entry.input, base: entry.base ?? undefined, valid: !entry.failure }));
const app = readFileSync(args[1], "utf8").split("\n").filter((line) => line !== "")
  .map((text) => ({ text, base: undefined, valid: true }));

let sink = 0;
function runOnce(inputs) {
  for (const input of inputs) {
    try {
      const u = new URL(input.text, input.base);
      sink += u.href.length > 0 ? 1 : 0;
    } catch {
      // a failure, as in url_bench
    }
  }
}

function measure(inputs) {
  runOnce(inputs);
  let rounds = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  do {
    runOnce(inputs);
    ++rounds;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  } while (elapsed < seconds);
  return (rounds * inputs.length) / elapsed;
}

for (const [name, inputs] of [["wpt-all", wpt], ["wpt-valid", wpt.filter((i) => i.valid)], ["app", app]]) {
  console.log(`${name} ${inputs.length} ${Math.round(measure(inputs))}`);
}
if (sink === 0) process.exit(1);
