// The official Connect client for Node against the C++ RPC server: every protocol the server offers
// (Connect with proto and JSON over HTTP/1.1 and HTTP/2, gRPC-Web, gRPC over HTTP/2 cleartext), plus
// raw HTTP requests for the routing answers and for bad input.
//
//   CONNECT_TEST_SERVER=path/to/connect_test_server node test.mjs
//   CONNECT_STREAM_SECONDS=150 CONNECT_HEARTBEAT_MS=15000 ...
//     (length of the heartbeat stream per protocol, default 3 s, and the pause between heartbeats,
//     default 100 ms; the values above give a stream of minutes with the daemon's 15 s rhythm)
import { test, describe, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { gzipSync } from "node:zlib";
import { generate, startServer } from "./server.mjs";

// Packages are loaded after the check in generate(), which skips the test when they are missing.
generate();
const { create, toBinary } = await import("@bufbuild/protobuf");
const { createClient, ConnectError, Code } = await import("@connectrpc/connect");
const { createConnectTransport, createGrpcTransport, createGrpcWebTransport } = await import("@connectrpc/connect-node");
const { TorvaneService, EventsRequestSchema } = await import("./gen/torvane/v1/torvane_pb.js");

const server = await startServer(process.env.CONNECT_TEST_SERVER ?? process.argv[2]);
const baseUrl = `http://127.0.0.1:${server.port}`;
const streamSeconds = Number(process.env.CONNECT_STREAM_SECONDS ?? "3");
const heartbeatMs = Number(process.env.CONNECT_HEARTBEAT_MS ?? "100");

after(async () => {
  const { code, signal } = await server.stop();
  assert.equal(signal, null, "the server must not die of a signal");
  assert.equal(code, 0, "the server must drain and exit cleanly");
});

const transports = {
  "Connect proto": createConnectTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: true }),
  "Connect JSON": createConnectTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: false }),
  "Connect proto over HTTP/2": createConnectTransport({ baseUrl, httpVersion: "2", useBinaryFormat: true }),
  "gRPC-Web proto": createGrpcWebTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: true }),
  "gRPC-Web JSON": createGrpcWebTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: false }),
  "gRPC proto": createGrpcTransport({ baseUrl }),
  "gRPC JSON": createGrpcTransport({ baseUrl, useBinaryFormat: false }),
};

const control = createClient(TorvaneService, transports["Connect proto"]);
async function stats() {
  return (await control.stats({})).stats;
}
// Polls until check() holds; fails after about 10 s.
async function eventually(check, what) {
  for (let i = 0; i < 500; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail(`never happened: ${what}`);
}
function isCode(code, message) {
  return (err) => {
    const e = ConnectError.from(err);
    assert.equal(Code[e.code], Code[code], `got ${Code[e.code]}: ${e.rawMessage}`);
    if (message !== undefined) assert.equal(e.rawMessage, message);
    return true;
  };
}

for (const [name, transport] of Object.entries(transports)) {
  describe(name, () => {
    const client = createClient(TorvaneService, transport);

    test("unary Ping", async () => {
      const r = await client.ping({ ctx: "kind-dev" });
      assert.equal(r.ok, true);
      assert.equal(r.version, "test");
      assert.equal(r.server, "kind-dev");
    });

    test("server stream of heartbeats", async () => {
      const count = Math.max(1, Math.round((streamSeconds * 1000) / heartbeatMs));
      let n = 0;
      for await (const env of client.events({ sessionId: "hb", topics: [`count=${count}`, `every_ms=${heartbeatMs}`] })) {
        assert.equal(env.topic, "");
        assert.equal(env.payload.case, undefined);
        n++;
      }
      assert.equal(n, count);
    });

    test("server stream keeps order and content", async () => {
      const topics = [];
      for await (const env of client.events({ sessionId: "ord", topics: ["count=5", "echo"] })) topics.push(env.topic);
      assert.deepEqual(topics, ["ord/0", "ord/1", "ord/2", "ord/3", "ord/4"]);
    });

    test("error with code and message", async () => {
      await assert.rejects(client.ping({ ctx: 'fail:not_found:context "x" not found' }),
        isCode(Code.NotFound, 'context "x" not found'));
      await assert.rejects(client.ping({ ctx: "fail:permission_denied:cluster is read-only (100%)" }),
        isCode(Code.PermissionDenied, "cluster is read-only (100%)"));
    });

    test("stream that ends with an error", async () => {
      let n = 0;
      await assert.rejects(async () => {
        for await (const _ of client.events({ sessionId: "e", topics: ["count=2", "fail=aborted:topic limit reached"] })) n++;
      }, isCode(Code.Aborted, "topic limit reached"));
      assert.equal(n, 2);
    });

    test("time-out", async () => {
      await assert.rejects(client.ping({ ctx: "sleep" }, { timeoutMs: 200 }), isCode(Code.DeadlineExceeded));
      // The server is still there for the next call.
      assert.equal((await client.ping({ ctx: "after" })).server, "after");
    });

    test("a throwing handler answers internal and others go on", async () => {
      const [bad, good] = await Promise.allSettled([client.ping({ ctx: "throw" }), client.ping({ ctx: "fine" })]);
      assert.equal(bad.status, "rejected");
      isCode(Code.Internal, "internal error")(bad.reason);
      assert.equal(good.status, "fulfilled");
      assert.equal(good.value.server, "fine");
    });

    test("client cancels mid-stream", async () => {
      const before = await stats();
      const ac = new AbortController();
      let n = 0;
      await assert.rejects(async () => {
        for await (const _ of client.events({ sessionId: "c", topics: ["count=1000000", "every_ms=5"] }, { signal: ac.signal })) {
          if (++n === 3) ac.abort();
        }
      }, isCode(Code.Canceled));
      await eventually(async () => {
        const s = await stats();
        return s.streamsEnded > before.streamsEnded && s.streamsActive === 0;
      }, "the server-side stream ends after the client cancelled");
    });
  });
}

// ---- Raw HTTP: routing answers and bad input ----

function request({ method = "POST", path, headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port: server.port, method, path, headers }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on("error", reject);
    req.end(body);
  });
}

