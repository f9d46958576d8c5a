// The official MCP client SDK for the tests here, or exit 77 (skipped) when its packages are not
// installed (scripts/test-setup.sh runs `npm install` in this directory).
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, "node_modules", "@modelcontextprotocol", "sdk"))) {
  console.error("tests/node/mcp: node_modules missing; run `npm install` there (scripts/test-setup.sh does)");
  process.exit(77);
}
export const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
export const { StreamableHTTPClientTransport } = await import("@modelcontextprotocol/sdk/client/streamableHttp.js");
export const { McpError } = await import("@modelcontextprotocol/sdk/types.js");
