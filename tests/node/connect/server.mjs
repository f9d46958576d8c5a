// Starts the C++ test server (CONNECT_TEST_SERVER, or the first argument's path) and returns its
// port and a stop function. Shared by the test and the benchmark.
import { spawn, execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import readline from "node:readline";

export const here = dirname(fileURLToPath(import.meta.url));

// Generates the JS classes of the schema into gen/ (ignored by git) with buf and protoc-gen-es.
export function generate() {
  if (!existsSync(join(here, "node_modules", ".bin", "buf"))) {
    console.error("tests/node/connect: node_modules missing; run `npm install` there (scripts/test-setup.sh does)");
    process.exit(77);
  }
  execFileSync(join(here, "node_modules", ".bin", "buf"), ["generate"], { cwd: here, stdio: "inherit" });
}

export async function startServer(binary, args = ["0", "2"]) {
  if (!binary || !existsSync(binary)) {
    throw new Error(`test server binary not found: ${binary} (set CONNECT_TEST_SERVER)`);
  }
  const child = spawn(binary, args, { stdio: ["ignore", "pipe", "inherit"] });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const lines = readline.createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    lines.on("line", (line) => {
      const m = /^READY port=(\d+)$/.exec(line);
      if (m) resolve(Number(m[1]));
    });
    exited.then(({ code, signal }) => reject(new Error(`test server exited early: code ${code} signal ${signal}`)));
  });
  process.on("exit", () => child.kill("SIGKILL"));
  return {
    port,
    child,
    exited,
    async stop() {
      child.kill("SIGTERM");
      return exited;
    },
  };
}
