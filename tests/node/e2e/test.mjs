// The official Connect client for Node against the real torvaned binary, started on port 0 with a
// temporary HOME and a kubeconfig of the fake API server (context "fake"); the handshake lines on
// its standard output give the port and the token.
//
//   TORVANED=path/to/torvaned FAKEAPI=path/to/fakeapi node test.mjs
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import net from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startDaemon, startFakeAPI, tempHome } from "../daemon.mjs";

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, "node_modules", ".bin", "buf"))) {
  console.error("tests/node/e2e: node_modules missing; run `npm install` there (scripts/test-setup.sh does)");
  process.exit(77);
}
execFileSync(join(here, "node_modules", ".bin", "buf"), ["generate"], { cwd: here, stdio: "inherit" });
const { createClient, ConnectError, Code } = await import("@connectrpc/connect");
const { createConnectTransport, createGrpcTransport, createGrpcWebTransport } = await import("@connectrpc/connect-node");
const { TorvaneService } = await import("./gen/torvane/v1/torvane_pb.js");

const torvaned = process.env.TORVANED ?? process.argv[2];
const home = tempHome();
const fake = await startFakeAPI(process.env.FAKEAPI ?? process.argv[3], home.dir);
const env = { KUBECONFIG: fake.kubeconfig };
const daemon = await startDaemon(torvaned, { home: home.dir, env });
const baseUrl = daemon.baseUrl;

after(async () => {
  const { code, signal } = await daemon.stop();
  await fake.stop();
  home.remove();
  assert.equal(signal, null, "torvaned must not die of a signal");
  assert.equal(code, 0, "torvaned must drain and exit cleanly on SIGTERM");
});

function withToken(token) {
  return [(next) => async (req) => {
    req.header.set("x-torvane-token", token);
    return next(req);
  }];
}
function isCode(code, message) {
  return (err) => {
    const e = ConnectError.from(err);
    assert.equal(Code[e.code], Code[code], `got ${Code[e.code]}: ${e.rawMessage}`);
    if (message !== undefined) assert.equal(e.rawMessage, message);
    return true;
  };
}

const transports = {
  "Connect proto": (url, interceptors) => createConnectTransport({ baseUrl: url, httpVersion: "1.1", useBinaryFormat: true, interceptors }),
  "Connect JSON": (url, interceptors) => createConnectTransport({ baseUrl: url, httpVersion: "1.1", useBinaryFormat: false, interceptors }),
  "gRPC-Web": (url, interceptors) => createGrpcWebTransport({ baseUrl: url, httpVersion: "1.1", interceptors }),
  "gRPC": (url, interceptors) => createGrpcTransport({ baseUrl: url, interceptors }),
};
const clientOf = (d, name = "Connect proto") => createClient(TorvaneService, transports[name](d.baseUrl, withToken(d.token)));
const client = clientOf(daemon);

// Reads envelopes of an Events stream until `want` returns true for one (then returns it).
async function waitEnvelope(stream, want, what) {
  for await (const env of stream) {
    if (want(env)) return env;
  }
  throw new Error(`the stream ended before ${what}`);
}

// Scales a Deployment of the fake cluster (a merge patch: the fake server has no scale subresource).
function scale(ns, name, replicas) {
  fake.kubectl("patch", "deployment", name, "-n", ns, "--type", "merge", "-p", JSON.stringify({ spec: { replicas } }));
}

test("the handshake printed a made-up token", () => {
  assert.match(daemon.token, /^[0-9a-f]{48}$/);
});

for (const name of Object.keys(transports)) {
  test(`${name}: contexts and a ping of the fake cluster`, async () => {
    const c = clientOf(daemon, name);
    const list = await c.listContexts({});
    assert.equal(list.kubeCurrent, "fake");
    assert.deepEqual(list.contexts.map((x) => x.name), ["fake"]);
    const ping = await c.ping({ ctx: "fake" });
    assert.equal(ping.ok, true);
    assert.match(ping.version, /^v1\./);
    await assert.rejects(c.ping({ ctx: "" }), isCode(Code.InvalidArgument, "ctx required"));
    await assert.rejects(c.ping({ ctx: "nowhere" }), isCode(Code.NotFound));
  });
}

