// The Kubernetes client for Node (@kubernetes/client-node) opens an exec and a port-forward against
// the fake API server: a second independent judge, beside kubectl, of the fake's WebSocket channel
// protocols, which the daemon's own client is tested against.
//
//   FAKEAPI=path/to/fakeapi node test.mjs
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { PassThrough, Writable } from "node:stream";
import { fileURLToPath } from "node:url";
import { startFakeAPI, tempHome } from "../daemon.mjs";

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, "node_modules", "@kubernetes", "client-node"))) {
  console.error("tests/node/kube: node_modules missing; run `npm install` there (scripts/test-setup.sh does)");
  process.exit(77);
}
const k8s = await import("@kubernetes/client-node");

const home = tempHome();
const fake = await startFakeAPI(process.env.FAKEAPI ?? process.argv[2], home.dir, { pods: 2, nodes: 1 });
const kc = new k8s.KubeConfig();
kc.loadFromFile(fake.kubeconfig);
after(async () => {
  await fake.stop();
  home.remove();
});

const [ns, pod, container] = fake
  .kubectl("get", "pods", "-A", "-o", "jsonpath={.items[0].metadata.namespace}/{.items[0].metadata.name}/{.items[0].spec.containers[0].name}")
  .split("/");

// A writable stream that collects what it is given.
function sink() {
  const s = new Writable({
    write(chunk, _enc, done) {
      s.text += chunk.toString();
      done();
    },
  });
  s.text = "";
  return s;
}

// Runs a command; resolves with its output and the Status of its end.
function run(command, input) {
  return new Promise((resolve, reject) => {
    const out = sink();
    let stdin = null;
    if (input !== undefined) {
      stdin = new PassThrough();
    }
    new k8s.Exec(kc)
      .exec(ns, pod, container, command, out, out, stdin, false, (status) => resolve({ status, out }))
      .then((ws) => {
        if (stdin) {
          stdin.write(input);
        }
        ws.on("close", () => setTimeout(() => resolve({ status: null, out }), 100));
      }, reject);
  });
}

test("exec: output and the Status of the command's end", async () => {
  const ok = await run(["echo", "from", "node"]);
  assert.equal(ok.out.text, "from node\n");
  assert.equal(ok.status.status, "Success");

  const failed = await run(["sh", "-c", "exit 7"]);
  assert.equal(failed.status.status, "Failure");
  assert.equal(failed.status.reason, "NonZeroExitCode");
  assert.deepEqual(failed.status.details.causes, [{ reason: "ExitCode", message: "7" }]);

  const shell = await run(["sh"], "typed\rexit 0\r");
  assert.equal(shell.out.text, "typed\r\n");
  assert.equal(shell.status.status, "Success");
});

test("port-forward: bytes both ways through one WebSocket", async () => {
  const out = sink();
  const input = new PassThrough();
  const ws = await new k8s.PortForward(kc).portForward(ns, pod, [8080], out, null, input);
  input.write("over the tunnel");
  const deadline = Date.now() + 10000;
  while (out.text.length < "over the tunnel".length && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.equal(out.text, "over the tunnel");
  ws.close();
});
