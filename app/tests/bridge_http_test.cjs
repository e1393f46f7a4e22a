// The bridge script's loopback transport, run against `pelquora --serve` in a minimal page
// environment: the token is taken from the fragment, which the page's navigation keeps; every
// call and the event stream carry it in the Authorization field (no cookie is set or needed);
// image URLs carry the session's image key; replies and error texts arrive unchanged.
// Usage: node bridge_http_test.cjs PELQUORA BRIDGE_JS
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

// Runs the bridge script in a page at `origin`/cull with `hash`; gives the page's bridge, the
// requests it made and the addresses its navigation went to.
function loadBridge(origin, hash) {
  const navigated = [];
  const calls = [];
  const location = { hash, pathname: "/cull", search: "", origin, href: origin + "/cull" + hash };
  const window = {
    location,
    history: {
      state: null,
      pushState: (s, t, u) => navigated.push(u),
      replaceState: (s, t, u) => navigated.push(u),
    },
    open: () => {},
  };
  const sandbox = {
    window, console, Promise, JSON, Map, Set, Array, Object, String, URL, TypeError,
    AbortController, TextDecoder, setTimeout, encodeURIComponent, decodeURIComponent,
    fetch: async (p, init = {}) => {
      calls.push({ path: p, headers: init.headers || {}, credentials: init.credentials });
      const res = await fetch(origin + p, init);
      assert.equal(res.headers.get("set-cookie"), null, "no answer sets a cookie");
      return res;
    },
  };
  vm.createContext(sandbox);
  vm.runInContext(fs.readFileSync(bridgeFile, "utf8"), sandbox);
  return { bridge: window.__PELQUORA__, calls, navigated, history: window.history };
}

async function run(origin, token) {
  const { bridge: b, calls, navigated, history } = loadBridge(origin, "#token=" + token);
  assert.equal(b.transport, "http");
  assert.deepEqual(navigated, []);  // the fragment stays: a reload finds the token again
  assert.equal(await b.invoke("cancel_active_job"), null);
  // The session came first; every request carried the token and asked for no cookies.
  assert.equal(calls[0].path, "/session");
  assert.equal(calls[1].path, "/ipc/cancel_active_job");
  for (const call of calls) {
    assert.equal(call.headers.Authorization, "Bearer " + token, call.path);
    assert.equal(call.credentials, "omit", call.path);
  }
  // The page's navigation keeps the fragment; an address with a fragment of its own keeps that.
  history.pushState(null, "", "/edit");
  history.replaceState(null, "", origin + "/deliver?x=1");
  history.pushState(null, "", "/help#faq");
  assert.deepEqual(navigated, ["/edit#token=" + token, "/deliver?x=1#token=" + token, "/help#faq"]);

  assert.deepEqual(await b.invoke("remove_recent_folder", { path: "/nowhere" }), []);
  await assert.rejects(b.invoke("no_such"), (e) => e === "unknown command no_such");
  await assert.rejects(b.invoke("remove_recent_folder", {}),
    (e) => e === "command remove_recent_folder missing required key path");
  await assert.rejects(b.invoke("plugin:window|close", {}),
    (e) => e === "Command plugin:window|close not allowed by ACL");
  await assert.rejects(b.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" }),
    (e) => e === "Not allowed to open url file:///etc/passwd");

  // Image URLs carry the session's image key, which opens them with no other field.
  const url = b.imageUrl("thumb", "a/b", "max=420");
  const m = /^(.*\/pelquora-img\/thumb\/a%2Fb\?max=420&placeholder=1)&key=([0-9a-f]+)$/.exec(url);
  assert.ok(m && m[1] === origin + "/pelquora-img/thumb/a%2Fb?max=420&placeholder=1", url);
  assert.notEqual(m[2], token);
  assert.equal(b.imageUrl("thumb", "a", ""), origin + "/pelquora-img/thumb/a?placeholder=1&key=" + m[2]);
  const image = await fetch(url);
  assert.equal(image.headers.get("X-Pelquora-Status"), "404", "past the key, to the handler");
  assert.equal((await fetch(m[1])).status, 401, "no image without its key");

  // The event stream goes with the token too.
  b.listen("job-progress", () => {});
  for (let i = 0; i < 100 && !calls.some((c) => c.path === "/events"); i += 1) {
    await new Promise((done) => setTimeout(done, 20));
  }
  const events = calls.find((c) => c.path === "/events");
  assert.ok(events, "the stream was asked for");
  assert.equal(events.headers.Authorization, "Bearer " + token);
  assert.ok(Object.isFrozen(b));

  // A page whose token the server does not know says once that the connection is lost.
  const stale = loadBridge(origin, "#token=" + token + "0").bridge;
  const told = [];
  stale.listen("pelquora://connection-lost", (text) => told.push(text));
  const LOST = "The connection to Pelquora Editor was lost: reopen the address it printed";
  await assert.rejects(stale.invoke("cancel_active_job"), (e) => e === LOST);
  assert.deepEqual(told, [LOST]);
  console.log("bridge over http: ok");
}
