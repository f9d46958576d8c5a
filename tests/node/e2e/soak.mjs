// Soak and churn figures of the real daemon (use Release builds; not part of the test suite).
//
// Watches a fake cluster of PODS pods while CLIENTS Events sessions hold the all-namespaces pod list,
// a third of them leaving and joining again every 20 s, and the fake API server is changed at RATE
// changes per second for SECONDS: pods created (CREATES per second, deleted again about 10 s
// later) and generated pods relabelled. Every minute it prints the daemon's heap (Stats) and RSS
// and the change -> delta latency (first sighting of a created pod on every session: p50/p90/p99;
// also apart for sightings in deltas under 500 rows, those not in a list-wide change),
// beside what is not the daemon's: the fake server's own delivery (change -> the event on a watch
// of its own), the create's round trip and this process's event-loop delay. Each session runs on a
// worker thread of its own (soak_session.mjs), so that one decoding a large list holds no other
// back.
// When the churn stops it waits until the lists settle, then checks that every session's list
// equals the server's pods (names and labels) and that the heap came back to where it started.
// Exits 1 when a list differs or the heap stayed more than HEAP_SLACK_MB above its start.
//
//   TORVANED=build/bench/cmd/torvaned/torvaned FAKEAPI=build/bench/tests/support/fakeapi/fakeapi \
//     node soak.mjs [SECONDS=900] [PODS=3000] [CLIENTS=10] [RATE=100] [CREATES=4]
//   node soak.mjs churn [TOTAL=100000] [PODS=3000]   # TOTAL creates and deletes as fast as they go
import { execFileSync } from "node:child_process";
import { Worker } from "node:worker_threads";
import { readFileSync } from "node:fs";
import https from "node:https";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { monitorEventLoopDelay } from "node:perf_hooks";
import { startDaemon, startFakeAPI, tempHome } from "../daemon.mjs";

const here = dirname(fileURLToPath(import.meta.url));
execFileSync(join(here, "node_modules", ".bin", "buf"), ["generate"], { cwd: here, stdio: "inherit" });
const { createClient } = await import("@connectrpc/connect");
// Times in ms since the epoch, comparable between this thread and the sessions' workers.
const nowMs = () => performance.timeOrigin + performance.now();
const { createConnectTransport } = await import("@connectrpc/connect-node");
const { TorvaneService } = await import("./gen/torvane/v1/torvane_pb.js");

const argv = process.argv.slice(2);
const churnMode = argv[0] === "churn";
if (churnMode) argv.shift();
const num = (i, d) => (argv[i] === undefined ? d : Number(argv[i]));
const cfg = churnMode
  ? { total: num(0, 100000), pods: num(1, 3000), clients: 2, rate: Infinity, creates: 0, seconds: 0 }
  : { seconds: num(0, 900), pods: num(1, 3000), clients: num(2, 10), rate: num(3, 100), creates: num(4, 4) };
const heapSlackMB = Number(process.env.HEAP_SLACK_MB ?? 16);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- The fake API server, spoken to directly ------------------------------------------------
const h = tempHome();
const fake = await startFakeAPI(process.env.FAKEAPI, h.dir, { pods: cfg.pods, nodes: Math.max(3, Math.ceil(cfg.pods / 100)) });
const kc = readFileSync(fake.kubeconfig, "utf8");
const server = new URL(/server:\s*(\S+)/.exec(kc)[1]);
const ca = Buffer.from(/certificate-authority-data:\s*(\S+)/.exec(kc)[1], "base64");
const bearer = /token:\s*(\S+)/.exec(kc)[1];
// No TLS session reuse: the fake server asks for client certificates and refuses resumed sessions.
const agent = new https.Agent({ keepAlive: true, maxSockets: 16, maxCachedSessions: 0, ca });
if (server.hostname !== "127.0.0.1" && server.hostname !== "localhost") throw new Error(`not loopback: ${server}`);

