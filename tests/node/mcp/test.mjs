// The official MCP client SDK for Node against the C++ MCP endpoint (mcp_test_server): initialize
// over streamable HTTP with the daemon token header, list the tools, call every tool, and the errors.
//
//   MCP_TEST_SERVER=path/to/mcp_test_server node --test test.mjs
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import readline from "node:readline";

const { Client, StreamableHTTPClientTransport, McpError } = await import("./sdk.mjs");

const binary = process.env.MCP_TEST_SERVER ?? process.argv[2];
if (!binary || !existsSync(binary)) throw new Error(`test server binary not found: ${binary} (set MCP_TEST_SERVER)`);
const child = spawn(binary, [], { stdio: ["ignore", "pipe", "inherit"] });
const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
const port = await new Promise((resolve, reject) => {
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    const m = /^READY port=(\d+)$/.exec(line);
    if (m) resolve(Number(m[1]));
  });
  exited.then(({ code, signal }) => reject(new Error(`test server exited early: code ${code} signal ${signal}`)));
});
process.on("exit", () => child.kill("SIGKILL"));

async function connect(ctx = "kind-test", token = "peer-token") {
  const client = new Client({ name: "torvane-peer-test", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(`http://127.0.0.1:${port}/mcp?ctx=${encodeURIComponent(ctx)}`), {
    requestInit: { headers: { "x-torvane-token": token } },
  });
  await client.connect(transport);
  return client;
}

const client = await connect();
after(async () => {
  await client.close();
  child.kill("SIGTERM");
  const { code, signal } = await exited;
  assert.equal(signal, null, "the server must not die of a signal");
  assert.equal(code, 0, "the server must drain and exit cleanly");
});

const text = (result) => result.content.map((c) => c.text).join("");

test("initialize names the server and offers tools", () => {
  assert.deepEqual(client.getServerVersion(), { name: "torvane", title: "Torvane cluster investigator", version: "0.5.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
});

test("tools are listed by name with their schemas", async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), [
    "k8s_events", "k8s_get", "list_pods", "pod_logs", "pod_metrics", "pods_for", "related_graph", "run_checks",
    "search_objects", "timeline_recent", "triage_now",
  ]);
  const logs = tools.find((t) => t.name === "pod_logs");
  assert.deepEqual(logs.inputSchema.required, ["ns", "pod"]);
  assert.equal(logs.inputSchema.properties.previous.type, "boolean");
  assert.match(logs.description, /^App-level truth: tail a pod container's logs\./);
});

test("every tool answers over the fixture cluster", async () => {
  const calls = [
    ["k8s_get", { kind: "pods", ns: "shop", name: "web-1" }, "apiVersion: v1\nkind: Pod\nmetadata:\n  name: web-1\n"],
    ["pod_logs", { ns: "shop", pod: "web-1", previous: true }, "fatal: out of memory\n"],
    ["k8s_events", { kind: "Pod", ns: "shop", name: "web-1" }, "[Warning] BackOff ×12: Back-off restarting failed container app\n"],
    ["pods_for", { kind: "deployments", ns: "shop", name: "web" }, "shop/web-1  0/1 ready  CrashLoopBackOff  restarts=4  node=node-a\n"],
    ["list_pods", {}, "shop/web-1  0/1 ready  CrashLoopBackOff  restarts=4  node=node-a\n"],
    ["triage_now", {}, "1 critical, 0 warnings\n[crit] crashloop Pod shop/web-1 — CrashLoopBackOff 4 restarts\n"],
    ["timeline_recent", { name: "web", ns: "shop" }, "22:13:20 [warn/crash] Pod shop/web-1: container app crashed OOMKilled"],
    ["related_graph", { kind: "pods", ns: "shop", name: "web-1" }, "Deployment/shop/web -[owns]-> Pod/shop/web-1\n"],
    ["run_checks", { ns: "shop" }, "[warn] no-probes Deployment shop/web: container app has no readiness probe\n"],
    ["search_objects", { query: "web" }, "Deployment shop/web (deployments)\n"],
  ];
  for (const [name, args, want] of calls) {
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, undefined, name);
    assert.equal(text(result), want, name);
  }
  const metrics = await client.callTool({ name: "pod_metrics", arguments: { ns: "shop", pod: "web-1" } });
  assert.match(text(metrics), /^NEVER SCRAPED: /);
  assert.match(text(metrics), /app: cpu 150m \(req 100m lim 200m\) · mem ws 63Mi rss 58Mi \(req 64Mi lim 64Mi\) · throttled 40%\n$/);
});

test("a tool error is a result, an unknown tool a protocol error", async () => {
  const missing = await client.callTool({ name: "k8s_get", arguments: { kind: "pods", ns: "shop", name: "gone" } });
  assert.equal(missing.isError, true);
  assert.equal(text(missing), 'pods "gone" not found');
  await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), (err) => {
    assert.ok(err instanceof McpError);
    assert.equal(err.code, -32602);
    assert.match(err.message, /unknown tool no_such_tool/);
    return true;
  });
});

test("a context that cannot be loaded answers through the result", async () => {
  const other = await connect("missing");
  const result = await other.callTool({ name: "list_pods", arguments: {} });
  assert.equal(result.isError, true);
  assert.equal(text(result), 'cluster unavailable: context "missing" not found in kubeconfig');
  await other.close();
});

test("a wrong token is refused", async () => {
  await assert.rejects(connect("kind-test", "wrong"));
});
