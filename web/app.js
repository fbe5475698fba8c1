// A minimal page on the real command surface: it shows the window, keeps the
// heartbeat, lists the drives and the home folder, shows every event and
// drives the close protocol.
"use strict";

const HEARTBEAT_INTERVAL_MS = 5000;

function byId(id) {
  return document.getElementById(id);
}

function addItem(list, text) {
  const item = document.createElement("li");
  item.textContent = text;
  list.appendChild(item);
  return item;
}

let heartbeats = 0;
async function heartbeat() {
  try {
    await tx.invoke("app_heartbeat", {});
    heartbeats += 1;
    byId("heartbeat-count").textContent = String(heartbeats);
  } catch (error) {
    byId("status").textContent = "heartbeat failed: " + error.message;
  }
}

async function showDrives() {
  try {
    const drives = await tx.invoke("get_drives", {});
    for (const drive of drives) {
      addItem(byId("drives"), drive.letter + (drive.label ? " (" + drive.label + ")" : ""));
    }
  } catch (error) {
    byId("drives-error").textContent = error.message;
  }
}

async function showHome() {
  try {
    const expansion = await tx.invoke("expand_windows_path_input", { path: "%HOME%" });
    const home = expansion.path;
    byId("home-path").textContent = home;
    const listing = await tx.invoke("read_directory", { path: home });
    const entries = Array.isArray(listing) ? listing : listing.entries || [];
    for (const entry of entries) addItem(byId("home-listing"), entry.name);
  } catch (error) {
    byId("home-error").textContent = error.message;
  }
}

async function commitClose() {
  const status = byId("close-status");
  try {
    await tx.invoke("begin_app_close", { cancel: false });
    status.textContent = "closing";
    await tx.invoke("commit_app_close", {});
    status.textContent = "committed";
  } catch (error) {
    status.textContent = "close failed: " + error.message;
  }
}

async function abandonClose() {
  byId("close-prompt").hidden = true;
  try {
    await tx.invoke("abandon_app_close", {});
    byId("close-status").textContent = "abandoned";
  } catch (error) {
    byId("close-status").textContent = "abandon failed: " + error.message;
  }
}

function onCloseRequested() {
  if (byId("close-auto-commit").checked) {
    commitClose();
  } else {
    byId("close-prompt").hidden = false;
  }
}

async function callFromForm(event) {
  event.preventDefault();
  const result = byId("call-result");
  result.textContent = "…";
  let args;
  try {
    args = JSON.parse(byId("call-args").value || "{}");
  } catch (error) {
    result.textContent = "error: arguments are not JSON: " + error.message;
    return;
  }
  try {
    const reply = await tx.invoke(byId("call-command").value.trim(), args);
    result.textContent = "ok: " + JSON.stringify(reply);
  } catch (error) {
    result.textContent = "error: " + error.message;
  }
}

function start() {
  byId("location").textContent = location.href;
  tx.listen("*", (payload, event) => {
    addItem(byId("events"), event + " " + JSON.stringify(payload)).dataset.event = event;
  });
  tx.listen("app-close-requested", onCloseRequested);
  window.addEventListener("tx:health-probe", heartbeat);
  byId("call-form").addEventListener("submit", callFromForm);
  byId("close-commit").addEventListener("click", () => {
    byId("close-prompt").hidden = true;
    commitClose();
  });
  byId("close-abandon").addEventListener("click", abandonClose);

  // Epoch milliseconds, for the start-up benchmark.
  window.__TX_TIMING__ = { firstCallAt: performance.timeOrigin + performance.now() };
  tx.invoke("app_ready", {}).then(
    () => {
      window.__TX_TIMING__.firstReplyAt = performance.timeOrigin + performance.now();
      byId("status").textContent = "ready";
    },
    (error) => { byId("status").textContent = "app_ready failed: " + error.message; });
  heartbeat();
  setInterval(heartbeat, HEARTBEAT_INTERVAL_MS);
  showDrives();
  showHome();
}

start();