function api(method, path, body, contentType = "application/json") {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const req = https.request({
      host: server.hostname, port: server.port, path, method, agent,
      headers: { authorization: `Bearer ${bearer}`, accept: "application/json",
        ...(data ? { "content-type": contentType, "content-length": Buffer.byteLength(data) } : {}) },
    }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => {
        const text = Buffer.concat(chunks).toString("utf8");
        if (res.statusCode >= 300) reject(new Error(`${method} ${path}: ${res.statusCode} ${text.slice(0, 200)}`));
        else resolve(text ? JSON.parse(text) : null);
      });
    });
    req.on("error", reject);
    if (data) req.write(data);
    req.end();
  });
}

const serverPods = async () => (await api("GET", "/api/v1/pods")).items;
const firstList = await api("GET", "/api/v1/pods");
const generated = firstList.items.map((p) => [p.metadata.namespace, p.metadata.name]);

// The fake server's own delivery, watched directly: change -> watch event on this process, and the
// create's round trip. Both run in this process's event loop as the sessions do, so the loop's own
// stalls (measured too) are in every figure alike.
let watchLatencies = [], postLatencies = [];
const loopDelay = monitorEventLoopDelay({ resolution: 10 });
loopDelay.enable();
function watchServer(rv) {
  const req = https.request({
    host: server.hostname, port: server.port, path: `/api/v1/pods?watch=1&resourceVersion=${rv}`, agent: false, ca,
    headers: { authorization: `Bearer ${bearer}`, accept: "application/json" },
  }, (res) => {
    let buf = "";
    res.setEncoding("utf8");
    res.on("data", (chunk) => {
      buf += chunk;
      for (let nl = buf.indexOf("\n"); nl >= 0; nl = buf.indexOf("\n")) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        if (!line.startsWith('{"type":"ADDED"')) continue;
        const meta = JSON.parse(line).object.metadata;
        const id = `${meta.namespace}/${meta.name}`;
        if (createdAt.has(id)) watchLatencies.push(nowMs() - createdAt.get(id));
      }
    });
  });
  req.on("error", () => {});
  req.end();
  return req;
}

function newPod(name, ns) {
  return {
    apiVersion: "v1", kind: "Pod",
    metadata: { name, namespace: ns, labels: { app: "soak" } },
    spec: { nodeName: "node-000", containers: [{ name: "app", image: "soak:1" }] },
    status: { phase: "Running", containerStatuses: [{ name: "app", image: "soak:1", ready: true, restartCount: 0, state: { running: {} } }] },
  };
}

// ---- The daemon and its sessions -------------------------------------------------------------
const d = await startDaemon(process.env.TORVANED, { home: h.dir, env: { KUBECONFIG: fake.kubeconfig }, args: ["--watch", "fake"] });
for (;;) {
  const r = await fetch(`${d.baseUrl}/readyz`);
  if ((await r.text()) === "ok\n") break;
  await sleep(100);
}
const pid = Number(/pid=(\d+)/.exec(execFileSync("ss", ["-ltnpH", `sport = :${d.port}`], { encoding: "utf8" }))[1]);
// DAEMON_CPUS pins every thread of the daemon to those CPUs (a taskset list), so that its figures
// do not depend on what else the machine runs.
if (process.env.DAEMON_CPUS) execFileSync("taskset", ["-a", "-p", "-c", process.env.DAEMON_CPUS, String(pid)], { stdio: "ignore" });
const rssMB = () => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
// The daemon's CPU time (user + system) in seconds: what it spent, whatever else loads the machine.
const cpuSeconds = () => {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in clock ticks (USER_HZ 100)
};
let cpuAtReport = 0, timeAtReport = 0;
const transport = createConnectTransport({
  baseUrl: d.baseUrl, httpVersion: "1.1", useBinaryFormat: true,
  interceptors: [(next) => async (req) => { req.header.set("x-torvane-token", d.token); return next(req); }],
});
const client = createClient(TorvaneService, transport);
// The heap in use between bursts: the lowest of five readings a second apart, so that a snapshot
// being built or a metrics sample being parsed at the moment of a reading does not count.
async function heapMB() {
  let low = Infinity;
  for (let i = 0; i < 5; i++) {
    if (i) await sleep(1000);
    low = Math.min(low, (await client.stats({})).stats.heapMB);
  }
  return low;
}

