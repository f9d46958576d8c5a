// A scripted agent runner for the daemon's tests: it speaks the runner protocol (a JSON request on
// standard input, event lines on standard output, "--check" answered with one self-check line) and
// acts out the scenario named by the request's prompt.
import { spawn } from 'node:child_process';
import { appendFileSync, writeFileSync, existsSync } from 'node:fs';
import { basename } from 'node:path';

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const count = () => { if (process.env.AGENT_TEST_COUNT) appendFileSync(process.env.AGENT_TEST_COUNT, 'x'); };

if (process.argv.includes('--check')) {
  count();
  switch (process.env.AGENT_TEST_CHECK || 'ok') {
    case 'ok': console.log('warming up'); out({ ok: true, sdk: '0.9.1', node: process.version }); break;
    case 'notok': out({ ok: false }); break;
    case 'err': out({ ok: false, error: 'the agent SDK is not installed' }); break;
    case 'exit3': process.exit(3);
    case 'none': console.log('nothing to report'); break;
    case 'badjson': console.log('{"ok": tru'); break;
  }
  process.exit(0);
}

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => run(JSON.parse(input)));

function run(req) {
  const token = Object.values(req.mcpHeaders || {})[0] || '';
  switch (req.prompt) {
    case 'echo':
      out({ type: 'init', model: 'model-from-init', sessionId: 'sess-init' });
      console.log('plain text the daemon ignores');
      console.log('{not json');
      out({ type: 'delta', text: 5 });
      out({ type: 'tool', name: 'triage_now', args: '{}' });
      out({ type: 'delta', text: JSON.stringify({
        maxTurns: req.maxTurns, mcpUrl: req.mcpUrl ?? null, mcpHeaders: req.mcpHeaders ?? null,
        resume: req.resume ?? null, cwd: req.cwd, scratch: basename(req.cwd || '').startsWith('torvane-ai-'),
        cwdExists: existsSync(req.cwd || '/nonexistent'), tokenEnv: process.env.TORVANE_TOKEN ?? null,
        electron: process.env.ELECTRON_RUN_AS_NODE ?? null, workdir: process.cwd(),
      }) });
      out({ type: 'done', costUsd: 0.0125, durationMs: 1234, numTurns: 3, sessionId: 'sess-done' });
      break;
    case 'hello':
      out({ type: 'delta', text: 'Hel' });
      out({ type: 'delta', text: 'lo' });
      out({ type: 'done', text: 'Hello' });
      break;
    case 'doneonly':
      out({ type: 'done', text: '  Just this  ', model: 'm2' });
      break;
    case 'doneerror':
      out({ type: 'delta', text: 'partial' });
      out({ type: 'done', error: 'the model refused: ' + token });
      break;
    case 'errorevent':
      out({ type: 'error', message: 'first' });
      out({ type: 'error', message: 'second' });
      out({ type: 'delta', text: 'x' });
      out({ type: 'done' });
      break;
    case 'nodone':
      out({ type: 'delta', text: 'half an answer' });
      break;
    case 'nothing':
      break;
    case 'crash':
      process.stderr.write('boom: cannot reach ' + token + '\n');
      process.exitCode = 3;
      break;
    case 'flood':
      process.stderr.write('e'.repeat(3 << 20));
      process.exitCode = 1;
      break;
    case 'longline':
      process.stdout.write('{"type":"delta","text":"' + 'y'.repeat(5 << 20) + '"}\n', () => process.exit(0));
      break;
    case 'endless': {
      // Answer text without end: 64 KiB pieces until the daemon stops reading (then it is killed).
      const piece = 'z'.repeat(64 << 10);
      const more = () => {
        while (process.stdout.write(JSON.stringify({ type: 'delta', text: piece }) + '\n')) {}
        process.stdout.once('drain', more);
      };
      process.stdout.on('error', () => {});
      more();
      setInterval(() => {}, 1000);
      break;
    }
    case 'hang': {
      const child = spawn(process.execPath, ['-e', 'setInterval(() => {}, 1000)'], { stdio: 'ignore' });
      writeFileSync(process.env.AGENT_TEST_PIDFILE, String(child.pid));
      out({ type: 'delta', text: 'started' });
      setInterval(() => {}, 1000);
      break;
    }
  }
}
