// Starting the real torvaned (and the fake API server it connects to) for the Node peer tests.
// No dependencies beyond Node itself.
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import readline from "node:readline";

// Waits for the first line of `child`'s standard output that `match` accepts (returns non-null).
function firstLine(child, match, what) {
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const lines = readline.createInterface({ input: child.stdout });
  const found = new Promise((resolve, reject) => {
    lines.on("line", (line) => {
      const m = match(line);
      if (m !== null && m !== undefined) resolve(m);
    });
    exited.then(({ code, signal }) => reject(new Error(`${what} exited early: code ${code} signal ${signal}`)));
  });
  return { exited, found };
}

// A temporary home directory, removed by remove().
export function tempHome() {
  const dir = mkdtempSync(join(tmpdir(), "torvaned-node-"));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

// The fake API server with a generated cluster, its kubeconfig (context "fake") written to
// dir/kubeconfig.
export async function startFakeAPI(binary, dir, { pods = 12, nodes = 2 } = {}) {
  if (!binary || !existsSync(binary)) throw new Error(`fakeapi not found: ${binary} (set FAKEAPI)`);
  const kubeconfig = join(dir, "kubeconfig");
  const child = spawn(binary, ["--pods", String(pods), "--nodes", String(nodes), "--kubeconfig", kubeconfig], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const { exited, found } = firstLine(child, (l) => (l.startsWith("listening on ") ? l : null), "fakeapi");
  await found;
  process.on("exit", () => child.kill("SIGKILL"));
  return {
    kubeconfig,
    // Runs kubectl against the fake server.
    kubectl: (...args) => execFileSync("kubectl", ["--kubeconfig", kubeconfig, ...args], { encoding: "utf8" }),
    async stop() {
      child.kill("SIGTERM");
      return exited;
    },
  };
}

// torvaned with `args` (port 0 unless given), HOME `home` and the extra environment; reads the
// handshake: "TORVANED_TOKEN <token>" then "TORVANED_READY port=<port>".
export async function startDaemon(binary, { home, args = [], env = {} }) {
  if (!binary || !existsSync(binary)) throw new Error(`torvaned not found: ${binary} (set TORVANED)`);
  const full = { ...process.env, HOME: home, ...env };
  delete full.TORVANE_TOKEN;
  delete full.TORVANE_DESKTOP;
  const child = spawn(binary, ["--port", "0", ...args], { env: full, stdio: ["ignore", "pipe", "inherit"] });
  let token = "";
  const { exited, found } = firstLine(
    child,
    (line) => {
      if (line.startsWith("TORVANED_TOKEN ")) token = line.slice("TORVANED_TOKEN ".length);
      const m = /^TORVANED_READY port=(\d+)$/.exec(line);
      return m ? Number(m[1]) : null;
    },
    "torvaned",
  );
  const port = await found;
  process.on("exit", () => child.kill("SIGKILL"));
  return {
    port,
    token,
    baseUrl: `http://127.0.0.1:${port}`,
    exited,
    async stop() {
      child.kill("SIGTERM");
      return exited;
    },
  };
}
