// The bridge script's loopback transport, run against `pelquora --serve` in a minimal page
// environment: the token is taken from the fragment and removed, the session cookie carries the
// calls, replies and error texts arrive unchanged. Usage: node bridge_http_test.cjs PELQUORA BRIDGE_JS
"use strict";
const { spawn } = require("child_process");
const fs = require("fs");
const os = require("os");
const path = require("path");
const vm = require("vm");
const assert = require("assert/strict");

const [exe, bridgeFile] = process.argv.slice(2);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "pelquora-bridge-"));
const child = spawn(exe, ["--serve"], {
  env: { ...process.env, XDG_DATA_HOME: path.join(tmp, "d"), XDG_CACHE_HOME: path.join(tmp, "c"),
         PELQUORA_SERVE_TOKEN: "" },
  stdio: ["ignore", "pipe", "inherit"],
});
const timer = setTimeout(() => fail(new Error("timed out")), 20000);

function finish(code) {
  clearTimeout(timer);
  child.kill("SIGTERM");
  fs.rmSync(tmp, { recursive: true, force: true });
  process.exit(code);
}
function fail(e) {
  console.error(e);
  finish(1);
}

let out = "";
child.stdout.on("data", (chunk) => {
  out += chunk;
  const m = /serving at (http:\/\/127\.0\.0\.1:\d+)\/#token=([0-9a-f]+)\n/.exec(out);
  if (m) run(m[1], m[2]).then(() => finish(0), fail);
});

async function run(origin, token) {
  let cookie = "";
  const replaced = [];
  const storage = new Map();
  const window = {
    location: { hash: "#token=" + token, pathname: "/cull", search: "", origin },
    history: { state: null, replaceState: (s, t, u) => replaced.push(u) },
    sessionStorage: { setItem: (k, v) => storage.set(k, v), getItem: (k) => storage.get(k) ?? null },
    open: () => {},
  };
  const calls = [];
  const sandbox = {
    window, console, Promise, JSON, Map, Set, Array, Object, String, encodeURIComponent,
    decodeURIComponent,
    fetch: async (p, init = {}) => {
      calls.push({ path: p, headers: init.headers || {} });
      const headers = { ...(init.headers || {}), ...(cookie ? { Cookie: cookie } : {}) };
      const res = await fetch(origin + p, { ...init, headers });
      const set = res.headers.get("set-cookie");
      if (set) cookie = set.split(";")[0];
      return res;
    },
    EventSource: class { addEventListener() {} },
  };
  vm.createContext(sandbox);
  vm.runInContext(fs.readFileSync(bridgeFile, "utf8"), sandbox);
  const b = window.__PELQUORA__;
  assert.equal(b.transport, "http");
  assert.deepEqual(replaced, ["/cull"]);  // the token leaves the address bar at once
  assert.equal(await b.invoke("cancel_active_job"), null);
  // The cookie is named after the port: servers on other ports keep cookies of their own.
  assert.ok(cookie.startsWith("pelquora_session_" + new URL(origin).port + "="), cookie);
  // Only the session request carried the token; the command went with the cookie.
  assert.equal(calls[0].path, "/session");
  assert.equal(calls[1].path, "/ipc/cancel_active_job");
  assert.equal(calls[1].headers.Authorization, undefined);
  assert.deepEqual(await b.invoke("remove_recent_folder", { path: "/nowhere" }), []);
  await assert.rejects(b.invoke("no_such"), (e) => e === "unknown command no_such");
  await assert.rejects(b.invoke("remove_recent_folder", {}),
    (e) => e === "command remove_recent_folder missing required key path");
  await assert.rejects(b.invoke("plugin:window|close", {}),
    (e) => e === "Command plugin:window|close not allowed by ACL");
  await assert.rejects(b.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" }),
    (e) => e === "Not allowed to open url file:///etc/passwd");
  assert.equal(b.imageUrl("thumb", "a/b", "max=420"),
    origin + "/pelquora-img/thumb/a%2Fb?max=420&placeholder=1");
  assert.equal(b.imageUrl("thumb", "a", ""), origin + "/pelquora-img/thumb/a?placeholder=1");
  assert.ok(Object.isFrozen(b));
  console.log("bridge over http: ok");
}