test("a call without the token is refused before the method runs", async () => {
  const anon = createClient(TorvaneService, transports["Connect proto"](baseUrl, []));
  await assert.rejects(anon.ping({ ctx: "fake" }), isCode(Code.Unauthenticated));
  const wrong = createClient(TorvaneService, transports["Connect JSON"](baseUrl, withToken("0".repeat(48))));
  await assert.rejects(wrong.stats({}), isCode(Code.Unauthenticated));
});

test("watch list, namespaces, preferences and stats", async () => {
  await client.watchCluster({ ctx: "fake" });
  const ns = await client.namespaces({ ctx: "fake" });
  assert.ok(ns.namespaces.length > 0);
  assert.deepEqual(ns.namespaces, [...ns.namespaces].sort());

  await client.setPref({ key: "notify", value: "on" });
  await assert.rejects(client.setPref({ key: "theme", value: "dark" }), isCode(Code.InvalidArgument));
  await assert.rejects(client.setPref({ key: "readonly-clusters", value: "fake" }), isCode(Code.InvalidArgument));
  assert.deepEqual((await client.getPrefs({})).prefs, { notify: "on" });

  await assert.rejects(client.setClusterSettings({ ctx: "fake", settings: { atlasNodeBudget: 300 } }), isCode(Code.InvalidArgument));
  await client.setClusterSettings({ ctx: "fake", settings: { atlasNodeBudget: 200 } });
  assert.equal((await client.getClusterSettings({ ctx: "fake" })).settings.atlasNodeBudget, 200);

  const stats = (await client.stats({})).stats;
  assert.equal(stats.version, "1.0.0");
  assert.equal(stats.store, false);
  assert.equal(stats.retention, 14);
  assert.equal(stats.clusters.fake.coreKinds, 28);
  assert.equal(typeof stats.uptimeSec, "number");
  // What the hub's lists keep beyond their rows, and what its reading streams hold beside that.
  assert.equal(typeof stats.hub.keptBytes, "number");
  assert.equal(typeof stats.hub.readerBytes, "number");
  // The journal's entries dropped since start.
  assert.equal(stats.journal.dropped, 0);
});

test("checks, diagnosis, graphs and the fleet", async () => {
  const checks = await client.getChecks({ ctx: "fake", ns: "" });
  assert.ok(checks.findings.length > 0);
  assert.ok(checks.objectsScanned > 0);
  const catalog = await client.getCheckCatalog({ ctx: "fake", ns: "" });
  assert.equal(catalog.rules.length, 28);
  const rule = checks.findings[0];
  await client.suppressCheck({ ctx: "fake", suppression: { rule: rule.rule, reason: "known" } });
  const again = await client.getChecks({ ctx: "fake", ns: "" });
  assert.ok(again.findings.filter((f) => f.rule === rule.rule).every((f) => f.accepted && f.acceptedReason === "known"));
  assert.equal((await client.listSuppressions({ ctx: "fake" })).suppressions.length, 1);

  const pod = execFileSync("kubectl", ["--kubeconfig", fake.kubeconfig, "get", "pods", "-A", "-o",
    "jsonpath={.items[0].metadata.namespace}/{.items[0].metadata.name}"], { encoding: "utf8" }).split("/");
  const report = await client.diagnose({ ctx: "fake", item: { id: "x", cat: "crashloop", kind: "Pod", ns: pod[0], name: pod[1] } });
  assert.ok(report.headline.length > 0);
  assert.ok(report.trace.length > 0);

  const related = await client.getRelated({ ref: { ctx: "fake", kind: "pods", ns: pod[0], name: pod[1] } });
  assert.ok(related.nodes.some((n) => n.focus && n.name === pod[1]));
  assert.ok(related.edges.length > 0);
  const atlas = await client.getAtlas({ ctx: "fake", ns: "", view: "", open: "" });
  assert.ok(atlas.nodes.some((n) => n.kind === "Namespace"));

  const fleet = await client.fleet({});
  assert.equal(fleet.clusters.length, 1);
  const f = fleet.clusters[0];
  assert.equal(f.name, "fake");
  assert.equal(f.watched, true);
  assert.equal(f.reachable, true);
  assert.match(f.version, /^v1\./);
  assert.equal(f.podsTotal, 12);
  assert.equal(f.nodesTotal, 2);

  const yaml = await client.getYaml({ ref: { ctx: "fake", kind: "pods", ns: pod[0], name: pod[1] } });
  assert.match(yaml.yaml, new RegExp(`name: ${pod[1]}`));
});

