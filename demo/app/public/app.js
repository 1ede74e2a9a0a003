'use strict';

(function () {
  const shell = window.__KORVI__;
  const hasShell = !!(shell && typeof shell.invoke === 'function');
  const log = document.getElementById('log');
  const credentialInput = document.getElementById('credential');
  const serverState = document.getElementById('server-state');
  // The server wrote this start's secret into the page; it takes changes only with it.
  const pageSecret = document.querySelector('meta[name="page-secret"]').content;

  // Every outcome is shown as plain text: results and errors may hold anything.
  function show(label, text) {
    const line = `[${new Date().toLocaleTimeString()}] ${label}: ${text}\n`;
    log.textContent = line + log.textContent;
  }

  const describe = (value) => (value === undefined ? 'undefined' : JSON.stringify(value));

  function argumentsFor(command) {
    return command === 'store_credential' ? { credential: credentialInput.value } : {};
  }

  async function run(command) {
    const args = argumentsFor(command);
    try {
      const result = await shell.invoke(command, args);
      show(command, `成功 ${describe(result)}`);
      if (command === 'load_credential' && typeof result === 'string') credentialInput.value = result;
      if (command === 'sync_credential') refreshServerState();
    } catch (error) {
      show(command, `失败 ${String(error)}`);
    }
  }

  for (const button of document.querySelectorAll('button[data-command]')) {
    if (!hasShell) button.disabled = true;
    button.addEventListener('click', () => run(button.dataset.command));
  }

  async function serverCredential(value) {
    try {
      const response = await fetch('/api/credential', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Demo-Page-Secret': pageSecret },
        body: JSON.stringify({ credential: value }),
      });
      if (!response.ok) throw new Error(`HTTP ${response.status} ${(await response.text()).trim()}`);
      show('服务器凭据', value === null ? '已清除' : '已设置');
    } catch (error) {
      show('服务器凭据', `失败 ${String(error)}`);
    }
    refreshServerState();
  }

  async function refreshServerState() {
    try {
      const response = await fetch('/api/credential');
      const state = await response.json();
      serverState.textContent = state.present ? '服务器当前有凭据' : '服务器当前没有凭据';
    } catch (error) {
      serverState.textContent = `无法读取服务器状态：${String(error)}`;
    }
  }

  document.getElementById('server-set').addEventListener('click', () => serverCredential(credentialInput.value));
  document.getElementById('server-clear').addEventListener('click', () => serverCredential(null));

  // The same server under another loopback name is another origin: the shell refuses it.
  document.getElementById('loopback-link').href = `http://localhost:${location.port || '80'}/`;

  if (hasShell) {
    if (typeof shell.listen === 'function') {
      shell
        .listen('startup-error', ({ payload }) => {
          const title = payload && typeof payload.title === 'string' ? payload.title : '';
          const detail = payload && typeof payload.detail === 'string' ? payload.detail : '';
          show('startup-error', `${title}\n${detail}`);
        })
        .catch((error) => show('listen', `失败 ${String(error)}`));
    }
  } else {
    document.getElementById('no-shell').hidden = false;
  }
  refreshServerState();
})();
