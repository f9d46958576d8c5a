// The daemon started again and again while its process is short of threads (bench/e2e/threads_start.sh;
// not part of the test suite): each start watches a fake cluster while the LD_PRELOAD stand-in for
// pthread_create refuses thread starts by PLAN (default "every=2": every second start refused), from
// before the daemon's first thread until HOLD seconds after its handshake; then threads can be had
// again. Per start it notes whether the cluster had listed while the limit held (/readyz 200: every
// core kind has finished its first LIST) and otherwise how long after the limit lifted it listed,
// giving up LIMIT seconds after. Prints one line per start and a summary; exits 1 when a start that
// got to its handshake did not list within 10 s of threads starting again. Everything listens on
// 127.0.0.1.
//
//   TORVANED=… FAKEAPI=… PRELOAD=… node tests/node/e2e/threads_start.mjs [STARTS=40] [HOLD=5] [LIMIT=60]
// PLAN sets another plan of refusals, where "{start}" stands for the start's number from 0: with
// PLAN="pass={start} refuse=all" each start meets a lasting limit at a later thread start than the
// one before (the first few end before their handshake: the daemon cannot do without those).
import { spawn } from "node:child_process";
import { request } from "node:http";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import readline from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";

import { startFakeAPI, tempHome } from "../daemon.mjs";

const starts = Number(process.argv[2] ?? 40);
const hold = Number(process.argv[3] ?? 5) * 1000;
const limit = Number(process.argv[4] ?? 60) * 1000;
const planText = process.env.PLAN ?? "every=2";
const goal = 10_000;

function readyz(port) {
  return new Promise((resolve) => {
    const req = request({ host: "127.0.0.1", port, path: "/readyz", timeout: 5000 }, (res) => {
      res.resume();
      res.on("end", () => resolve(res.statusCode));
    });
    req.on("timeout", () => req.destroy());
    req.on("error", () => resolve(0));
    req.end();
  });
}

// torvaned with the stand-in preloaded; resolves once it printed its port, or null when it exited first.
function startDaemon(home, kubeconfig, plan) {
  const child = spawn(process.env.TORVANED, ["--port", "0", "--watch", "fake"], {
    env: { ...process.env, HOME: home, KUBECONFIG: kubeconfig, LD_PRELOAD: process.env.PRELOAD,
      TORVANE_REFUSE_THREADS: plan, ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ""}:verify_asan_link_order=0` },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  child.stderr.on("data", (c) => (log += c));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const port = new Promise((resolve) => {
    readline.createInterface({ input: child.stdout }).on("line", (line) => {
      const m = /^TORVANED_READY port=(\d+)$/.exec(line);
      if (m) resolve(Number(m[1]));
    });
    exited.then(() => resolve(null));
  });
  return { child, exited, port, log: () => log };
}

const home = tempHome();
const fake = await startFakeAPI(process.env.FAKEAPI, home.dir, { pods: 20, nodes: 2 });
const plan = join(home.dir, "refuse-threads");
const results = [];  // { listed: "under the limit" | ms after it lifted | "never", refusals }
for (let i = 1; i <= starts; i++) {
  const dir = join(home.dir, `home-${i}`);
  writeFileSync(plan, `${planText.replaceAll("{start}", String(i - 1))}\n`);
  const d = startDaemon(dir, fake.kubeconfig, plan);
  const port = await d.port;
  let listed;
  if (port === null) {
    listed = "no handshake";
    rmSync(plan, { force: true });
  } else {
    const heldUntil = Date.now() + hold;
    let early = false;
    while (Date.now() < heldUntil) {
      if (!early) early = (await readyz(port)) === 200;
      await sleep(50);
    }
    rmSync(plan, { force: true });
    const lifted = Date.now();
    if (early) {
      listed = "under the limit";
    } else {
      listed = "never";
      while (Date.now() - lifted < limit) {
        if ((await readyz(port)) === 200) {
          listed = Date.now() - lifted;
          break;
        }
        await sleep(20);
      }
    }
  }
  d.child.kill("SIGTERM");
  const end = await Promise.race([d.exited, sleep(10_000).then(() => null)]);
  if (end === null) d.child.kill("SIGKILL");
  const first = /could not start a thread for ([^:]+):/.exec(d.log());
  results.push({ listed });
  console.log(`start ${String(i).padStart(2)}: ${typeof listed === "number" ? `listed ${listed} ms after threads started again` : listed}` +
    ` (first refused: ${first ? first[1] : "none"})`);
}
await fake.stop();
home.remove();

const after = results.map((r) => r.listed).filter((l) => typeof l === "number").sort((a, b) => a - b);
const under = results.filter((r) => r.listed === "under the limit").length;
const unready = results.filter((r) => r.listed === "no handshake").length;
const never = results.filter((r) => r.listed === "never").length;
const slow = after.filter((ms) => ms > goal).length;
console.log(`${starts} starts under "${planText}" held ${hold / 1000} s past the handshake: ` +
  (unready ? `${unready} ended before it, ` : "") + `${under} listed under the limit, ${after.length} after it lifted` +
  (after.length ? ` (median ${after[Math.floor(after.length / 2)]} ms, max ${after.at(-1)} ms, ${slow} over ${goal / 1000} s)` : "") +
  `, ${never} not within ${limit / 1000} s`);
process.exit(never === 0 && slow === 0 ? 0 : 1);
