/*
 * Supplies the scripts put into pages, and the native reading and writing of their messages. The
 * page API script installs window.__KORVI__, whose invoke posts JSON text holding the channel key,
 * the command, and either a JSON payload or base64 raw bytes. parse_page_message checks that key
 * and decodes the text, and encode_reply writes the {ok}/{error} text that the script's promise
 * unpacks. The plugin scripts extend __KORVI__ and do nothing when it is missing, so the page API
 * script must run first.
 */
#include "platform/ipc/page_api.h"

#include <array>
#include <random>

namespace korvi::platform::ipc {

std::string page_api_script() {
  // Nothing is installed when __KORVI__ already exists or the korvi message handler is absent. Raw
  // buffers are base64-encoded in 0x8000-byte chunks, so fromCharCode.apply is never handed too
  // many arguments. Properties made with defineProperty are non-writable and non-configurable by
  // default, so a page cannot replace invoke, listen or dispatch afterwards.
  return R"JS((function () {
  'use strict';
  if (window.__KORVI__) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvi;
  if (!channel) return;
  var key = '__KORVI_CHANNEL_KEY__';
  var post = channel.postMessage.bind(channel);
  var listeners = new Map();
  function toBase64(bytes) {
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }
  function invoke(command, args) {
    var message = { key: key, cmd: String(command) };
    if (args instanceof ArrayBuffer) {
      message.raw = toBase64(new Uint8Array(args));
    } else if (ArrayBuffer.isView(args)) {
      message.raw = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    } else {
      message.payload = args === undefined ? {} : args;
    }
    var text;
    try {
      text = JSON.stringify(message);
    } catch (error) {
      return Promise.reject(String(error));
    }
    return post(text).then(function (reply) {
      var answer = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
      throw answer.error;
    }, function (error) {
      throw String(error && error.message ? error.message : error);
    });
  }
  // Listens whose reply has not arrived yet. The native side may deliver an event for such a
  // listen (one kept for a page that listened late, or one emitted just after it took the
  // listen) before the page has run the reply's continuation, so each keeps what arrives
  // meanwhile and hands it over once its handler is in place.
  var inFlight = new Set();
  function listen(event, handler) {
    event = String(event);
    var flight = { event: event, early: [] };
    inFlight.add(flight);
    return invoke('platform:event.listen', { event: event }).then(function (id) {
      inFlight.delete(flight);
      listeners.set(id, { event: event, handler: handler });
      flight.early.forEach(function (payload) { deliver(handler, event, payload); });
      return function unlisten() {
        if (!listeners.delete(id)) return Promise.resolve();
        return invoke('platform:event.unlisten', { event: event, id: id }).then(function () {}, function () {});
      };
    }, function (error) {
      inFlight.delete(flight);
      throw error;
    });
  }
  function deliver(handler, event, payload) {
    try {
      handler({ event: event, payload: payload });
    } catch (error) {
      setTimeout(function () { throw error; });
    }
  }
  function dispatch(event, payload) {
    inFlight.forEach(function (flight) {
      if (flight.event === event) flight.early.push(payload);
    });
    listeners.forEach(function (entry) {
      if (entry.event === event) deliver(entry.handler, event, payload);
    });
  }
  var api = {};
  Object.defineProperty(api, 'invoke', { value: invoke, enumerable: true });
  Object.defineProperty(api, 'listen', { value: listen, enumerable: true });
  Object.defineProperty(window, '__KORVI__', { value: api });
  Object.defineProperty(window, '__KORVI_INTERNAL__', { value: Object.freeze({ dispatch: dispatch }) });
})();
)JS";
}

std::string dialog_plugin_script() {
  // alert becomes a message call whose failure is ignored. confirm cannot wait for the native
  // answer, so it always returns false at once; only api.dialog.confirm's promise carries the real
  // answer.
  return R"JS((function () {
  'use strict';
  var api = window.__KORVI__;
  if (!api || api.dialog) return;
  function message(text) {
    return api.invoke('plugin:dialog.message', { message: String(text) });
  }
  function ask(text) {
    return api.invoke('plugin:dialog.confirm', { message: String(text) });
  }
  Object.defineProperty(api, 'dialog', { value: Object.freeze({ message: message, confirm: ask }) });
  window.alert = function (text) { message(text).catch(function () {}); };
  window.confirm = function (text) { ask(text).catch(function () {}); return false; };
})();
)JS";
}

