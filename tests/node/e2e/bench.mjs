// Load figures of the real daemon (use Release builds): start to READY and idle RSS without a
// cluster; then, watching a fake cluster of PODS pods, the time until its caches synced and the RSS
// and CPU of the daemon while CLIENTS Node Connect clients hold Events streams on the pod list (and
// the triage, overview and timeline topics) for SECONDS, with one Deployment scaled every 2 s.
//
//   TORVANED=build/try/cmd/torvaned/torvaned FAKEAPI=build/try/tests/support/fakeapi/fakeapi \
//     node bench.mjs [PODS=20000] [CLIENTS=10] [SECONDS=60]
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { startDaemon, startFakeAPI, tempHome } from "../daemon.mjs";

const here = dirname(fileURLToPath(import.meta.url));
execFileSync(join(here, "node_modules", ".bin", "buf"), ["generate"], { cwd: here, stdio: "inherit" });
const { createClient } = await import("@connectrpc/connect");
const { createConnectTransport } = await import("@connectrpc/connect-node");
const { TorvaneService } = await import("./gen/torvane/v1/torvane_pb.js");

const [pods = 20000, clients = 10, seconds = 60] = process.argv.slice(2).map(Number);
const torvaned = process.env.TORVANED;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function pidOf(port) {
  // The daemon's pid: the process listening on the port (from /proc/net/tcp would be long; ask ss).
  const out = execFileSync("ss", ["-ltnpH", `sport = :${port}`], { encoding: "utf8" });
  return Number(/pid=(\d+)/.exec(out)[1]);
}
function rssMB(pid) {
  return Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
}
function cpuSeconds(pid) {
  const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(f[11]) + Number(f[12])) / 100;  // utime + stime in clock ticks (100 Hz)
}

// 1. Start to READY and idle RSS, without a cluster.
{
  const h = tempHome();
  const t0 = performance.now();
  const d = await startDaemon(torvaned, { home: h.dir });
  const readyMs = performance.now() - t0;
  await sleep(2000);
  console.log(`start to READY: ${readyMs.toFixed(0)} ms; idle RSS: ${rssMB(pidOf(d.port)).toFixed(1)} MiB`);
  await d.stop();
  h.remove();
}

// 2. One cluster of `pods` pods and `clients` streams.
const h = tempHome();
const fake = await startFakeAPI(process.env.FAKEAPI, h.dir, { pods, nodes: Math.max(3, Math.ceil(pods / 100)) });
const d = await startDaemon(torvaned, { home: h.dir, env: { KUBECONFIG: fake.kubeconfig }, args: ["--watch", "fake"] });
const pid = pidOf(d.port);
const t0 = performance.now();
for (;;) {
  const r = await fetch(`${d.baseUrl}/readyz`);
  if ((await r.text()) === "ok\n") break;
  await sleep(100);
}
console.log(`cluster of ${pods} pods synced ${((performance.now() - t0) / 1000).toFixed(1)} s after READY; RSS ${rssMB(pid).toFixed(0)} MiB`);

const transport = createConnectTransport({
  baseUrl: d.baseUrl, httpVersion: "1.1", useBinaryFormat: true,
  interceptors: [(next) => async (req) => { req.header.set("x-torvane-token", d.token); return next(req); }],
});
const client = createClient(TorvaneService, transport);
const abort = new AbortController();
const counts = Array.from({ length: clients }, () => ({ envelopes: 0, errors: new Set() }));
const streams = counts.map(async (c, i) => {
  try {
    for await (const env of client.events({ sessionId: `bench-${i}`, topics: ["fake|list|pods|", "fake|triage", "fake|overview", "fake|timeline"] },
      { signal: abort.signal })) {
      c.envelopes++;
      if (env.error) c.errors.add(`${env.topic}: ${env.error}`);
    }
  } catch { /* aborted */ }
});
await sleep(5000);
const cpu0 = cpuSeconds(pid);
const w0 = performance.now();
let n = 0;
const churn = setInterval(() => {
  n++;
  try {
    fake.kubectl("patch", "deployment", "app-0000", "-n", "ns-00", "--type", "merge", "-p", JSON.stringify({ spec: { replicas: 1 + (n % 3) } }));
  } catch { /* ignore */ }
}, 2000);
await sleep(seconds * 1000);
clearInterval(churn);
const cpu = (cpuSeconds(pid) - cpu0) / ((performance.now() - w0) / 1000);
console.log(`${clients} clients for ${seconds} s: RSS ${rssMB(pid).toFixed(0)} MiB, CPU ${(cpu * 100).toFixed(1)}% of one core; ` +
  `envelopes per client ${counts.map((c) => c.envelopes).join(" ")}`);
const errors = new Set(counts.flatMap((c) => [...c.errors]));
if (errors.size) console.log(`topic errors: ${[...errors].join("; ")}`);
abort.abort();
await Promise.allSettled(streams);
await d.stop();
await fake.stop();
h.remove();