const topic = "fake|list|pods|";
const createdAt = new Map();  // "ns/name" -> when its create was sent
const watchReq = watchServer(firstList.metadata.resourceVersion);
let latencies = [];
// The sightings in deltas of fewer than bulkRows rows: those that did not come with a list-wide
// change (a metrics cycle's new usage of every pod), which costs every session a long decode.
const bulkRows = 500;
let smallLatencies = [];
const sessions = [];
let generation = 0;

// One session, on a worker thread of its own (soak_session.mjs): its list as the client keeps it
// (snapshot, then deltas) and the envelopes seen.
function openSession(slot) {
  const s = { id: `soak-${slot}-${generation++}` };
  s.worker = new Worker(join(here, "soak_session.mjs"), { workerData: { baseUrl: d.baseUrl, token: d.token, sessionId: s.id, topic } });
  s.worker.on("message", (m) => {
    if (m.type === "seen") {
      for (const id of m.ids) {
        if (!createdAt.has(id)) continue;
        latencies.push(m.at - createdAt.get(id));
        if (m.rows < bulkRows) smallLatencies.push(m.at - createdAt.get(id));
      }
    } else if (m.type === "error") {
      console.log(m.text);
    } else if (m.type === "list") {
      s.gotList?.(m);
    }
  });
  s.worker.on("error", (e) => console.log(`${s.id}: ${e}`));
  s.done = new Promise((resolve) => s.worker.on("exit", resolve));
  s.stop = () => s.worker.terminate();  // closes its connection: the daemon sees the client leave
  s.list = () => new Promise((resolve) => { s.gotList = resolve; s.worker.postMessage({ type: "list" }); });
  sessions[slot] = s;
}
for (let i = 0; i < cfg.clients; i++) openSession(i);
const pct = (xs, p) => (xs.length ? xs[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))] : NaN);
async function report(label) {
  const xs = latencies.sort((a, b) => a - b);
  const ws = watchLatencies.sort((a, b) => a - b);
  const ps = postLatencies.sort((a, b) => a - b);
  const ss = smallLatencies.sort((a, b) => a - b);
  latencies = [];
  smallLatencies = [];
  watchLatencies = [];
  postLatencies = [];
  const ppp = (v) => [50, 90, 99].map((p) => (pct(v, p) / 1000).toFixed(2)).join("/");
  const cpu = cpuSeconds(), now = performance.now();
  const cpuShare = (cpu - cpuAtReport) / ((now - timeAtReport) / 1000);
  cpuAtReport = cpu;
  timeAtReport = now;
  console.log(`${label}: heap ${(await heapMB()).toFixed(1)} MB, RSS ${rssMB().toFixed(0)} MiB, daemon CPU ${(cpuShare * 100).toFixed(0)}%; ` +
    `change -> delta p50/p90/p99 ${ppp(xs)} s (${xs.length} sightings; in deltas under ${bulkRows} rows ${ppp(ss)} s, ${ss.length}); ` +
    `change -> server watch ${ppp(ws)} s, create round trip ${ppp(ps)} s, ` +
    `this process's event loop delay p99/max ${(loopDelay.percentile(99) / 1e9).toFixed(2)}/${(loopDelay.max / 1e9).toFixed(2)} s`);
  loopDelay.reset();
}

// The start-up's own peak (the first lists, the first metrics samples) is freed within seconds on
// an idle machine and within a minute on a loaded one: the start is the first of two readings 5 s
// apart that agree within 1 MB.
let heap0 = await heapMB();
for (let i = 0; i < 24; i++) {
  await sleep(5000);
  const h = await heapMB();
  const settled = Math.abs(h - heap0) < 1;
  heap0 = h;
  if (settled) break;
}
cpuAtReport = cpuSeconds();
timeAtReport = performance.now();
console.log(`start: ${cfg.pods} pods, heap ${heap0.toFixed(1)} MB, RSS ${rssMB().toFixed(0)} MiB (daemon pid ${pid})`);

