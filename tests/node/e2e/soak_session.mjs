// One Events session of soak.mjs, on a worker thread of its own: decoding a snapshot or a
// whole-list delta of thousands of rows takes tens of milliseconds, and ten sessions doing it on the
// soak's own thread held every other session, and the churn itself, back for up to seconds, which
// the latency figures then counted as the daemon's.
//
// workerData: { baseUrl, token, sessionId, topic }. Posts
//   { type: "seen", ids, at, rows }   rows of created pods ("/soak-" in the id) seen for the first
//                               time; `at` in ms since the epoch (performance.timeOrigin + now),
//                               `rows` the size of the delta (upserts and deletes) they came in
//   { type: "error", text }     an envelope that carried an error
//   { type: "list", rows, deltasBefore, snapshot }   answering "list": rows as [id, labels]
// and ends on "stop".
import { parentPort, workerData } from "node:worker_threads";

const { createClient } = await import("@connectrpc/connect");
const { createConnectTransport } = await import("@connectrpc/connect-node");
const { TorvaneService } = await import("./gen/torvane/v1/torvane_pb.js");

const { baseUrl, token, sessionId, topic } = workerData;
const transport = createConnectTransport({
  baseUrl, httpVersion: "1.1", useBinaryFormat: true,
  interceptors: [(next) => async (req) => { req.header.set("x-torvane-token", token); return next(req); }],
});
const client = createClient(TorvaneService, transport);
const abort = new AbortController();
const list = new Map();
let snapshot = false, deltasBefore = 0;

parentPort.on("message", (m) => {
  if (m.type === "list") {
    parentPort.postMessage({ type: "list", rows: [...list].map(([id, row]) => [id, { ...row.labels }]), deltasBefore, snapshot });
  } else if (m.type === "stop") {
    abort.abort();
  }
});

try {
  for await (const env of client.events({ sessionId, topics: [topic] }, { signal: abort.signal })) {
    if (env.error) parentPort.postMessage({ type: "error", text: `${sessionId}: ${env.topic}: ${env.error}` });
    if (env.payload.case === "listSnapshot") {
      snapshot = true;
      list.clear();
      for (const row of env.payload.value.rows) list.set(row.id, row);
    } else if (env.payload.case === "listDelta") {
      if (!snapshot) deltasBefore++;
      const at = performance.timeOrigin + performance.now();
      const ids = [];
      for (const row of env.payload.value.upserts) {
        if (!list.has(row.id) && row.id.includes("/soak-")) ids.push(row.id);
        list.set(row.id, row);
      }
      for (const id of env.payload.value.deletes) list.delete(id);
      const rows = env.payload.value.upserts.length + env.payload.value.deletes.length;
      if (ids.length) parentPort.postMessage({ type: "seen", ids, at, rows });
    }
  }
} catch { /* aborted */ }
parentPort.close();
