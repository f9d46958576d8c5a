// The daemon under a limit of threads (bench/e2e/threads.sh): the LD_PRELOAD stand-in for
// pthread_create refuses every third thread start while the daemon serves calls every 10 s. Prints,
// per call, how its answers came out; how long a request that needs no thread waited while an
// assistant run was under way; and whether every critical alert raised meanwhile reached the
// webhook once threads start again. Everything listens on 127.0.0.1.
//
//   TORVANED=… FAKEAPI=… PRELOAD=… node tests/node/e2e/threads.mjs [SECONDS=300]
// With FROM_START=1 the limit holds from the daemon's start (its set-up included), as a pids limit
// of its service would; otherwise it begins once the daemon is configured and synced.
import { createServer } from "node:http";
import { request } from "node:http";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import { startDaemon, startFakeAPI, tempHome } from "../daemon.mjs";

const seconds = Number(process.argv[2] ?? 300);
const period = 10_000;
// The assistant's answer streams in this many pieces, this far apart (4 s in all).
const pieces = 8;
const pieceGap = 500;

// A Messages API that streams its answer slowly and answers a probe at once.
function fakeProvider() {
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", async () => {
      const stream = JSON.parse(body || "{}").stream === true;
      if (!stream) {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ id: "m", type: "message", role: "assistant", model: "fake",
          content: [{ type: "text", text: "ok" }], stop_reason: "end_turn", usage: { input_tokens: 1, output_tokens: 1 } }));
        return;
      }
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      const send = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
      send("message_start", { message: { id: "m", type: "message", role: "assistant", model: "fake", content: [] } });
      for (let i = 0; i < pieces && !res.destroyed; i++) {
        await sleep(pieceGap);
        send("content_block_delta", { index: 0, delta: { type: "text_delta", text: `piece ${i}. ` } });
      }
      send("message_delta", { delta: { stop_reason: "end_turn" }, usage: { output_tokens: pieces } });
      send("message_stop", {});
      res.end();
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, port: server.address().port })));
}

// A webhook receiver that counts the alerts posted per item id.
function fakeWebhook() {
  const posts = new Map();
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      try {
        const a = JSON.parse(body);
        if (!a.resolved) posts.set(a.item.id, (posts.get(a.item.id) ?? 0) + 1);
      } catch {}
      res.writeHead(204);
      res.end();
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ server, port: server.address().port, posts })));
}

// One HTTP exchange; resolves { status, body, ms }. With `readFor`, the body is read for at most
// that long and the request is then abandoned.
function exchange(port, method, path, { headers = {}, body = "", readFor = 0 } = {}) {
  const started = performance.now();
  return new Promise((resolve) => {
    const req = request({ host: "127.0.0.1", port, method, path, headers: { ...headers, "Content-Length": Buffer.byteLength(body) } }, (res) => {
      let data = Buffer.alloc(0);
      let timer;
      const done = () => {
        clearTimeout(timer);
        resolve({ status: res.statusCode, body: data.toString("utf8"), ms: performance.now() - started });
      };
      if (readFor > 0) timer = setTimeout(() => { req.destroy(); done(); }, readFor);
      res.on("data", (c) => (data = Buffer.concat([data, c])));
      res.on("end", done);
      res.on("error", done);
    });
    req.on("error", (e) => resolve({ status: 0, body: String(e), ms: performance.now() - started }));
    req.end(body);
  });
}

// How an answer came out: "200", "503 thread.refused", "500 …", ...
function outcome({ status, body }) {
  if (status === 200 || status === 204) {
    if (body.includes("cannot start a thread")) return `${status} (refusal in the stream)`;
    return String(status);
  }
  if (body.includes("cannot start a thread")) return `${status} thread.refused`;
  let text = body.slice(0, 60).replace(/\s+/g, " ");
  try {
    const j = JSON.parse(body);
    text = j.code ? `${j.code} "${j.message}"` : j.error ? `"${j.error}"` : text;
  } catch {}
  return `${status} ${text}`;
}

function envelope(json) {
  const payload = Buffer.from(JSON.stringify(json));
  const head = Buffer.alloc(5);
  head.writeUInt32BE(payload.length, 1);
  return Buffer.concat([head, payload]);
}

// The end-of-stream message of a Connect server stream ("ok" or the error's code and message).
function streamEnd(raw) {
  const buf = Buffer.from(raw, "latin1");
  let at = 0;
  while (at + 5 <= buf.length) {
    const flags = buf[at];
    const len = buf.readUInt32BE(at + 1);
    const payload = buf.subarray(at + 5, at + 5 + len).toString("utf8");
    at += 5 + len;
    if (flags & 2) {
      const end = JSON.parse(payload || "{}");
      return end.error ? `${end.error.code} "${end.error.message}"` : "ok";
    }
  }
  return "no end of stream";
}