// ---- The churn -------------------------------------------------------------------------------
let seq = 0, failures = 0;
const ops = [];
const track = (p) => { const q = p.catch((e) => { if (failures++ < 3) console.log(String(e)); }); ops.push(q); if (ops.length > 2000) ops.splice(0, 1000); return q; };
async function createAndLater(deleteAfterMs) {
  const ns = `ns-${String(seq % 50).padStart(2, "0")}`, name = `soak-${seq++}`;
  const sent = nowMs();
  createdAt.set(`${ns}/${name}`, sent);
  await track(api("POST", `/api/v1/namespaces/${ns}/pods`, newPod(name, ns)));
  postLatencies.push(nowMs() - sent);
  const del = () => track(api("DELETE", `/api/v1/namespaces/${ns}/pods/${name}`)).then(() => createdAt.delete(`${ns}/${name}`));
  if (deleteAfterMs > 0) setTimeout(del, deleteAfterMs); else await del();
}
function relabel(i) {
  const [ns, name] = generated[i % generated.length];
  return track(api("PATCH", `/api/v1/namespaces/${ns}/pods/${name}`, { metadata: { labels: { soak: String(i) } } },
    "application/merge-patch+json"));
}

if (churnMode) {
  const t0 = performance.now();
  const inflight = new Set();
  for (let i = 0; i < cfg.total; i++) {
    const p = createAndLater(0);
    inflight.add(p);
    p.finally(() => inflight.delete(p));
    if (inflight.size >= 64) await Promise.race(inflight);
    if (i % 10000 === 9999) report(`${i + 1} creates and deletes (${((performance.now() - t0) / 1000).toFixed(0)} s)`);
  }
  await Promise.all(inflight);
} else {
  const t0 = performance.now();
  let tick = 0, nextReport = 60;
  while (performance.now() - t0 < cfg.seconds * 1000) {
    const second = performance.now();
    for (let i = 0; i < cfg.creates; i++) createAndLater(10000);
    for (let i = 0; i < cfg.rate - cfg.creates; i++) relabel(tick * cfg.rate + i);
    // A third of the sessions leave and join again every 20 s, spread over the period.
    for (let slot = 0; slot < cfg.clients; slot++) {
      if (slot % 3 === 0 && (tick + slot) % 20 === 0 && tick > 0) {
        sessions[slot].stop();
        openSession(slot);
      }
    }
    tick++;
    const elapsed = (performance.now() - t0) / 1000;
    if (elapsed >= nextReport) { report(`${nextReport} s`); nextReport += 60; }  // not awaited: the readings take 5 s
    await sleep(Math.max(0, 1000 - (performance.now() - second)));
  }
  await sleep(11000);  // the last deletes
}
await Promise.allSettled(ops);
console.log(`churn done: ${seq} creates, ${failures} failed requests`);
const heapAfter = await heapMB();

// ---- Convergence and the heap afterwards ------------------------------------------------------
await sleep(5000);
const want = new Map((await serverPods()).map((p) => [`${p.metadata.namespace}/${p.metadata.name}`, p.metadata.labels ?? {}]));
let bad = 0;
for (const s of sessions) {
  const got = await s.list();
  const list = new Map(got.rows);
  let missing = 0, extra = 0, stale = 0;
  for (const [id, labels] of want) {
    const have = list.get(id);
    if (!have) missing++;
    else if (JSON.stringify(Object.entries(have).sort()) !== JSON.stringify(Object.entries(labels).sort())) stale++;
  }
  for (const id of list.keys()) if (!want.has(id)) extra++;
  if (missing || extra || stale || got.deltasBefore || !got.snapshot) {
    bad++;
    console.log(`${s.id}: ${missing} missing, ${extra} gone but listed, ${stale} stale, ${got.deltasBefore} deltas before the snapshot${got.snapshot ? "" : ", no snapshot"}`);
  }
}
console.log(`${sessions.length - bad} of ${sessions.length} sessions equal the server's ${want.size} pods`);
await sleep(30000);
const heap30 = await heapMB();
console.log(`heap: start ${heap0.toFixed(1)} MB, end of churn ${heapAfter.toFixed(1)} MB, 30 s later ${heap30.toFixed(1)} MB; RSS ${rssMB().toFixed(0)} MiB`);

for (const s of sessions) s.stop();
watchReq.destroy();
await Promise.allSettled(sessions.map((s) => s.done));
await d.stop();
await fake.stop();
h.remove();
agent.destroy();
process.exit(bad || heap30 > heap0 + heapSlackMB ? 1 : 0);
