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
  var subscribe = function () {};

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
    var token = null;
    var match = /(?:^#|&)token=([^&]+)/.exec(window.location.hash || "");
    if (match) {
      token = decodeURIComponent(match[1]);
      try {
        window.sessionStorage.setItem("pelquora-token", token);
      } catch (e) {}
      window.history.replaceState(window.history.state, "",
                                  window.location.pathname + window.location.search);
    } else {
      try {
        token = window.sessionStorage.getItem("pelquora-token");
      } catch (e) {}
    }
    // A server that no longer knows this page's token (the application was started again and
    // printed a new address), or one that is no longer there (the application ended; a new one
    // prints a new address): every call would fail the same way, so none is made any more and
    // the page is told once, at the first call or event stream that fails.
    var LOST = "The connection to Pelquora Editor was lost: reopen the address it printed";
    var lost = false;
    var source = null;
    var connectionLost = function () {
      if (lost) return;
      lost = true;
      if (source) source.close();
      deliver("pelquora://connection-lost", LOST);
    };
    var startSession = function () {
      return fetch("/session", {
        method: "POST",
        headers: { Authorization: "Bearer " + token },
        credentials: "same-origin",
      }).then(function (res) {
        if (res.status === 401) connectionLost();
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
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify(args),
          credentials: "same-origin",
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

    var subscribed = new Set();
    subscribe = function (name) {
      if (subscribed.has(name)) return;
      subscribed.add(name);
      if (source) {
        source.addEventListener(name, function (ev) {
          deliver(name, JSON.parse(ev.data));
        });
      }
    };
    onFirstListen = function () {
      if (source) return;
      ready.then(function () {
        if (source || lost) return;
        source = new EventSource("/events", { withCredentials: true });
        // The stream closes for good when the server refuses the page. When it drops, the
        // session is asked again: a server that answers keeps the page (the stream reconnects by
        // itself), one that is gone or no longer knows the token loses it.
        source.addEventListener("error", function () {
          if (source.readyState === EventSource.CLOSED) {
            connectionLost();
          } else if (token && !lost) {
            startSession();
          }
        });
        subscribed.forEach(function (name) {
          source.addEventListener(name, function (ev) {
            deliver(name, JSON.parse(ev.data));
          });
        });
      });
    };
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
      subscribe(name);
      return function () {
        set.delete(handler);
      };
    },
    // Over http the page's image URLs ask for refusals as placeholder answers (200, the status
    // and reason in X-Pelquora-Status and X-Pelquora-Reason), which the browser does not report
    // as console errors the way it does every image answered 415 or 422.
    imageUrl: function (route, id, query) {
      if (!webkit) query = query ? query + "&placeholder=1" : "placeholder=1";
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
