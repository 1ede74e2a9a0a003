// Runs the start page's script against a small stand-in for the DOM and the page API, and
// checks what a person sees: which view shows, the texts, and the buttons' state.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";
import vm from "node:vm";

const here = path.dirname(fileURLToPath(import.meta.url));
const appJs = readFileSync(path.join(here, "../../../frontend/app.js"), "utf8");

class FakeElement {
  constructor(id, classes = []) {
    this.id = id;
    this.classes = new Set(classes);
    this.textContent = "";
    this.disabled = false;
    this.listeners = {};
    this.classList = {
      add: (c) => this.classes.add(c),
      remove: (c) => this.classes.delete(c),
      contains: (c) => this.classes.has(c),
    };
  }
  addEventListener(type, fn) {
    (this.listeners[type] ||= []).push(fn);
  }
  // Like a browser: a disabled button sends no click.
  click() {
    if (this.disabled) return;
    for (const fn of this.listeners.click || []) fn({ type: "click" });
  }
  set innerHTML(_value) {
    throw new Error("markup must never be written");
  }
}

// A page API whose calls settle when the test says so.
function fakeApi() {
  const calls = [];
  const listeners = {};
  return {
    calls,
    listeners,
    invoke(command, args) {
      let settle;
      const promise = new Promise((resolve, reject) => {
        settle = { resolve, reject };
      });
      calls.push({ command, args, ...settle });
      return promise;
    },
    listen(event, handler) {
      (listeners[event] ||= []).push(handler);
      return Promise.resolve(() => {});
    },
    emit(event, payload) {
      for (const h of listeners[event] || []) h({ event, payload });
    },
  };
}

function loadPage(korvi) {
  const ids = ["loading", "error", "err-title", "err-detail", "btn-retry", "btn-quit"];
  const elements = Object.fromEntries(ids.map((id) => [id, new FakeElement(id)]));
  const document = { getElementById: (id) => elements[id] || null };
  const window = {};
  if (korvi !== undefined) window.__KORVI__ = korvi;
  vm.runInNewContext(appJs, { document, window, Promise });
  return elements;
}

// A runner of our own: node:test counts any unhandled rejection as a failure, and the
// page leaves the rejection of a refused retry unhandled on purpose.
const tests = [];
const test = (name, fn) => tests.push({ name, fn });

const tick = () => new Promise((r) => setImmediate(r));

const loadingShows = (el) =>
  !el.loading.classes.has("hidden") && !el.error.classes.has("shown");
const errorShows = (el) =>
  el.loading.classes.has("hidden") && el.error.classes.has("shown");

test("at load the loading view shows and the page listens for startup-error", () => {
  const korvi = fakeApi();
  const el = loadPage(korvi);
  assert.ok(loadingShows(el));
  assert.equal(korvi.listeners["startup-error"].length, 1);
  assert.equal(korvi.calls.length, 0);
});

test("startup-error shows its title and detail as plain text; a second one replaces them", () => {
  const korvi = fakeApi();
  const el = loadPage(korvi);
  korvi.emit("startup-error", { title: "<b>无法准备运行时</b>", detail: "line 1\nline 2 <script>" });
  assert.ok(errorShows(el));
  assert.equal(el["err-title"].textContent, "<b>无法准备运行时</b>");
  assert.equal(el["err-detail"].textContent, "line 1\nline 2 <script>");
  korvi.emit("startup-error", { title: "second", detail: "" });
  assert.ok(errorShows(el));
  assert.equal(el["err-title"].textContent, "second");
  assert.equal(el["err-detail"].textContent, "");
});

for (const outcome of ["resolve", "reject"]) {
  test(`retry disables both buttons until it settles (${outcome}) and shows the loading view`, async () => {
    const korvi = fakeApi();
    const el = loadPage(korvi);
    korvi.emit("startup-error", { title: "t", detail: "d" });

    const unhandled = [];
    const onUnhandled = (reason) => unhandled.push(reason);
    process.on("unhandledRejection", onUnhandled);
    try {
      el["btn-retry"].click();
      assert.ok(loadingShows(el));
      assert.ok(el["btn-retry"].disabled && el["btn-quit"].disabled);
      el["btn-retry"].click();
      assert.deepEqual(korvi.calls.map((c) => c.command), ["retry"]);

      // An error arriving while retry still runs shows at once; the buttons stay disabled.
      korvi.emit("startup-error", { title: "again", detail: "d2" });
      assert.ok(errorShows(el));
      assert.equal(el["err-title"].textContent, "again");
      await tick();
      assert.ok(el["btn-retry"].disabled && el["btn-quit"].disabled);

      if (outcome === "resolve") korvi.calls[0].resolve(null);
      else korvi.calls[0].reject("命令被拒绝");
      await tick();
      await tick();
      assert.ok(!el["btn-retry"].disabled && !el["btn-quit"].disabled);
      // The reply changes no view.
      assert.ok(errorShows(el));
      assert.equal(el["err-title"].textContent, "again");
    } finally {
      process.off("unhandledRejection", onUnhandled);
    }
    // The page does not catch the rejection; nothing else broke because of it.
    assert.equal(unhandled.length, outcome === "reject" ? 1 : 0);
    el["btn-retry"].click();
    assert.equal(korvi.calls.length, 2);
  });
}

test("quit invokes quit without waiting and leaves the buttons alone", () => {
  const korvi = fakeApi();
  const el = loadPage(korvi);
  korvi.emit("startup-error", { title: "t", detail: "d" });
  el["btn-quit"].click();
  el["btn-quit"].click();
  assert.deepEqual(korvi.calls.map((c) => c.command), ["quit", "quit"]);
  assert.ok(!el["btn-retry"].disabled && !el["btn-quit"].disabled);
  assert.ok(errorShows(el));
});

for (const [name, korvi] of [
  ["without the page API", undefined],
  ["with an empty page API", {}],
  ["with a page API of the wrong type", 42],
]) {
  test(`${name} the page loads, stays on the loading view, and its buttons do nothing harmful`, async () => {
    const el = loadPage(korvi);
    assert.ok(loadingShows(el));
    el["btn-retry"].click();
    el["btn-quit"].click();
    await tick();
    assert.ok(loadingShows(el));
    assert.ok(!el["btn-retry"].disabled && !el["btn-quit"].disabled);
  });
}

let failed = 0;
for (const { name, fn } of tests) {
  try {
    await fn();
    console.log(`ok - ${name}`);
  } catch (err) {
    failed++;
    console.log(`not ok - ${name}\n${err && err.stack ? err.stack : err}`);
  }
}
console.log(`${tests.length - failed}/${tests.length} passed`);
process.exitCode = failed ? 1 : 0;
