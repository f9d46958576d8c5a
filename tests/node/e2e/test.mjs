// The official Connect client for Node against the real torvaned binary, started on port 0 with a
// temporary HOME; the handshake lines on its standard output give the port and the token.
//
//   TORVANED=path/to/torvaned node test.mjs
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import readline from "node:readline";

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, "node_modules", ".bin", "buf"))) {
  console.error("tests/node/e2e: node_modules missing; run `npm install` there (scripts/test-setup.sh does)");
  process.exit(77);
}
execFileSync(join(here, "node_modules", ".bin", "buf"), ["generate"], { cwd: here, stdio: "inherit" });
const { createClient, ConnectError, Code } = await import("@connectrpc/connect");
const { createConnectTransport, createGrpcTransport, createGrpcWebTransport } = await import("@connectrpc/connect-node");
const { TorvaneService } = await import("./gen/torvane/v1/torvane_pb.js");

// Starts the daemon and reads its handshake: "TORVANED_TOKEN <token>" then "TORVANED_READY port=<port>".
async function startDaemon(binary) {
  if (!binary || !existsSync(binary)) throw new Error(`torvaned not found: ${binary} (set TORVANED)`);
  const home = mkdtempSync(join(tmpdir(), "torvaned-e2e-"));
  const env = { ...process.env, HOME: home };
  delete env.TORVANE_TOKEN;
  delete env.TORVANE_DESKTOP;
  const child = spawn(binary, ["--port", "0"], { env, stdio: ["ignore", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const lines = readline.createInterface({ input: child.stdout });
  let token = "";
  const port = await new Promise((resolve, reject) => {
    lines.on("line", (line) => {
      if (line.startsWith("TORVANED_TOKEN ")) token = line.slice("TORVANED_TOKEN ".length);
      const m = /^TORVANED_READY port=(\d+)$/.exec(line);
      if (m) resolve(Number(m[1]));
    });
    exited.then(({ code, signal }) => reject(new Error(`torvaned exited early: code ${code} signal ${signal}`)));
  });
  process.on("exit", () => child.kill("SIGKILL"));
  return {
    port,
    token,
    async stop() {
      child.kill("SIGTERM");
      const result = await exited;
      rmSync(home, { recursive: true, force: true });
      return result;
    },
  };
}

const daemon = await startDaemon(process.env.TORVANED ?? process.argv[2]);
const baseUrl = `http://127.0.0.1:${daemon.port}`;

after(async () => {
  const { code, signal } = await daemon.stop();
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

test("the handshake printed a made-up token", () => {
  assert.match(daemon.token, /^[0-9a-f]{48}$/);
});

const transports = {
  "Connect proto": (interceptors) => createConnectTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: true, interceptors }),
  "Connect JSON": (interceptors) => createConnectTransport({ baseUrl, httpVersion: "1.1", useBinaryFormat: false, interceptors }),
  "gRPC-Web": (interceptors) => createGrpcWebTransport({ baseUrl, httpVersion: "1.1", interceptors }),
  "gRPC": (interceptors) => createGrpcTransport({ baseUrl, interceptors }),
};

for (const [name, make] of Object.entries(transports)) {
  test(`${name}: an unwired method answers unimplemented`, async () => {
    const client = createClient(TorvaneService, make(withToken(daemon.token)));
    await assert.rejects(client.ping({ ctx: "dev" }), isCode(Code.Unimplemented, "torvane.v1.TorvaneService.Ping is not implemented"));
    await assert.rejects(client.listContexts({}), isCode(Code.Unimplemented, "torvane.v1.TorvaneService.ListContexts is not implemented"));
    await assert.rejects(async () => {
      for await (const _ of client.events({ sessionId: "s1", topics: ["contexts"] })) {
        assert.fail("no envelope expected");
      }
    }, isCode(Code.Unimplemented, "torvane.v1.TorvaneService.Events is not implemented"));
  });
}

test("a call without the token is refused before the method runs", async () => {
  const client = createClient(TorvaneService, transports["Connect proto"]([]));
  await assert.rejects(client.ping({ ctx: "dev" }), isCode(Code.Unauthenticated));
  const wrong = createClient(TorvaneService, transports["Connect JSON"](withToken("0".repeat(48))));
  await assert.rejects(wrong.stats({}), isCode(Code.Unauthenticated));
});
