// The official MCP client SDK for Node against /mcp of the real torvaned, connected to the fake API
// server (context "fake") through a kubeconfig; the daemon token travels in x-torvane-token.
//
//   TORVANED=path/to/torvaned FAKEAPI=path/to/fakeapi node --test daemon.mjs
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { startDaemon, startFakeAPI, tempHome } from "../daemon.mjs";

const { Client, StreamableHTTPClientTransport } = await import("./sdk.mjs");

const home = tempHome();
const fake = await startFakeAPI(process.env.FAKEAPI, home.dir, { pods: 6, nodes: 1 });
const daemon = await startDaemon(process.env.TORVANED, { home: home.dir, env: { KUBECONFIG: fake.kubeconfig } });

async function connect(ctx = "fake", token = daemon.token) {
  const client = new Client({ name: "torvane-daemon-test", version: "1.0.0" });
  const url = new URL(`${daemon.baseUrl}/mcp?ctx=${encodeURIComponent(ctx)}`);
  await client.connect(new StreamableHTTPClientTransport(url, { requestInit: { headers: { "x-torvane-token": token } } }));
  return client;
}

const client = await connect();
after(async () => {
  await client.close();
  const { code, signal } = await daemon.stop();
  await fake.stop();
  home.remove();
  assert.equal(signal, null);
  assert.equal(code, 0);
});

const text = (result) => result.content.map((c) => c.text).join("");

test("the daemon's endpoint offers the eleven tools", async () => {
  assert.deepEqual(client.getServerVersion(), { name: "torvane", title: "Torvane cluster investigator", version: "0.5.0" });
  const { tools } = await client.listTools();
  assert.equal(tools.length, 11);
});

test("tools read the connected cluster", async () => {
  // The first call connected the cluster; its caches fill within moments.
  let pods = "";
  for (let i = 0; i < 100 && !/ready/.test(pods); i++) {
    if (i > 0) await new Promise((r) => setTimeout(r, 100));
    pods = text(await client.callTool({ name: "list_pods", arguments: {} }));
  }
  const first = /^(\S+)\/(\S+)\s+2\/2 ready\s+Running/.exec(pods);
  assert.ok(first, pods);
  const [, ns, pod] = first;
  const related = await client.callTool({ name: "related_graph", arguments: { kind: "pods", ns, name: pod } });
  assert.match(text(related), new RegExp(`-\\[owns\\]-> Pod/${ns}/${pod}`));
  const checks = await client.callTool({ name: "run_checks", arguments: { ns } });
  assert.equal(checks.isError, undefined);
  const logs = await client.callTool({ name: "pod_logs", arguments: { ns, pod } });
  assert.equal(logs.isError, undefined, text(logs));
  const journal = await client.callTool({ name: "timeline_recent", arguments: {} });
  assert.equal(journal.isError, undefined);
});

test("an object's YAML and events, and the triage board", async () => {
  const got = await client.callTool({ name: "k8s_get", arguments: { kind: "deployments", ns: "ns-00", name: "app-0000" } });
  assert.equal(got.isError, undefined, text(got));
  assert.match(text(got), /kind: Deployment/);
  const missing = await client.callTool({ name: "k8s_get", arguments: { kind: "pods", ns: "ns-00", name: "gone" } });
  assert.equal(missing.isError, true);
  const triage = await client.callTool({ name: "triage_now", arguments: {} });
  assert.equal(triage.isError, undefined);
  const events = await client.callTool({ name: "k8s_events", arguments: { kind: "Deployment", ns: "ns-00", name: "app-0000" } });
  assert.equal(events.isError, undefined);
  const behind = text(await client.callTool({ name: "pods_for", arguments: { kind: "deployments", ns: "ns-00", name: "app-0000" } }));
  assert.match(behind, /^ns-00\/app-0000-\S+\s/m);
});

test("an unknown context and a wrong token", async () => {
  const other = await connect("missing");
  const result = await other.callTool({ name: "list_pods", arguments: {} });
  assert.equal(result.isError, true);
  assert.match(text(result), /missing/);
  await other.close();
  await assert.rejects(connect("fake", "0".repeat(48)));
});