test("AI assist without a provider", async () => {
  const status = await client.aIStatus({});
  assert.equal(status.configured, false);
  assert.match(status.hint, /connect a provider in Settings/);
  assert.deepEqual((await client.chatList({ ctx: "fake" })).chats, []);
  await assert.rejects(async () => {
    for await (const _ of client.chat({ ctx: "fake", chatId: "c1", message: "" })) assert.fail("no chunk expected");
  }, isCode(Code.InvalidArgument, "chat_id and message required"));
});

test("an Events stream sees the contexts, the triage board, the overview and the journal of changes", async () => {
  const abort = new AbortController();
  const topics = ["contexts", "fake|timeline", "fake|triage", "fake|overview", "alerts"];
  const stream = client.events({ sessionId: "e2e-1", topics }, { signal: abort.signal })[Symbol.asyncIterator]();
  const seen = new Set();
  const iter = { [Symbol.asyncIterator]: () => stream };
  await waitEnvelope(iter, (env) => {
    assert.equal(env.error, "", `${env.topic}: ${env.error}`);
    if (env.payload.case !== undefined) seen.add(`${env.topic} ${env.payload.case}`);
    return ["contexts blob", "fake|timeline timeline", "fake|triage triage", "fake|overview blob"].every((k) => seen.has(k));
  }, "the snapshots");
  // A second stream with the same session id is refused while the first one runs.
  await assert.rejects(async () => {
    for await (const _ of client.events({ sessionId: "e2e-1", topics: [] })) assert.fail("no envelope expected");
  }, isCode(Code.AlreadyExists));

  scale("ns-00", "app-0000", 3);
  await waitEnvelope(iter, (e) => e.topic === "fake|timeline" && e.payload.case === "timeline" &&
    e.payload.value.entries.some((x) => x.name === "app-0000" && x.cat === "scale"), "the scale entry");
  abort.abort();
});

test("a pod's metrics scrape and usage series reach an Events stream as blobs", async () => {
  const [ns, name] = execFileSync("kubectl", ["--kubeconfig", fake.kubeconfig, "get", "pods", "-A", "-o",
    "jsonpath={.items[0].metadata.namespace}/{.items[0].metadata.name}"], { encoding: "utf8" }).split("/");
  const topics = [`fake|scrape|${ns}/${name}`, `fake|series|${ns}/${name}`];
  const abort = new AbortController();
  const seen = new Map();
  await waitEnvelope(client.events({ sessionId: "e2e-blobs", topics }, { signal: abort.signal }), (env) => {
    assert.equal(env.error, "", `${env.topic}: ${env.error}`);
    if (env.payload.case === "blob") seen.set(env.topic, env.payload.value);
    return topics.every((t) => seen.has(t));
  }, "both blobs");
  abort.abort();
  // The fake pods ask for no scrape.
  assert.equal(seen.get(topics[0]).scraped, false);
});