std::string opener_plugin_script() {
  // Only primary-button clicks without Alt or Meta are taken over. The link must have target
  // _blank or be clicked with Ctrl or Shift, and its resolved scheme must be in the list. Open
  // failures are ignored.
  return R"JS((function () {
  'use strict';
  var api = window.__KORVI__;
  if (!api || api.opener) return;
  function openUrl(url) {
    return api.invoke('plugin:opener.open_url', { url: String(url) });
  }
  Object.defineProperty(api, 'opener', { value: Object.freeze({ openUrl: openUrl }) });
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  // Registered on the window in the bubbling phase, so the page's own handlers run first and
  // a click they handled is left alone.
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    var target = event.target;
    var link = target && target.closest ? target.closest('a[href]') : null;
    if (!link) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    var protocol;
    try {
      protocol = new URL(link.href, document.baseURI).protocol;
    } catch (error) {
      return;
    }
    if (schemes.indexOf(protocol) < 0) return;
    event.preventDefault();
    openUrl(link.href).catch(function () {});
  });
})();
)JS";
}

namespace {

// Adds 6 bits per character and emits a byte whenever 8 or more are pending. Bits left over below
// 8 are dropped. The first '=' ends the input, so padding is never checked. Whitespace and
// URL-safe characters fail the whole decode. Example: for "TQ==", T=19 and Q=16 make 12 pending
// bits, so one byte, 0x4D, is emitted and 4 bits remain.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return fail("raw payload is not base64");
    // At most 13 bits are ever pending, so older bits shifted out of the 32-bit word are never
    // read.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

// Checks run in order: a JSON object, the matching key, then a string cmd. raw takes precedence
// over payload. With neither, the payload stays the empty object that Payload starts with. Any
// JSON value is taken as the payload unchanged.
Result<PageMessage> parse_page_message(std::string_view text, std::string_view expected_key) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return fail("malformed command message");
  Json& message = *parsed;
  auto key = message.find("key");
  // No key at all (no document has committed yet) opens nothing.
  if (expected_key.empty() || key == message.end() || !key->is_string() || key->get<std::string>() != expected_key) {
    return fail("command refused: the call does not come from this web view's page");
  }
  auto command = message.find("cmd");
  if (command == message.end() || !command->is_string()) return fail("malformed command message");
  PageMessage out;
  out.command = command->get<std::string>();
  // A raw member that is not a string, or not base64, refuses the whole message instead of falling
  // back to payload.
  if (auto raw = message.find("raw"); raw != message.end()) {
    if (!raw->is_string()) return fail("malformed command message");
    auto bytes = decode_base64(raw->get<std::string>());
    if (!bytes) return fail(bytes.error());
    out.payload.value = std::move(*bytes);
  } else if (auto payload = message.find("payload"); payload != message.end()) {
    out.payload.value = std::move(*payload);
  }
  return out;
}

std::string encode_reply(const Result<Json>& answer) {
  // An ok answer of JSON null is still written as {"ok":null}. The script resolves it to null
  // because it tests for the ok member, not for its value.
  Json reply = answer ? Json{{"ok", *answer}} : Json{{"error", answer.error()}};
  return write_json(reply);
}

// Draws eight 32-bit words from std::random_device and writes each as eight hex digits, low nibble
// first, for 64 characters. Example: the word 0x1F gives "f1000000".
std::string new_channel_key() {
  std::random_device source;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 8; ++i) {
    std::uint32_t word = source();
    for (int j = 0; j < 8; ++j) key.push_back(kHex[(word >> (j * 4)) & 0xF]);
  }
  return key;
}

}  // namespace korvi::platform::ipc