function streamCall(port, token, method, json, readFor) {
  const body = envelope(json);
  const started = performance.now();
  return new Promise((resolve) => {
    const req = request({ host: "127.0.0.1", port, method: "POST", path: `/torvane.v1.TorvaneService/${method}`,
      headers: { "Content-Type": "application/connect+json", "Connect-Protocol-Version": "1", "x-torvane-token": token,
        "Content-Length": body.length } }, (res) => {
      const chunks = [];
      const timer = setTimeout(() => req.destroy(), readFor);
      res.on("data", (c) => chunks.push(c));
      const done = () => {
        clearTimeout(timer);
        resolve({ status: res.statusCode, end: streamEnd(Buffer.concat(chunks).toString("latin1")), ms: performance.now() - started });
      };
      res.on("end", done);
      res.on("close", done);
    });
    req.on("error", (e) => resolve({ status: 0, end: String(e), ms: performance.now() - started }));
    req.end(body);
  });
}

const home = tempHome();
const provider = await fakeProvider();
const webhook = await fakeWebhook();
const fake = await startFakeAPI(process.env.FAKEAPI, home.dir, { pods: 12, nodes: 2 });
const plan = join(home.dir, "refuse-threads");
const fromStart = process.env.FROM_START === "1";
if (fromStart) writeFileSync(plan, "every=3\n");
const daemon = await startDaemon(process.env.TORVANED, {
  home: home.dir,
  args: ["--watch", "fake", "--webhook", `http://127.0.0.1:${webhook.port}/hook`],
  env: { KUBECONFIG: fake.kubeconfig, LD_PRELOAD: process.env.PRELOAD, TORVANE_REFUSE_THREADS: plan },
});
let exitedEarly = null;
daemon.exited.then((e) => (exitedEarly = e));
const rpcHeaders = { "Content-Type": "application/json", "x-torvane-token": daemon.token };
const rpc = (method, json) =>
  exchange(daemon.port, "POST", `/torvane.v1.TorvaneService/${method}`, { headers: rpcHeaders, body: JSON.stringify(json) });
const api = (method, path, body = "", readFor = 0) =>
  exchange(daemon.port, method, path, { headers: { "x-torvane-token": daemon.token, "Content-Type": "application/json" }, body, readFor });

// Configured and synced before the limit begins (or, with it from the start, despite it).
for (let i = 0; ; i++) {
  const configured = await rpc("AIConfigure", { provider: "anthropic", apiKey: "sk-ant-fake-0123456789", baseUrl: `http://127.0.0.1:${provider.port}` });
  if (configured.status === 200) break;
  if (i === 100) throw new Error(`AIConfigure: ${outcome(configured)}`);
  await sleep(100);
}
for (let i = 0; i < 600; i++) {
  const ns = await rpc("Namespaces", { ctx: "fake" });
  if (ns.status === 200 && JSON.parse(ns.body).namespaces?.length) break;
  await sleep(100);
}
const pods = JSON.parse(fake.kubectl("get", "pods", "-A", "-o", "json")).items.map((p) => p.metadata);
const pod = pods[0];

const tally = new Map();  // call -> outcome -> count
const note = (call, what) => {
  if (!tally.has(call)) tally.set(call, new Map());
  const m = tally.get(call);
  m.set(what, (m.get(what) ?? 0) + 1);
};
const crashes = [];
let unmade = 0;  // crash loops kubectl could not make (the fake API server did not answer)
const waits = { byEnd: new Map(), runs: 0 };

