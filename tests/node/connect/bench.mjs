// Load driver for bench/connect/run.sh: unary Ping calls per second over kept-alive connections and
// messages per second on one server stream, with the Connect client for Node on loopback, plus the
// server's CPU time and resident memory from /proc.
//
//   node bench.mjs <connect_test_server> [seconds=5] [concurrency=32]
import { readFileSync } from "node:fs";
import { generate, startServer } from "./server.mjs";

generate();
const { createClient } = await import("@connectrpc/connect");
const { createConnectTransport, createGrpcTransport } = await import("@connectrpc/connect-node");
const { TorvaneService } = await import("./gen/torvane/v1/torvane_pb.js");

const [binary, secondsArg = "5", concurrencyArg = "32", threadsArg = "2"] = process.argv.slice(2);
const seconds = Number(secondsArg);
const concurrency = Number(concurrencyArg);
const server = await startServer(binary, ["0", threadsArg]);
const baseUrl = `http://127.0.0.1:${server.port}`;
const ticks = 100; // USER_HZ on Linux

function usage() {
  const stat = readFileSync(`/proc/${server.child.pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  const cpu = (Number(fields[11]) + Number(fields[12])) / ticks;
  const status = readFileSync(`/proc/${server.child.pid}/status`, "utf8");
  const kb = (key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(status)[1]);
  return { cpu, rssMB: kb("VmRSS") / 1024, peakMB: kb("VmHWM") / 1024 };
}

async function measure(label, run) {
  const u0 = usage();
  const t0 = process.hrtime.bigint();
  const count = await run();
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  const u1 = usage();
  const cpu = u1.cpu - u0.cpu;
  console.log(
    `${label.padEnd(44)} ${(count / wall).toFixed(0).padStart(9)}/s  ` +
      `server CPU ${((100 * cpu) / wall).toFixed(0).padStart(3)}% (${((cpu * 1e6) / count).toFixed(1)} µs/op)  ` +
      `RSS ${u1.rssMB.toFixed(1)} MB (peak ${u1.peakMB.toFixed(1)} MB)`,
  );
}

async function unary(label, transport) {
  const client = createClient(TorvaneService, transport);
  await client.ping({ ctx: "warm" });
  await measure(`Ping, ${label}, ${concurrency} in flight`, async () => {
    const end = Date.now() + seconds * 1000;
    let n = 0;
    await Promise.all(
      Array.from({ length: concurrency }, async () => {
        while (Date.now() < end) {
          await client.ping({ ctx: "bench" });
          n++;
        }
      }),
    );
    return n;
  });
}

async function streaming(label, transport) {
  const client = createClient(TorvaneService, transport);
  await measure(`Events stream, ${label}, 1 stream`, async () => {
    const end = Date.now() + seconds * 1000;
    const ac = new AbortController();
    let n = 0;
    try {
      for await (const _ of client.events({ sessionId: "bench", topics: ["count=2000000000", "echo"] }, { signal: ac.signal })) {
        if (++n % 1000 === 0 && Date.now() >= end) ac.abort();
      }
    } catch {
      // aborted on purpose
    }
    return n;
  });
}

console.log(`server: ${binary}, ${threadsArg} I/O threads; ${seconds} s per case`);
console.log(`idle RSS ${usage().rssMB.toFixed(1)} MB`);
await unary("Connect proto, HTTP/1.1 keep-alive", createConnectTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: true }));
await unary("Connect JSON, HTTP/1.1 keep-alive", createConnectTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: false }));
await unary("gRPC, HTTP/2", createGrpcTransport({ baseUrl }));
await streaming("Connect proto, HTTP/1.1", createConnectTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: true }));
await streaming("gRPC, HTTP/2", createGrpcTransport({ baseUrl }));
const { code } = await server.stop();
process.exit(code ?? 1);
