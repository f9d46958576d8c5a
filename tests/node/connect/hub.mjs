// The streaming hub through the official Connect client for Node: one Events stream held for over a
// minute against hub_test_server (a hub with the daemon's timings over a fake cluster whose pods keep
// changing), with a topic change on the way: a snapshot and then deltas of the pod list, triage and
// a blob after the change, heartbeats every 15 s, and the refusal of a second stream on the same
// session id.
//
//   HUB_TEST_SERVER=path/to/hub_test_server node hub.mjs
//   HUB_HOLD_SECONDS=65 (how long the stream is held; default 65)
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { here, startServer } from "./server.mjs";

// Generated apart from test.mjs's classes (gen/hub), so that the two tests can run side by side.
if (!existsSync(join(here, "node_modules", ".bin", "buf"))) {
  console.error("tests/node/connect: node_modules missing; run `npm install` there (scripts/test-setup.sh does)");
  process.exit(77);
}
execFileSync(join(here, "node_modules", ".bin", "buf"), ["generate", "--output", "gen/hub"], { cwd: here, stdio: "inherit" });
const { createClient, ConnectError, Code } = await import("@connectrpc/connect");
const { createConnectTransport } = await import("@connectrpc/connect-node");
const { TorvaneService } = await import("./gen/hub/gen/torvane/v1/torvane_pb.js");

const holdSeconds = Number(process.env.HUB_HOLD_SECONDS ?? "65");
const server = await startServer(process.env.HUB_TEST_SERVER ?? process.argv[2]);
after(async () => {
  const { code, signal } = await server.stop();
  assert.equal(signal, null, "the server must not die of a signal");
  assert.equal(code, 0, "the server must drain and exit cleanly");
});

const client = createClient(
  TorvaneService,
  createConnectTransport({ baseUrl: `http://127.0.0.1:${server.port}`, httpVersion: "1.1", useBinaryFormat: true }),
);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Reads a stream in the background, keeping every envelope with its arrival time.
function follow(sessionId, topics, signal) {
  const got = [];
  const done = (async () => {
    try {
      for await (const env of client.events({ sessionId, topics }, { signal })) got.push({ at: Date.now(), env });
    } catch (err) {
      if (ConnectError.from(err).code !== Code.Canceled) throw err;
    }
  })();
  return { got, done };
}

async function until(check, what, ms = 10000) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(20)) {
    if (check()) return;
  }
  assert.fail(`never happened: ${what}`);
}

const isHeartbeat = (e) => e.topic === "" && e.error === "" && e.payload.case === undefined;

test("one Events stream held for over a minute", { timeout: (holdSeconds + 60) * 1000 }, async () => {
  const start = Date.now();
  const ac = new AbortController();
  const s = follow("ui-1", ["dev|list|pods|"], ac.signal);
  const table = new Map();
  const apply = (env) => {
    if (env.payload.case === "listSnapshot") {
      table.clear();
      for (const r of env.payload.value.rows) table.set(r.id, r);
    } else if (env.payload.case === "listDelta") {
      for (const r of env.payload.value.upserts) table.set(r.id, r);
      for (const id of env.payload.value.deletes) table.delete(id);
    }
  };

  // The snapshot first, then deltas of the pods that change.
  await until(() => s.got.length > 0, "the first envelope");
  const first = s.got[0].env;
  assert.equal(first.topic, "dev|list|pods|");
  assert.equal(first.payload.case, "listSnapshot");
  assert.deepEqual(first.payload.value.rows.map((r) => r.id).sort(), ["a/web-0", "a/web-1", "a/web-2", "a/web-3", "a/web-4"]);
  await until(() => s.got.filter((g) => g.env.payload.case === "listDelta").length >= 3, "three deltas");
  for (const { env } of s.got) apply(env);
  const delta = s.got.find((g) => g.env.payload.case === "listDelta").env.payload.value;
  assert.equal(delta.upserts.length, 1);
  assert.match(delta.upserts[0].cells.status.t, /^Restarted \d+$/);
  assert.equal(delta.upserts[0].pod.containers.join(","), "init,app");
  assert.equal(table.size, 5);

  // A second stream on the same session id is refused; the first goes on.
  await assert.rejects(
    async () => {
      for await (const _ of client.events({ sessionId: "ui-1", topics: [] })) break;
    },
    (err) => {
      const e = ConnectError.from(err);
      assert.equal(Code[e.code], "AlreadyExists");
      assert.equal(e.rawMessage, 'session_id "ui-1" is already streaming — use a fresh one per connection');
      return true;
    },
  );

  // Hold the list for a while, then trade it for the triage board and the overview.
  await sleep(20000);
  await client.updateTopics({ sessionId: "ui-1", add: ["dev|triage", "dev|overview"], remove: ["dev|list|pods|"] });
  const changedAt = Date.now();
  await until(() => s.got.some((g) => g.env.topic === "dev|triage") && s.got.some((g) => g.env.topic === "dev|overview"), "triage and overview");
  const triage = s.got.find((g) => g.env.topic === "dev|triage").env.payload;
  assert.equal(triage.case, "triage");
  assert.equal(triage.value.items[0].id, "crashloop:a/web-0");
  assert.equal(triage.value.crit, 1);
  assert.equal(s.got.find((g) => g.env.topic === "dev|overview").env.payload.case, "blob");

  await assert.rejects(client.updateTopics({ sessionId: "nobody", add: ["dev|triage"] }), (err) => {
    const e = ConnectError.from(err);
    assert.equal(Code[e.code], "NotFound");
    assert.equal(e.rawMessage, 'unknown session "nobody"');
    return true;
  });

  // The overview keeps changing, so blobs go on arriving; the list no longer does.
  while (Date.now() - start < holdSeconds * 1000) await sleep(500);
  const late = s.got.filter((g) => g.at > changedAt + 1000);
  assert.ok(late.some((g) => g.env.topic === "dev|overview"), "overview blobs after the change");
  assert.ok(!late.some((g) => g.env.topic === "dev|list|pods|"), "no list envelopes after the list was dropped");

  // Heartbeats every 15 s, also while other envelopes flow.
  const beats = s.got.filter((g) => isHeartbeat(g.env)).map((g) => g.at - start);
  assert.ok(beats.length >= Math.floor(holdSeconds / 15), `heartbeats at ${beats}`);
  for (let i = 1; i < beats.length; i++) {
    const gap = beats[i] - beats[i - 1];
    assert.ok(gap > 14000 && gap < 16500, `heartbeat gap ${gap} ms`);
  }

  ac.abort();
  await s.done;

  // The id is free again once the server has seen the stream end.
  for (let attempt = 0; ; attempt++) {
    const again = new AbortController();
    const s2 = follow("ui-1", ["dev|list|pods|"], again.signal);
    const failed = s2.done.then(() => null, (err) => err);
    const ended = await Promise.race([failed, (async () => {
      await until(() => s2.got.length > 0, "a snapshot on the reused session id");
      return null;
    })()]);
    if (ended && Code[ConnectError.from(ended).code] === "AlreadyExists" && attempt < 50) {
      await sleep(100);
      continue;
    }
    assert.equal(ended, null);
    assert.equal(s2.got[0].env.payload.case, "listSnapshot");
    again.abort();
    await s2.done;
    break;
  }
});
