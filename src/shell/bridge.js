// The page side of the window shell. Defines Init, backend and Store.
//
// Three transports carry the same JSON messages: in the Linux window,
// WebKit's script message handler "zorvik" and evaluated calls of
// __zorvik.receive; in the Windows window, WebView2's
// window.chrome.webview.postMessage and its "message" events; in the
// development executable (and the Windows launcher without WebView2),
// POST /call and a server-sent event stream.
(function () {
  'use strict';
  if (window.__zorvik) return;

  var pending = new Map();
  var subscribers = new Map();
  var eventListeners = new Map();
  // Each load of the page numbers its calls from a random point of its own,
  // so that a reply to a call of an earlier load (the page loaded again after
  // its renderer ended, while the back end still worked on that call) cannot
  // settle a call of this one.
  var nextId = 1 + Math.floor(Math.random() * 0x10000000000);
  var outbox = [];
  var connected = false;
  var starters = [];

  var loopback = window.__zorvikLoopback;
  var webkit = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zorvik;
  // A page served on loopback may be open in Edge, whose pages have no
  // window.chrome.webview; inside a WebView2 control there is no loopback.
  var webview2 = !webkit && !loopback && window.chrome && window.chrome.webview;
  var native = webkit || webview2;

  function send(message) {
    var text = JSON.stringify(message);
    if (native) {
      native.postMessage(text);
    } else if (loopback) {
      if (!connected) {
        outbox.push(text);
        return;
      }
      fetch('/call?token=' + encodeURIComponent(loopback.token), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: text,
      }).catch(function (error) {
        if (message.type === 'call' && pending.has(message.id)) {
          var entry = pending.get(message.id);
          pending.delete(message.id);
          entry.reject(String(error));
        }
      });
    }
  }

  function receive(message) {
    if (!message || typeof message !== 'object') return;
    if (message.type === 'reply') {
      var entry = pending.get(message.id);
      if (!entry) return;
      pending.delete(message.id);
      if (message.ok) entry.resolve(message.value === undefined ? null : message.value);
      else entry.reject(String(message.error));
    } else if (message.type === 'store') {
      (subscribers.get(message.name) || []).slice().forEach(function (callback) {
        callback(message.value);
      });
    } else if (message.type === 'event') {
      (eventListeners.get(message.name) || []).slice().forEach(function (callback) {
        callback.apply(null, message.data || []);
      });
    }
  }

  function call(name, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, { resolve: resolve, reject: reject });
      send({ type: 'call', id: id, name: name, args: args });
    });
  }

  function markConnected() {
    if (connected) return;
    connected = true;
    var waiting = outbox;
    outbox = [];
    waiting.forEach(function (text) {
      send(JSON.parse(text));
    });
    var run = starters;
    starters = [];
    run.forEach(function (start) {
      start();
    });
  }

  // backend.Launcher.Anything(...) calls the bound operation "Launcher.Anything".
  function objectProxy(objectName) {
    return new Proxy(
      {},
      {
        get: function (_target, operation) {
          if (typeof operation !== 'string') return undefined;
          return function () {
            return call(objectName + '.' + operation, Array.prototype.slice.call(arguments));
          };
        },
      }
    );
  }

  window.backend = new Proxy(
    {},
    {
      get: function (_target, objectName) {
        return typeof objectName === 'string' ? objectProxy(objectName) : undefined;
      },
    }
  );

  window.Store = {
    New: function (name) {
      return {
        subscribe: function (callback) {
          if (!subscribers.has(name)) subscribers.set(name, []);
          subscribers.get(name).push(callback);
          return function () {
            var list = subscribers.get(name) || [];
            var index = list.indexOf(callback);
            if (index >= 0) list.splice(index, 1);
          };
        },
      };
    },
  };

  window.Events = {
    On: function (name, callback) {
      if (!eventListeners.has(name)) eventListeners.set(name, []);
      eventListeners.get(name).push(callback);
    },
  };

  window.Init = function (start) {
    if (connected) start();
    else starters.push(start);
  };

  window.__zorvik = { receive: receive };

  if (native) {
    if (webview2) {
      webview2.addEventListener('message', function (event) {
        receive(event.data);
      });
    }
    connected = true;
    send({ type: 'ready' });
  } else if (loopback) {
    var source = new EventSource('/events?token=' + encodeURIComponent(loopback.token));
    source.onopen = markConnected;
    source.onmessage = function (event) {
      try {
        receive(JSON.parse(event.data));
      } catch (error) {
        console.error('bridge: bad message', error);
      }
    };
  }
})();
