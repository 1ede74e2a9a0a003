// Start page: a loading view while the shell starts its local server, and an error view
// with Retry and Quit when that fails. Every text shown comes from the shell as it is.
(function () {
  "use strict";

  var loading = document.getElementById("loading");
  var error = document.getElementById("error");
  var errTitle = document.getElementById("err-title");
  var errDetail = document.getElementById("err-detail");
  var retryButton = document.getElementById("btn-retry");
  var quitButton = document.getElementById("btn-quit");

  // The page API is injected by the shell. Opened anywhere else (a plain browser, a test),
  // the page must still load, so a missing API turns every call into a no-op.
  function api() {
    var korvi = window.__KORVI__;
    return korvi && typeof korvi === "object" ? korvi : null;
  }

  function invoke(command) {
    var korvi = api();
    if (!korvi || typeof korvi.invoke !== "function") return Promise.resolve(null);
    return Promise.resolve(korvi.invoke(command, {}));
  }

  function listen(event, handler) {
    var korvi = api();
    if (!korvi || typeof korvi.listen !== "function") return;
    korvi.listen(event, handler);
  }

  function text(value) {
    return value === undefined || value === null ? "" : String(value);
  }

  function showError(payload) {
    payload = payload || {};
    loading.classList.add("hidden");
    // Plain text only: the shell's messages may quote paths or output with markup in them.
    errTitle.textContent = text(payload.title);
    errDetail.textContent = text(payload.detail);
    error.classList.add("shown");
  }

  function showLoading() {
    error.classList.remove("shown");
    loading.classList.remove("hidden");
  }

  function setButtonsEnabled(enabled) {
    retryButton.disabled = !enabled;
    quitButton.disabled = !enabled;
  }

  // The reply of retry carries nothing: a failed boot reports itself as a further
  // "startup-error", a successful one navigates this web view away. A rejection is left
  // unhandled on purpose; the buttons come back either way.
  async function retry() {
    setButtonsEnabled(false);
    showLoading();
    try {
      await invoke("retry");
    } finally {
      setButtonsEnabled(true);
    }
  }

  function quit() {
    invoke("quit");
  }

  retryButton.addEventListener("click", retry);
  quitButton.addEventListener("click", quit);

  listen("startup-error", function (event) {
    showError(event && event.payload);
  });
})();
