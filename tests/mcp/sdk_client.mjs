// Drives `tav mcp` with the MCP TypeScript SDK client and prints a JSON
// report on standard output. Argument: a JSON object with command, args,
// env, protocolVersion (the version the client asks for) and calls (tool
// name and arguments, and optionally timeoutMs and progress), and optionally
// steps: after the calls, each step may create the file signal (to tell the
// test it got there), wait until the file waitFor exists, list the tools
// again, wait until awaitListChanged notifications have arrived, and make its
// own calls; the report then has one entry per step (tools, calls,
// listChanged). Run it with the SDK's directory as the working directory.
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";

const require = createRequire(path.join(process.cwd(), "package.json"));
const { Client } = await import(require.resolve("@modelcontextprotocol/sdk/client/index.js"));
const { StdioClientTransport } = await import(require.resolve("@modelcontextprotocol/sdk/client/stdio.js"));
const types = await import(require.resolve("@modelcontextprotocol/sdk/types.js"));

const cfg = JSON.parse(process.argv[2]);
const transport = new StdioClientTransport({ command: cfg.command, args: cfg.args, env: cfg.env, stderr: "pipe" });
// Ask for the configured protocol version instead of the SDK's latest.
const send = transport.send.bind(transport);
transport.send = (message, options) => {
  if (message.method === "initialize") message.params.protocolVersion = cfg.protocolVersion;
  return send(message, options);
};
// Note the version the server answers to initialize.
let answered = null;
let onmessage;
Object.defineProperty(transport, "onmessage", {
  get: () => onmessage,
  set: (fn) => {
    onmessage = fn && ((m, extra) => {
      if (m && m.result && typeof m.result.protocolVersion === "string") answered = m.result.protocolVersion;
      return fn(m, extra);
    });
  },
});
const client = new Client({ name: "tav-e2e", version: "1" });
let listChanged = 0;
client.setNotificationHandler(types.ToolListChangedNotificationSchema, () => { listChanged++; });
const report = { calls: [] };
try {
  await client.connect(transport);
  report.protocolVersion = answered;
  report.server = client.getServerVersion();
  const { tools } = await client.listTools();
  report.tools = tools.map((t) => t.name);
  for (const c of cfg.calls) {
    // callTool validates structuredContent against the cached output schema
    // and throws when it does not match.
    // A call may set timeoutMs (the client gives up and sends
    // notifications/cancelled) and progress (the client asks for progress
    // notifications and counts them).
    const options = {};
    let progress = 0;
    if (c.timeoutMs) options.timeout = c.timeoutMs;
    if (c.progress) options.onprogress = () => { progress++; };
    try {
      const res = await client.callTool({ name: c.name, arguments: c.arguments }, undefined, options);
      report.calls.push({ name: c.name, isError: !!res.isError, validated: true, progress,
                          text: res.isError ? res.content[0].text : undefined });
    } catch (e) {
      report.calls.push({ name: c.name, isError: true, validated: false, progress, error: String(e.message) });
    }
  }
  // Waits until ready() holds, for at most 30 seconds.
  const until = async (ready, what) => {
    for (let waited = 0; !ready(); waited += 10) {
      if (waited >= 30000) throw new Error(`gave up waiting for ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
  };
  for (const step of cfg.steps || []) {
    if (step.signal) fs.writeFileSync(step.signal, "");
    if (step.waitFor) await until(() => fs.existsSync(step.waitFor), step.waitFor);
    const done = { calls: [] };
    if (step.listTools !== false) done.tools = (await client.listTools()).tools.map((t) => t.name);
    if (step.awaitListChanged) {
      await until(() => listChanged >= step.awaitListChanged, `${step.awaitListChanged} list changes`);
    }
    for (const c of step.calls || []) {
      try {
        const res = await client.callTool({ name: c.name, arguments: c.arguments });
        done.calls.push({ name: c.name, isError: !!res.isError, validated: true,
                          text: res.isError ? res.content[0].text : undefined,
                          structured: res.structuredContent });
      } catch (e) {
        done.calls.push({ name: c.name, isError: true, validated: false, error: String(e.message) });
      }
    }
    done.listChanged = listChanged;
    (report.steps ||= []).push(done);
  }
  report.listChanged = listChanged;
} catch (e) {
  report.error = String(e.message);
  process.exitCode = 1;
} finally {
  await client.close();
}
process.stdout.write(JSON.stringify(report) + "\n");