if (!fromStart) writeFileSync(plan, "every=3\n");
const began = Date.now();
for (let cycle = 0; Date.now() - began < seconds * 1000 && exitedEarly === null; cycle++) {
  const cycleStart = Date.now();
  note("Ping", outcome(await rpc("Ping", { ctx: "fake" })));
  note("GetYaml", outcome(await rpc("GetYaml", { ref: { ctx: "fake", kind: "pods", ns: pod.namespace, name: pod.name } })));
  note("Namespaces", outcome(await rpc("Namespaces", { ctx: "fake" })));
  note("logs", outcome(await api("GET", `/api/logs?ctx=fake&ns=${pod.namespace}&pod=${pod.name}&tail=5`, "", 5000)));
  note("logs follow", outcome(await api("GET", `/api/logs?ctx=fake&ns=${pod.namespace}&pod=${pod.name}&follow=1`, "", 1500)));
  const shell = await api("POST", "/api/exec/start", JSON.stringify({ context: "fake", namespace: pod.namespace, pod: pod.name }));
  note("exec start", outcome(shell));
  if (shell.status === 200) await api("POST", "/api/exec/stop", JSON.stringify({ id: JSON.parse(shell.body).id }));

  // A new crash loop: one critical alert for the webhook.
  const name = `crash-${cycle}`;
  try {
    fake.kubectl("run", name, "-n", "default", "--image", "app:1", "--restart", "Always");
    fake.kubectl("patch", "pod", name, "-n", "default", "--subresource=status", "--type=merge", "-p",
      JSON.stringify({ status: { phase: "Running", containerStatuses: [{ name, ready: false, restartCount: 6, image: "app:1",
        imageID: "", started: false, state: { waiting: { reason: "CrashLoopBackOff", message: "back-off" } } }] } }));
    crashes.push(name);
  } catch (e) {
    unmade++;
    console.error(`could not make ${name}: ${e.message}`);
  }

  // An assistant run (4 s of streamed answer) with requests that need no thread meanwhile. The
  // calls before it start a fixed number of threads per cycle, so 0 to 2 more (one per Namespaces
  // call) move the run's own start through the refusal plan's phases.
  for (let i = 0; i < cycle % 3; i++) await rpc("Namespaces", { ctx: "fake" });
  const run = streamCall(daemon.port, daemon.token, "ExplainStream",
    { ctx: "fake", item: { kind: "Pod", ns: pod.namespace, name: pod.name, cat: "crashloop", title: "Back-off" } }, 30_000);
  let worst = 0;
  for (let i = 0; i < 6; i++) {
    await sleep(500);
    const h = await exchange(daemon.port, "GET", "/healthz");
    worst = Math.max(worst, h.ms);
  }
  const ran = await run;
  waits.runs++;
  note("ExplainStream", ran.end);
  if (!waits.byEnd.has(ran.end)) waits.byEnd.set(ran.end, []);
  waits.byEnd.get(ran.end).push(worst);
  const left = period - (Date.now() - cycleStart);
  if (left > 0) await sleep(left);
}
const ranFor = (Date.now() - began) / 1000;
rmSync(plan, { force: true });

// Both I/O threads' worth of assistant runs whose run threads are refused: two calls at once under a
// plan that lets their two preparations start and refuses the next two starts (the runs', unless the
// daemon's own work starts a thread in between).
// Two items: one item's run admits one call at a time.
const explain = (p) => streamCall(daemon.port, daemon.token, "ExplainStream",
  { ctx: "fake", item: { kind: "Pod", ns: p.namespace, name: p.name, cat: "crashloop", title: "Back-off" } }, 30_000);
const pairs = { ends: new Map(), worst: [] };
for (let trial = 0; trial < 10 && exitedEarly === null; trial++) {
  writeFileSync(plan, "pass=2 refuse=2\n");
  const both = Promise.all([explain(pods[1]), explain(pods[2])]);
  let worst = 0;
  for (let i = 0; i < 6; i++) {
    await sleep(500);
    worst = Math.max(worst, (await exchange(daemon.port, "GET", "/healthz")).ms);
  }
  for (const r of await both) pairs.ends.set(r.end, (pairs.ends.get(r.end) ?? 0) + 1);
  pairs.worst.push(worst);
  rmSync(plan, { force: true });
  await sleep(2000);
}
// Two triage ticks (15 s each) with threads to be had.
await sleep(40_000);

console.log(`ran ${ranFor.toFixed(0)} s under every=3${fromStart ? " from the daemon's start" : ""} (${waits.runs} cycles); daemon ${exitedEarly ? `EXITED ${JSON.stringify(exitedEarly)}` : "alive"}`);
for (const [call, m] of tally) {
  console.log(`  ${call.padEnd(14)} ${[...m].map(([k, v]) => `${v}× ${k}`).join(", ")}`);
}
for (const [end, worsts] of waits.byEnd) {
  const sorted = [...worsts].sort((a, b) => a - b);
  console.log(`  /healthz during ExplainStream ending ${end}: slowest per run, median ${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms (${sorted.length} runs)`);
}
{
  const sorted = [...pairs.worst].sort((a, b) => a - b);
  console.log(`  two ExplainStreams at once, their run threads refused (${pairs.worst.length} trials): ${[...pairs.ends].map(([k, v]) => `${v}× ${k}`).join(", ")}`);
  console.log(`    /healthz meanwhile: slowest per trial, median ${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms, over 0.1 s in ${sorted.filter((ms) => ms > 100).length}`);
}
const posted = crashes.filter((n) => [...webhook.posts.keys()].some((id) => id.includes(`/${n}/`) || id.includes(`/${n}`)));
console.log(`  critical alerts raised ${crashes.length}, posted to the webhook ${posted.length} (ids posted: ${webhook.posts.size})` +
  (unmade > 0 ? `; ${unmade} crash loops could not be made` : ""));

await daemon.stop();
await fake.stop();
provider.server.close();
webhook.server.close();
home.remove();