test("live lists, the rows of a resource type, the crds blob and the name search reach the client", async () => {
  const [ns, name] = fake.kubectl("get", "deployments", "-A", "-o",
    "jsonpath={.items[1].metadata.namespace}/{.items[1].metadata.name}").split("/");
  const pods = `fake|list|pods|${ns}`;
  const deployments = `fake|list|deployments|${ns}`;
  // A core type named by its resource key lists the same rows (its changes mark the "list" topics).
  const byKey = `fake|cr|apps/v1/deployments|${ns}`;
  const topics = [pods, deployments, byKey, "fake|crds"];
  // Each list as the client keeps it: the snapshot, then the deltas applied.
  const lists = new Map([[pods, new Map()], [deployments, new Map()], [byKey, new Map()]]);
  let crds;
  const apply = (env) => {
    assert.equal(env.error, "", `${env.topic}: ${env.error}`);
    const list = lists.get(env.topic);
    if (env.payload.case === "listSnapshot") {
      list.clear();
      for (const row of env.payload.value.rows) list.set(row.id, row);
    } else if (env.payload.case === "listDelta") {
      for (const row of env.payload.value.upserts) list.set(row.id, row);
      for (const id of env.payload.value.deletes) list.delete(id);
    } else if (env.payload.case === "blob") {
      crds = env.payload.value;
    }
  };
  const abort = new AbortController();
  const stream = client.events({ sessionId: "e2e-lists", topics }, { signal: abort.signal })[Symbol.asyncIterator]();
  const iter = { [Symbol.asyncIterator]: () => stream };
  await waitEnvelope(iter, (env) => {
    apply(env);
    return lists.get(pods).size > 0 && lists.get(deployments).has(`${ns}/${name}`) &&
      lists.get(byKey).has(`${ns}/${name}`) && crds !== undefined;
  }, "the lists and the blob");

  for (const [id, row] of lists.get(pods)) {
    assert.ok(id.startsWith(`${ns}/`), id);
    assert.notEqual(row.cells.status?.t ?? "", "", `${id} has a status`);
    assert.ok(row.pod.containers.length > 0, `${id} lists its containers`);
  }
  const deployment = lists.get(deployments).get(`${ns}/${name}`);
  assert.match(deployment.cells.ready.t, /^\d+\/\d+$/);
  assert.equal(lists.get(byKey).get(`${ns}/${name}`).cells.ready.t, deployment.cells.ready.t);
  // No custom resource definitions and no packs: an empty list and nulls.
  assert.deepEqual(crds.crds, []);
  assert.equal(crds.installs, null);

  // A change of the deployment reaches the list as a delta.
  fake.kubectl("patch", "deployment", name, "-n", ns, "--type", "merge", "-p",
    JSON.stringify({ metadata: { labels: { e2e: "yes" } } }));
  await waitEnvelope(iter, (env) => {
    apply(env);
    return env.topic === deployments && env.payload.case === "listDelta" &&
      lists.get(deployments).get(`${ns}/${name}`).labels.e2e === "yes";
  }, "the deployment's delta");
  abort.abort();

  const { hits } = await client.search({ ctx: "fake", query: name.toUpperCase(), limit: 0 });
  assert.ok(hits.length > 0 && hits.length <= 25, `${hits.length} hits`);
  const h = hits[0];
  assert.deepEqual([h.kind, h.ns, h.name, h.kindLabel, h.generic, h.score], ["deployments", ns, name, "Deployment", false, 1000]);
  await assert.rejects(client.search({ ctx: "", query: name }), isCode(Code.InvalidArgument, "ctx required"));
});