// Splits an enveloped body into frames.
function frames(buf) {
  const out = [];
  let off = 0;
  while (off + 5 <= buf.length) {
    const n = buf.readUInt32BE(off + 1);
    out.push({ flags: buf[off], payload: buf.subarray(off + 5, off + 5 + n) });
    off += 5 + n;
  }
  return out;
}

const P = "/torvane.v1.TorvaneService/";
const json = { "content-type": "application/json" };
const proto = { "content-type": "application/proto" };
const stream = { "content-type": "application/connect+proto" };

describe("raw HTTP", () => {
  const cases = [
    { name: "method name in lower case", path: P + "ping", headers: json, body: "{}", status: 404, text: "404 page not found\n" },
    { name: "trailing slash", path: P + "Ping/", headers: json, body: "{}", status: 404, text: "404 page not found\n" },
    { name: "the prefix alone", path: P, headers: json, body: "{}", status: 404, text: "404 page not found\n" },
    { name: "undeclared method", path: P + "Nope", headers: json, body: "{}", status: 404, text: "404 page not found\n" },
    { name: "GET", method: "GET", path: P + "Ping", status: 405, header: ["allow", "POST"] },
    { name: "wrong content type", path: P + "Ping", headers: { "content-type": "text/plain" }, body: "{}", status: 415,
      header: ["accept-post", "application/grpc, application/grpc+json, application/grpc+json; charset=utf-8, " +
        "application/grpc+proto, application/grpc-web, application/grpc-web+json, application/grpc-web+json; charset=utf-8, " +
        "application/grpc-web+proto, application/json, application/json; charset=utf-8, application/proto"] },
    { name: "JSON error body", path: P + "Ping", headers: json, body: JSON.stringify({ ctx: "fail:invalid_argument:bad input" }),
      status: 400, json: { code: "invalid_argument", message: "bad input" } },
    { name: "zero-length JSON", path: P + "Ping", headers: json, body: "", status: 400,
      json: { code: "invalid_argument", message: "zero-length payload is not a valid JSON object" } },
    { name: "invalid UTF-8 in a JSON string", path: P + "Ping", headers: json,
      body: Buffer.concat([Buffer.from('{"ctx":"'), Buffer.from([0xff, 0xfe]), Buffer.from('"}')]), status: 400, code: "invalid_argument" },
    { name: "unknown fields are ignored", path: P + "Ping", headers: json, body: '{"ctx":"a","addedLater":{"x":1}}',
      status: 200, json: { ok: true, version: "test", server: "a" } },
    { name: "panic", path: P + "Ping", headers: json, body: '{"ctx":"throw"}', status: 500,
      json: { code: "internal", message: "internal error" } },
    { name: "server-side deadline", path: P + "Ping", headers: { ...json, "connect-timeout-ms": "100" }, body: '{"ctx":"sleep"}',
      status: 504, code: "deadline_exceeded" },
    { name: "gzip bomb", path: P + "Ping", headers: { ...proto, "content-encoding": "gzip" },
      body: gzipSync(Buffer.alloc(64 << 20)), status: 429, code: "resource_exhausted" },
    { name: "unknown compression", path: P + "Ping", headers: { ...proto, "content-encoding": "zstd" }, body: "",
      status: 501, code: "unimplemented" },
    { name: "gzip both ways", path: P + "Ping", headers: { ...json, "content-encoding": "gzip", "accept-encoding": "gzip" },
      body: gzipSync('{"ctx":"z"}'), status: 200, gzipJson: { ok: true, version: "test", server: "z" } },
    { name: "truncated envelope", path: P + "Events", headers: stream, body: Buffer.from([0, 0, 0]), status: 200, end: "invalid_argument" },
    { name: "envelope shorter than its prefix", path: P + "Events", headers: stream, body: Buffer.from([0, 0, 0, 0, 9, 1, 2]),
      status: 200, end: "invalid_argument" },
    { name: "length prefix over the cap", path: P + "Events", headers: stream, body: Buffer.from([0, 0x7f, 0xff, 0xff, 0xff, 1, 2, 3]),
      status: 200, end: "resource_exhausted" },
    { name: "gzip bomb in an envelope", path: P + "Events", headers: { ...stream, "connect-content-encoding": "gzip" },
      body: (() => { const z = gzipSync(Buffer.alloc(64 << 20)); const h = Buffer.from([1, 0, 0, 0, 0]); h.writeUInt32BE(z.length, 1); return Buffer.concat([h, z]); })(),
      status: 200, end: "resource_exhausted" },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const res = await request(c);
      assert.equal(res.status, c.status, res.body.toString());
      if (c.text !== undefined) assert.equal(res.body.toString(), c.text);
      if (c.header) assert.equal(res.headers[c.header[0]], c.header[1]);
      if (c.json) assert.deepEqual(JSON.parse(res.body.toString()), c.json);
      if (c.code) assert.equal(JSON.parse(res.body.toString()).code, c.code);
      if (c.gzipJson) {
        assert.equal(res.headers["content-encoding"], "gzip");
        const { gunzipSync } = await import("node:zlib");
        assert.deepEqual(JSON.parse(gunzipSync(res.body).toString()), c.gzipJson);
      }
      if (c.end) {
        const f = frames(res.body);
        assert.equal(f.length, 1);
        assert.equal(f[0].flags, 2);
        assert.equal(JSON.parse(f[0].payload.toString()).error.code, c.end);
      }
    });
  }

  test("a client that never reads does not hold up others, and is let go when it leaves", async () => {
    const before = await stats();
    const req = http.request({ host: "127.0.0.1", port: server.port, method: "POST", path: P + "Events", headers: stream });
    const payload = Buffer.from(toBinary(EventsRequestSchema,
      create(EventsRequestSchema, { sessionId: "stall".repeat(2000), topics: ["count=100000000", "echo"] })));
    const head = Buffer.from([0, 0, 0, 0, 0]);
    head.writeUInt32BE(payload.length, 1);
    const response = new Promise((resolve) => req.on("response", resolve));
    req.on("error", () => {});
    req.end(Buffer.concat([head, payload]));
    const res = await response;
    res.pause(); // stop reading: the server's writes back up
    await eventually(async () => (await stats()).streamsActive === 1, "the stalled stream is running");
    // Wait until the sender is blocked (its count stops moving), then check other calls still work.
    let last = -1;
    await eventually(async () => {
      const s = (await stats()).messagesSent;
      const still = s === last;
      last = s;
      return still;
    }, "the stalled stream stops sending");
    assert.equal((await control.ping({ ctx: "meanwhile" })).server, "meanwhile");
    req.destroy();
    await eventually(async () => {
      const s = await stats();
      return s.streamsActive === 0 && s.streamsEnded > before.streamsEnded;
    }, "the stalled stream ends once its client left");
  });
});
