// The native bridge of Pelquora Editor, installed before any page script runs: in the desktop
// window as a document-start user script, in the loopback mode as the first script of the page.
// docs/bridge.md describes the object it installs.
(function () {
  "use strict";
  if (window.__PELQUORA__) return;

  var handlers = window.webkit && window.webkit.messageHandlers;
  var webkit = handlers && handlers.pelquora ? handlers.pelquora : null;
  var transport = webkit ? "webkit" : "http";
  var listeners = new Map();

  function deliver(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set).forEach(function (handler) {
      try {
        handler(payload);
      } catch (e) {
        console.error(e);
      }
    });
  }

  function errorText(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  }

  var invokeNative;
  var onFirstListen = function () {};

  if (webkit) {
    invokeNative = function (name, args) {
      return webkit.postMessage(name + "\n" + JSON.stringify(args)).then(
        function (text) {
          return JSON.parse(text);
        },
        function (e) {
          return Promise.reject(errorText(e));
        });
    };
  } else {
    // The token comes in the address's fragment, which no request carries (nor any Referer).
    // The page keeps it there and in memory only: nothing that the browser sends by itself, to
    // this port or to any other port of 127.0.0.1, may open the server. Every command and the
    // event stream carry it in the Authorization field; the image URLs carry the image key that
    // the session gave the page instead, since an <img> sends no fields of the page's choosing.
    var token = null;
    var match = /(?:^#|&)token=([^&]+)/.exec(window.location.hash || "");
    if (match) {
      token = decodeURIComponent(match[1]);
      keepFragment(window.location.hash);
    }
    var imageKey = "";
    var authorization = function (fields) {
      if (token) fields.Authorization = "Bearer " + token;
      return fields;
    };
    // A server that no longer knows this page's token (the application was started again and
    // printed a new address), or one that is no longer there (the application ended; a new one
    // prints a new address): every call would fail the same way, so none is made any more and
    // the page is told once, at the first call or event stream that fails.
    var LOST = "The connection to Pelquora Editor was lost: reopen the address it printed";
    var lost = false;
    var stream = null;
    var connectionLost = function () {
      if (lost) return;
      lost = true;
      if (stream) stream.abort();
      deliver("pelquora://connection-lost", LOST);
    };
    var startSession = function () {
      return fetch("/session", {
        method: "POST",
        headers: authorization({}),
        credentials: "omit",
      }).then(function (res) {
        if (res.status === 401) return connectionLost();
        if (!res.ok) return undefined;
        return res.json().then(function (reply) {
          if (reply && typeof reply.imageKey === "string") imageKey = reply.imageKey;
        }, function () {});
      }, connectionLost);
    };
    var ready = token ? startSession() : Promise.resolve();

    invokeNative = function (name, args) {
      if (name === "plugin:opener|open_url") {
        var url = args && typeof args.url === "string" ? args.url : "";
        if (!/^(https?:\/\/|mailto:|tel:)/.test(url)) {
          return Promise.reject("Not allowed to open url " + url);
        }
        window.open(url, "_blank", "noopener,noreferrer");
        return Promise.resolve(null);
      }
      if (lost) return Promise.reject(LOST);
      return ready.then(function () {
        if (lost) return Promise.reject(LOST);
        return fetch("/ipc/" + encodeURIComponent(name), {
          method: "POST",
          headers: authorization({ "Content-Type": "application/json" }),
          body: JSON.stringify(args),
          credentials: "omit",
        });
      }).then(function (res) {
        if (res.status === 401) {
          connectionLost();
          return Promise.reject(LOST);
        }
        return res.text().then(function (text) {
          if (res.ok) return JSON.parse(text);
          return Promise.reject(text);
        });
      }, function (e) {
        // The request never reached a server: it has gone.
        if (e instanceof TypeError) {
          connectionLost();
          return Promise.reject(LOST);
        }
        return Promise.reject(errorText(e));
      });
    };

    // The event stream (Server-Sent Events), read through fetch so that it carries the token:
    // frames of "event: NAME" and "data: PAYLOAD" lines ended by a blank line; lines that start
    // with ":" keep the stream alive.
    var takeFrames = function (text) {
      var end;
      while ((end = text.indexOf("\n\n")) >= 0) {
        var name = "message";
        var data = [];
        text.slice(0, end).split("\n").forEach(function (line) {
          var colon = line.indexOf(":");
          if (colon <= 0) return;
          var value = line.slice(line.charAt(colon + 1) === " " ? colon + 2 : colon + 1);
          if (line.slice(0, colon) === "event") name = value;
          else if (line.slice(0, colon) === "data") data.push(value);
        });
        text = text.slice(end + 2);
        if (data.length === 0) continue;
        var payload;
        try {
          payload = JSON.parse(data.join("\n"));
        } catch (e) {
          continue;
        }
        deliver(name, payload);
      }
      return text;
    };
    // When the stream drops, it is asked for again: a server that answers keeps the page, one
    // that is gone or no longer knows the token loses it.
    var openStream = function () {
      if (lost) return;
      var controller = new AbortController();
      stream = controller;
      var again = function () {
        if (!lost && stream === controller) setTimeout(openStream, 250);
      };
      fetch("/events", {
        headers: authorization({ Accept: "text/event-stream" }),
        credentials: "omit",
        cache: "no-store",
        signal: controller.signal,
      }).then(function (res) {
        if (!res.ok || !res.body) return connectionLost();
        var reader = res.body.getReader();
        var decoder = new TextDecoder();
        var pending = "";
        var pump = function () {
          return reader.read().then(function (step) {
            if (step.done) return undefined;
            pending = takeFrames(pending + decoder.decode(step.value, { stream: true }));
            return pump();
          });
        };
        return pump().then(again, again);
      }, function () {
        if (!controller.signal.aborted) connectionLost();
      });
    };
    onFirstListen = function () {
      if (stream) return;
      ready.then(function () {
        if (!stream) openStream();
      });
    };
  }

  // The page's own navigation (history.pushState and replaceState to an address without a
  // fragment) keeps the token's fragment, so that a reload of any page finds the token again.
  function keepFragment(fragment) {
    var history = window.history;
    ["pushState", "replaceState"].forEach(function (method) {
      var original = history[method];
      if (typeof original !== "function") return;
      history[method] = function (state, title, url) {
        if (url !== undefined && url !== null) {
          var next = new URL(String(url), window.location.href);
          if (!next.hash && next.origin === window.location.origin) {
            url = next.pathname + next.search + fragment;
          }
        }
        return original.call(history, state, title, url);
      };
    });
  }

  var imageBase = webkit ? "pelquora-img://localhost" : window.location.origin + "/pelquora-img";

  var bridge = {
    transport: transport,
    version: 1,
    imageBase: imageBase,
    invoke: function (name, args) {
      if (typeof name !== "string" || name.length === 0 || name.indexOf("\n") >= 0) {
        return Promise.reject("unknown command " + String(name));
      }
      return invokeNative(name, args === undefined || args === null ? {} : args);
    },
    listen: function (name, handler) {
      var set = listeners.get(name);
      if (!set) {
        set = new Set();
        listeners.set(name, set);
      }
      set.add(handler);
      onFirstListen();
      return function () {
        set.delete(handler);
      };
    },
    // Over http the page's image URLs ask for refusals as placeholder answers (200, the status
    // and reason in X-Pelquora-Status and X-Pelquora-Reason), which the browser does not report
    // as console errors the way it does every image answered 415 or 422. They carry the image
    // key of the page's session (set before any command answers, so before any photo is known).
    imageUrl: function (route, id, query) {
      if (!webkit) {
        query = (query ? query + "&" : "") + "placeholder=1" + (imageKey ? "&key=" + imageKey : "");
      }
      return imageBase + "/" + route + "/" + encodeURIComponent(id) + (query ? "?" + query : "");
    },
    __emit: function (name, payload) {
      deliver(name, payload);
    },
  };
  Object.freeze(bridge);
  Object.defineProperty(window, "__PELQUORA__", {
    value: bridge,
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