test("sessions that join during a burst of deletes get their snapshot first and end equal to the cluster", async () => {
  const ns = "joiners";
  const count = 10;
  const docs = [{ apiVersion: "v1", kind: "Namespace", metadata: { name: ns } }];
  for (let i = 0; i < count; i++) {
    docs.push({ apiVersion: "v1", kind: "Pod", metadata: { name: `p-${i}`, namespace: ns },
      spec: { containers: [{ name: "app", image: "app:1" }] }, status: { phase: "Running" } });
  }
  const file = join(home.dir, "joiners.json");
  writeFileSync(file, JSON.stringify({ apiVersion: "v1", kind: "List", items: docs }));
  fake.kubectl("create", "--validate=false", "-f", file);
  const onServer = () => fake.kubectl("get", "pods", "-n", ns, "-o", "jsonpath={.items[*].metadata.name}")
    .split(" ").filter(Boolean).map((n) => `${ns}/${n}`).sort();

  // Each session keeps its list as a client does; a delta before its snapshot is the fault.
  const topic = `fake|list|pods|${ns}`;
  const abort = new AbortController();
  const sessions = [];
  const subscribe = (i) => {
    const s = { list: new Map(), snapshot: false, early: 0 };
    s.done = (async () => {
      try {
        for await (const env of client.events({ sessionId: `e2e-joiner-${i}`, topics: [topic] }, { signal: abort.signal })) {
          if (env.payload.case === "listSnapshot") {
            s.snapshot = true;
            s.list = new Map(env.payload.value.rows.map((r) => [r.id, r]));
          } else if (env.payload.case === "listDelta") {
            if (!s.snapshot) s.early++;
            for (const row of env.payload.value.upserts) s.list.set(row.id, row);
            for (const id of env.payload.value.deletes) s.list.delete(id);
          }
        }
      } catch { /* aborted */ }
    })();
    sessions.push(s);
  };
  subscribe(0);
  for (let i = 0; i < count; i += 2) {
    fake.kubectl("delete", "pod", "-n", ns, `p-${i}`, `p-${i + 1}`, "--wait=false");
    subscribe(sessions.length);
  }
  const want = onServer();
  assert.equal(want.length, 0);
  const deadline = Date.now() + 60_000;
  const equal = () => sessions.every((s) => s.snapshot && JSON.stringify([...s.list.keys()].sort()) === JSON.stringify(want));
  while (!equal() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  abort.abort();
  await Promise.allSettled(sessions.map((s) => s.done));
  for (const [i, s] of sessions.entries()) {
    assert.equal(s.early, 0, `session ${i} got a delta before its snapshot`);
    assert.deepEqual([...s.list.keys()].sort(), want, `session ${i}'s list`);
  }
});

test("a pack page renders for an Events stream of a daemon started with --packs", async () => {
  const packs = join(here, "..", "..", "src", "engine", "pack", "testdata", "packs");
  const h = tempHome();
  const d = await startDaemon(torvaned, { home: h.dir, env, args: ["--packs", packs] });
  try {
    const abort = new AbortController();
    const topic = "fake|ppage|demo/overview";
    // The first blob is the empty render of a cold cache; the render follows once it has run.
    const env = await waitEnvelope(clientOf(d).events({ sessionId: "pages", topics: [topic] }, { signal: abort.signal }),
      (e) => {
        assert.equal(e.error, "", `${e.topic}: ${e.error}`);
        return e.payload.case === "blob" && e.payload.value.title !== "";
      }, "the rendered page");
    abort.abort();
    const page = env.payload.value;
    assert.equal(page.title, "Widget overview");
    assert.deepEqual(page.widgets.map((w) => w.type), ["grid", "table", "timeseries"]);
    // Without --prometheus the PromQL series says so instead of failing the page.
    assert.match(page.widgets[2].error ?? "", /--prometheus/);
  } finally {
    assert.equal((await d.stop()).code, 0);
    h.remove();
  }
});

// The server-sent events of a GET on the daemon (the token on the query, as a browser's EventSource
// sends it) until `done` holds for the events so far; the reader then leaves.
async function readEvents(path, done) {
  const abort = new AbortController();
  const res = await fetch(`${baseUrl}${path}${path.includes("?") ? "&" : "?"}token=${daemon.token}`, { signal: abort.signal });
  assert.equal(res.status, 200);
  assert.equal(res.headers.get("content-type"), "text/event-stream");
  const events = [];
  let raw = "";
  const decoder = new TextDecoder();
  const reader = res.body.getReader();
  try {
    for (;;) {
      const { value, done: ended } = await reader.read();
      if (ended) return events;
      raw += decoder.decode(value, { stream: true });
      let cut;
      while ((cut = raw.indexOf("\n\n")) >= 0) {
        const frame = raw.slice(0, cut);
        raw = raw.slice(cut + 2);
        const ev = { event: "", data: "" };
        for (const line of frame.split("\n")) {
          if (line.startsWith(":")) ev.comment = line.slice(1).trim();
          else if (line.startsWith("event: ")) ev.event = line.slice(7);
          else if (line.startsWith("data: ")) ev.data = line.slice(6);
        }
        events.push(ev);
        if (done(events)) return events;
      }
    }
  } finally {
    reader.releaseLock();
    abort.abort();
  }
}

async function post(path, body) {
  return fetch(`${baseUrl}${path}`, {
    method: "POST",
    headers: { "content-type": "application/json", "x-torvane-token": daemon.token },
    body: JSON.stringify(body),
  });
}

const firstPod = () => fake.kubectl("get", "pods", "-A", "-o", "jsonpath={.items[0].metadata.namespace}/{.items[0].metadata.name}/{.items[0].spec.containers[0].name}").split("/");

test("a pod's log streams through /api/logs to its end", async () => {
  const [ns, pod, container] = firstPod();
  const events = await readEvents(`/api/logs?ctx=fake&ns=${ns}&pod=${pod}`, (e) => e.at(-1).event === "end");
  assert.equal(events[0].comment, "connected");
  const lines = events.filter((e) => e.event === "line").map((e) => JSON.parse(e.data));
  assert.deepEqual(lines, [1, 2, 3].map((i) => `${pod} ${container} line ${i}`));
  assert.deepEqual(JSON.parse(events.at(-1).data), { message: "stream closed" });
  const refused = await fetch(`${baseUrl}/api/logs?ctx=fake&ns=${ns}&pod=${pod}`);
  assert.equal(refused.status, 401, "the log route needs the token");
});

test("a shell runs through /api/exec: input, output and its exit status", async () => {
  const [ns, pod] = firstPod();
  const started = await post("/api/exec/start", { context: "fake", namespace: ns, pod });
  assert.equal(started.status, 200);
  const { id } = await started.json();
  assert.match(id, /^exec-\d+$/);
  const b64 = (s) => Buffer.from(s).toString("base64");
  // Typed before anybody watches: the output is kept for the stream.
  assert.equal((await post("/api/exec/input", { id, data: b64("hello\r") })).status, 204);
  assert.equal((await post("/api/exec/resize", { id, cols: 90, rows: 20 })).status, 204);
  let typedExit = false;
  const events = await readEvents(`/api/exec/stream?id=${id}`, (e) => {
    const out = e.filter((x) => x.event === "data").map((x) => Buffer.from(x.data, "base64").toString()).join("");
    if (!typedExit && out.includes("hello\r\n")) {
      typedExit = true;
      post("/api/exec/input", { id, data: b64("exit 5\r") });
    }
    return e.at(-1).event === "end";
  });
  const out = events.filter((x) => x.event === "data").map((x) => Buffer.from(x.data, "base64").toString()).join("");
  assert.equal(out, "hello\r\n");
  assert.deepEqual(JSON.parse(events.at(-1).data), { message: "command terminated with non-zero exit code: 5" });
  const late = await post("/api/exec/input", { id, data: b64("x") });
  assert.equal(late.status, 410);
});

test("a port-forward through /api/pf carries bytes to the pod's port", async () => {
  const [ns, pod] = firstPod();
  const started = await post("/api/pf", { context: "fake", namespace: ns, pod, podPort: 8080, localPort: 0 });
  assert.equal(started.status, 200);
  const fwd = await started.json();
  assert.equal(fwd.status, "active");
  assert.ok(fwd.localPort > 0);
  const echoed = await new Promise((resolve, reject) => {
    const sock = net.connect(fwd.localPort, "127.0.0.1", () => sock.write("through the tunnel"));
    let got = "";
    sock.on("data", (d) => {
      got += d;
      if (got.length >= "through the tunnel".length) {
        sock.end();
        resolve(got);
      }
    });
    sock.on("error", reject);
  });
  assert.equal(echoed, "through the tunnel");
  const list = await (await fetch(`${baseUrl}/api/pf`, { headers: { "x-torvane-token": daemon.token } })).json();
  assert.deepEqual(list.forwards.map((f) => f.id), [fwd.id]);
  const del = await fetch(`${baseUrl}/api/pf/${fwd.id}`, { method: "DELETE", headers: { "x-torvane-token": daemon.token } });
  assert.deepEqual(await del.json(), { ok: true });
});

test("Shutdown answers, exits with status 1, and keeps the queued journal rows", async () => {
  const h = tempHome();
  const db = `sqlite:${join(h.dir, "torvane.db")}`;
  const running = [];
  try {
    const d1 = await startDaemon(torvaned, { home: h.dir, env, args: ["--db", db, "--watch", "fake"] });
    running.push(d1);
    const c1 = clientOf(d1);
    const abort = new AbortController();
    const it = c1.events({ sessionId: "s", topics: ["fake|timeline"] }, { signal: abort.signal })[Symbol.asyncIterator]();
    const stream = { [Symbol.asyncIterator]: () => it };
    await waitEnvelope(stream, (e) => e.payload.case === "timeline", "the timeline snapshot");
    scale("ns-01", "app-0001", 4);
    await waitEnvelope(stream, (e) => e.payload.case === "timeline" && e.payload.value.entries.some((x) => x.name === "app-0001"),
      "the scale entry");
    abort.abort();
    await c1.shutdown({});
    const { code, signal } = await d1.exited;
    running.pop();
    assert.equal(signal, null);
    assert.equal(code, 1);

    // The next start replays the row from the store into the cluster's journal.
    const d2 = await startDaemon(torvaned, { home: h.dir, env, args: ["--db", db] });
    running.push(d2);
    const c2 = clientOf(d2);
    await c2.watchCluster({ ctx: "fake" });
    const abort2 = new AbortController();
    const snap = await waitEnvelope(c2.events({ sessionId: "s2", topics: ["fake|timeline"] }, { signal: abort2.signal }),
      (e) => e.payload.case === "timeline", "the replayed journal");
    abort2.abort();
    assert.ok(snap.payload.value.entries.some((x) => x.name === "app-0001" && x.cat === "scale"));
    running.pop();
    assert.equal((await d2.stop()).code, 0);
  } finally {
    for (const d of running) await d.stop();
    h.remove();
  }
});
