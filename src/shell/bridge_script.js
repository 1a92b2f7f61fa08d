// The page's bridge to the desktop program, given to every page load before
// any script of the page runs. The build embeds it from the first line after
// this comment and its blank line; the program puts the run key in place of
// the placeholder in `key`.

(function () {
  "use strict";
  if (window.__ZORV_IPC__) return;
  var key = "@ZORV_BRIDGE_KEY@";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.zorv;
  var uncurry = Function.prototype.bind.bind(Function.prototype.call);
  var post = port && typeof port.postMessage === "function" ? uncurry(port.postMessage) : null;
  var stringify = JSON.stringify;
  var toText = String;
  var indexOf = uncurry(String.prototype.indexOf);
  var charCodeAt = uncurry(String.prototype.charCodeAt);
  var slice = uncurry(String.prototype.slice);
  var mapGet = uncurry(Map.prototype.get);
  var mapSet = uncurry(Map.prototype.set);
  var mapDelete = uncurry(Map.prototype.delete);
  var PromiseType = Promise;
  var TypeErrorType = TypeError;
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var pending = new Map();
  // The ids of this page load start at a random point, so that an answer
  // meant for an earlier load of the page never matches a call of this one.
  var seed = new Uint32Array(2);
  window.crypto.getRandomValues(seed);
  var next = (seed[0] % 1048576) * 4294967296 + seed[1] + 1;
  // JSON.stringify writes a lone UTF-16 surrogate as an escape (a proper pair
  // stays as it is); the program reads Unicode text only, so the escape goes
  // as U+FFFD, the way a browser passes such a string on.
  function wellFormed(text) {
    var out = "", from = 0, i = indexOf(text, "\\", 0);
    while (i >= 0) {
      var c = charCodeAt(text, i + 3);
      if (charCodeAt(text, i + 1) === 117 && charCodeAt(text, i + 2) === 100 &&
          ((c >= 56 && c <= 57) || (c >= 97 && c <= 102))) {
        out += slice(text, from, i) + "\\ufffd";
        from = i + 6;
        i = indexOf(text, "\\", from);
      } else {
        i = indexOf(text, "\\", i + 2);
      }
    }
    return from === 0 ? text : out + slice(text, from);
  }
  var ipc = {
    invoke: function (cmd, args) {
      return new PromiseType(function (resolve, reject) {
        var id = next++;
        var text;
        try {
          if (!post) throw new TypeErrorType("the desktop program's message handler is missing");
          var body = stringify(args === undefined ? {} : args);
          text = '{"key":"' + key + '","id":' + id + ',"cmd":' + wellFormed(stringify(toText(cmd))) +
                 (body === undefined ? "" : ',"args":' + wellFormed(body)) + "}";
        } catch (e) {
          reject(e);
          return;
        }
        mapSet(pending, id, { resolve: resolve, reject: reject });
        try {
          post(port, text);
        } catch (e) {
          mapDelete(pending, id);
          reject(e);
        }
      });
    },
    __reply: function (id, ok, value) {
      var p = mapGet(pending, id);
      if (!p) return;
      mapDelete(pending, id);
      if (ok) p.resolve(value); else p.reject(value);
    }
  };
  // The program answers through ipc.__reply: a page that replaced or deleted
  // it, or invoke, would leave every later call pending.
  freeze(ipc.invoke);
  freeze(ipc.__reply);
  freeze(ipc);
  defineProperty(window, "__ZORV_DESKTOP__", { value: true, enumerable: false, configurable: false, writable: false });
  defineProperty(window, "__ZORV_IPC__", { value: ipc, enumerable: false, configurable: false, writable: false });
})();
