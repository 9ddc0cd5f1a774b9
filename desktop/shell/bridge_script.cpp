/*
 * Builds the JavaScript that gives the page its way to call native code. The script posts a call
 * as one JSON string with the token inside, and settles the call's promise by the first character
 * of the answer. Event handlers stay in the page, filed by event name and by the id that the
 * listen command returned, and __event passes a parsed payload to them. The C++ side fills two
 * placeholders and returns the text.
 */
#include "desktop/shell/bridge_script.hpp"

#include "util/json.hpp"

namespace desktop::shell {

namespace {

// Answers come back as one string: "1" + JSON answer, or "0" + error text.
constexpr std::string_view script_template = R"JS((function () {
  "use strict";
  if (window.__VARNHOLME__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.varnholme;
  var token = @TOKEN@;
  var drawing = @DRAWING@;
  var listeners = new Map();
  var post = channel ? channel.postMessage.bind(channel) : null;
  var parse = JSON.parse, stringify = JSON.stringify;

  function errorText(e) {
    if (typeof e === "string") return e;
    return e && e.message ? String(e.message) : String(e);
  }

  function invoke(cmd, args) {
    if (!post) return Promise.reject("the desktop bridge is not available");
    var message;
    try {
      message = stringify({ token: token, cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return Promise.resolve().then(function () { return post(message); }).then(function (answer) {
      if (typeof answer !== "string" || answer.length === 0) throw "invalid answer from the desktop bridge";
      if (answer.charAt(0) === "1") return parse(answer.slice(1));
      throw answer.slice(1);
    }, function (e) { throw errorText(e); });
  }

  function listen(event, handler) {
    var name = String(event);
    return invoke("plugin:event|listen", { event: name }).then(function (id) {
      var forEvent = listeners.get(name);
      if (!forEvent) { forEvent = new Map(); listeners.set(name, forEvent); }
      forEvent.set(id, handler);
      return function unlisten() {
        var current = listeners.get(name);
        if (!current || !current.delete(id)) return;
        if (current.size === 0) listeners.delete(name);
        invoke("plugin:event|unlisten", { event: name, eventId: id }).catch(function () {});
      };
    });
  }

  function deliver(event, payloadText) {
    var forEvent = listeners.get(event);
    if (!forEvent) return;
    var payload;
    try { payload = parse(payloadText); } catch (e) { return; }
    Array.from(forEvent.values()).forEach(function (handler) {
      try { handler(payload); } catch (e) { console.error(e); }
    });
  }

  var api = {};
  Object.defineProperty(api, "invoke", { value: invoke, enumerable: true });
  Object.defineProperty(api, "listen", { value: listen, enumerable: true });
  Object.defineProperty(api, "drawing", { value: drawing, enumerable: true });
  Object.defineProperty(api, "__event", { value: deliver });
  Object.defineProperty(window, "__VARNHOLME__", { value: Object.freeze(api), enumerable: false });
})();
)JS";

}  // namespace

// Running the script twice in one document changes nothing: it returns at once when
// window.__VARNHOLME__ exists. The property is defined as read-only and its object is frozen, so
// later scripts cannot swap the functions.
std::string bridge_script(std::string_view token, bool software_drawing) {
  std::string out(script_template);
  // Dumped as JSON, the token arrives quoted and escaped, so a quote mark or backslash in it
  // cannot end the JavaScript string early.
  const std::string literal = util::dump(util::json(std::string(token)));
  // 7 is the length of "@TOKEN@" and 9, below, that of "@DRAWING@". Both must stay in the
  // template: without a match find() returns npos and replace() throws.
  out.replace(out.find("@TOKEN@"), 7, literal);
  out.replace(out.find("@DRAWING@"), 9, software_drawing ? "\"software\"" : "\"gpu\"");
  return out;
}

}  // namespace desktop::shell
