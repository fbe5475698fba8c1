(function () {
  "use strict";
  let messages = {};
  try { messages = JSON.parse(document.body.getAttribute("data-messages") || "{}"); } catch (error) { messages = {}; }
  const text = (key, values = {}) =>
    String(messages[key] !== undefined ? messages[key] : key).replace(/\{\{(\w+)\}\}/g, (_, name) =>
      values[name] !== undefined ? String(values[name]) : "");
  const root = "/" + location.pathname.split("/").filter(Boolean)[0] + "/";
  const main = document.querySelector("main");
  const list = main.querySelector("ul");
  const actions = main.querySelector(".share-actions");
  const countText = main.querySelector(".count");
  const notice = main.querySelector(".share-unavailable");
  const cache = new PhotoCache();
  const hasForm = () => document.querySelector("form") !== null;
  let unavailableKind = null;
  let pendingCheck = null;

  const request = (url, timeout) => {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeout);
    return fetch(url, { method: "HEAD", cache: "no-store", credentials: "same-origin", signal: controller.signal })
      .finally(() => clearTimeout(timer));
  };

  function checkAvailability() {
    if (pendingCheck) return pendingCheck;
    pendingCheck = request(root + "?status=1", 5000)
      .then((response) => {
        if (response.status === 204 || (response.status === 401 && hasForm())) return true;
        turnUnavailable(response.status === 401 ? "signIn" : "ended");
        return false;
      }, () => {
        turnUnavailable("connection");
        return false;
      })
      .finally(() => { pendingCheck = null; });
    return pendingCheck;
  }

  function turnUnavailable(kind) {
    unavailableKind = kind;
    cache.clear();
    document.body.classList.add("share-offline");
    notice.querySelector("h2").textContent = text(kind === "signIn" ? "signInTitle" : "unavailableTitle");
    notice.querySelector("p").textContent =
      text(kind === "signIn" ? "signInBody" : kind === "connection" ? "connectionBody" : "unavailableBody");
    notice.hidden = false;
    if (viewer && viewer.open) closeViewer();
    for (const video of document.querySelectorAll("video")) {
      video.pause();
      video.removeAttribute("src");
      video.load();
    }
    for (const thumbnail of document.querySelectorAll(".thumbnail")) {
      thumbnail.removeAttribute("src");
      thumbnail.hidden = true;
    }
  }

  notice.querySelector(".share-retry").addEventListener("click", () => {
    if (unavailableKind === "signIn") { location.href = root; return; }
    checkAvailability().then((available) => { if (available) location.reload(); });
  });

  let resourceError = null;
  function showResourceError() {
    if (viewer && viewer.open) {
      if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
      showMessage(text("resourceUnavailable"));
      return;
    }
    if (!resourceError) {
      resourceError = document.createElement("p");
      resourceError.className = "share-resource-error";
      resourceError.setAttribute("role", "alert");
      list.before(resourceError);
    }
    resourceError.textContent = text("resourceUnavailable");
  }

  async function checkResource(url) {
    if (!(await checkAvailability())) return false;
    try {
      const response = await request(url, 5000);
      if (response.status >= 200 && response.status < 300) return true;
      if (response.status === 401) { turnUnavailable("signIn"); return false; }
    } catch (error) { /* reported below */ }
    if (unavailableKind === null) showResourceError();
    return false;
  }

  checkAvailability();
  addEventListener("pageshow", () => checkAvailability());
  addEventListener("focus", () => checkAvailability());
  document.addEventListener("visibilitychange", () => { if (!document.hidden) checkAvailability(); });
  setInterval(() => { if (!document.hidden) checkAvailability(); }, 15000);

  const plainClick = (event) =>
    event.button === 0 && !event.ctrlKey && !event.metaKey && !event.shiftKey && !event.altKey;
  document.addEventListener("click", (event) => {
    const link = event.target.closest("a[href]");
    if (!link || !plainClick(event) || event.defaultPrevented) return;
    const url = new URL(link.href, location.href);
    if (url.origin !== location.origin || !url.pathname.startsWith(root)) return;
    if (link.classList.contains("file-link") && link.parentElement.hasAttribute("data-media") && viewer && viewer.isConnected) return;
    event.preventDefault();
    checkResource(url.href).then((ok) => { if (ok) location.href = url.href; });
  });
  for (const form of document.querySelectorAll("form")) {
    form.addEventListener("submit", (event) => {
      if (form.dataset.checked === "1") return;
      event.preventDefault();
      checkAvailability().then((available) => {
        if (!available) return;
        form.dataset.checked = "1";
        form.requestSubmit ? form.requestSubmit() : form.submit();
      });
    });
  }

  const refresh = document.createElement("button");
  refresh.type = "button";
  refresh.className = "share-refresh";
  refresh.textContent = text("refresh");
  refresh.addEventListener("click", () => checkResource(location.href).then((ok) => { if (ok) location.reload(); }));
  actions.append(refresh);
  for (const video of main.querySelectorAll("video")) {
    video.addEventListener("error", () => {
      if (unavailableKind !== null) return;
      video.hidden = true;
      const alert = document.createElement("p");
      alert.setAttribute("role", "alert");
      alert.textContent = text("unsupported");
      video.after(alert);
    });
  }

  const viewer = document.querySelector("dialog.viewer");
  const rows = [...list.children].filter((row) => !row.classList.contains("empty"));
  const mediaRows = rows.filter((row) => row.hasAttribute("data-media"));
  if (rows.length === 0) { if (viewer) viewer.remove(); return; }

  // View switch.
  const views = document.createElement("div");
  views.className = "view-switch";
  views.setAttribute("role", "group");
  views.setAttribute("aria-label", text("view"));
  const viewButtons = {};
  for (const name of ["list", "thumbnails"]) {
    const button = document.createElement("button");
    button.type = "button";
    button.textContent = text(name);
    button.addEventListener("click", () => chooseView(name, true));
    viewButtons[name] = button;
    views.append(button);
  }
  refresh.before(views);

  let observer = null;
  if ("IntersectionObserver" in window) {
    observer = new IntersectionObserver((entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        observer.unobserve(entry.target);
        entry.target.src = entry.target.dataset.thumbnailSrc;
      }
    }, { rootMargin: "200px" });
  }
  function addThumbnail(row) {
    if (row.querySelector(".thumbnail")) return;
    const video = row.dataset.media === "video";
    const thumbnail = document.createElement(video ? "video" : "img");
    thumbnail.className = "thumbnail";
    if (video) {
      thumbnail.muted = true;
      thumbnail.preload = "metadata";
      thumbnail.setAttribute("aria-hidden", "true");
    } else {
      thumbnail.alt = "";
      thumbnail.loading = "lazy";
      thumbnail.decoding = "async";
    }
    thumbnail.dataset.thumbnailSrc = row.dataset.src;
    thumbnail.addEventListener("error", () => { thumbnail.hidden = true; checkAvailability(); });
    row.querySelector(".file-link").prepend(thumbnail);
    if (observer) observer.observe(thumbnail);
    else thumbnail.src = row.dataset.src;
  }

  function chooseView(name, record) {
    const thumbnails = name === "thumbnails";
    list.classList.toggle("gallery-grid", thumbnails);
    for (const [key, button] of Object.entries(viewButtons)) button.setAttribute("aria-pressed", String(key === name));
    if (thumbnails) mediaRows.forEach(addThumbnail);
    countText.textContent = text("items", { count: rows.length });
    if (!record) return;
    const address = new URL(location.href);
    address.searchParams.set("view", name);
    history.replaceState(history.state, "", address);
    for (const link of document.querySelectorAll("a[href]")) {
      const url = new URL(link.href, location.href);
      if (url.origin !== location.origin || !url.pathname.startsWith(root) || !url.pathname.endsWith("/")) continue;
      url.searchParams.set("view", name);
      link.href = url.pathname + url.search;
    }
  }
  const requested = new URLSearchParams(location.search).get("view");
  chooseView(requested === "list" || requested === "thumbnails" ? requested : mediaRows.length > 0 ? "thumbnails" : "list",
    requested === "list" || requested === "thumbnails");

  if (mediaRows.length === 0 || !viewer || typeof viewer.showModal !== "function") {
    if (viewer) viewer.remove();
    return;
  }

  const stage = viewer.querySelector(".viewer-stage");
  const title = viewer.querySelector(".viewer-title");
  const message = viewer.querySelector(".viewer-message");
  const position = viewer.querySelector(".viewer-position");
  const download = viewer.querySelector(".viewer-download");
  const button = (action) => viewer.querySelector(`[data-action="${action}"]`);
  const fullscreenButton = button("fullscreen");
  let current = -1;
  let opener = null;
  let lastTouchToggle = 0;

  function showMessage(value) {
    message.textContent = value;
    message.hidden = false;
  }
  function releaseMedia() {
    for (const video of stage.querySelectorAll("video")) {
      video.pause();
      video.removeAttribute("src");
      video.load();
    }
    stage.replaceChildren();
  }
  function setActualSize(on) {
    stage.classList.toggle("actual-size", on);
    stage.scrollTo(0, 0);
    const image = stage.querySelector("img");
    if (image) image.style.width = "";
  }

  function show(index) {
    current = index;
    const row = mediaRows[index];
    releaseMedia();
    setActualSize(false);
    message.hidden = true;
    title.textContent = row.querySelector(".name").textContent;
    position.textContent = text("position", { current: index + 1, count: mediaRows.length });
    button("previous").disabled = index === 0;
    button("next").disabled = index === mediaRows.length - 1;
    download.href = row.dataset.src + "?download=1";
    const failed = () => {
      if (current !== index || unavailableKind !== null) return;
      element.hidden = true;
      showMessage(text("unsupported"));
    };
    let element;
    if (row.dataset.media === "image") {
      element = document.createElement("img");
      element.alt = title.textContent;
      element.hidden = true;
      element.addEventListener("error", failed);
      cache.load(row.dataset.src, Number(row.dataset.bytes) || 0).then((objectUrl) => {
        if (current !== index) return;
        if (objectUrl) element.src = objectUrl;
        else if (unavailableKind === null) element.src = row.dataset.src;
        else return;
        element.hidden = false;
      });
    } else {
      element = document.createElement("video");
      element.playsInline = true;
      element.preload = "metadata";
      element.controls = !document.fullscreenElement;
      element.addEventListener("error", failed);
      element.src = row.dataset.src;
    }
    stage.append(element);
    cache.prepare(mediaRows, index);
  }

  function open(index, link) {
    checkResource(mediaRows[index].dataset.src).then((ok) => {
      if (!ok) return;
      opener = link;
      show(index);
      if (!viewer.open) viewer.showModal();
      button("close").focus();
    });
  }
  function navigate(step) {
    const index = current + step;
    if (index < 0 || index >= mediaRows.length) return;
    checkResource(mediaRows[index].dataset.src).then((ok) => { if (ok) show(index); });
  }
  function closeViewer() {
    cache.clear();
    releaseMedia();
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    if (viewer.open) viewer.close();
  }

  mediaRows.forEach((row, index) => {
    const link = row.querySelector(".file-link");
    link.addEventListener("click", (event) => {
      if (!plainClick(event)) return;
      event.preventDefault();
      open(index, link);
    });
  });
  viewer.addEventListener("close", () => {
    closeViewer();
    if (opener) opener.focus();
  });
  button("close").addEventListener("click", closeViewer);
  button("previous").addEventListener("click", () => navigate(-1));
  button("next").addEventListener("click", () => navigate(1));
  viewer.addEventListener("keydown", (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey || event.target instanceof HTMLVideoElement) return;
    if (event.key === "ArrowLeft") navigate(-1);
    if (event.key === "ArrowRight") navigate(1);
  });

  if (!document.fullscreenEnabled) fullscreenButton.hidden = true;
  fullscreenButton.addEventListener("click", () => {
    const change = document.fullscreenElement ? document.exitFullscreen() : document.documentElement.requestFullscreen();
    change.catch(() => showMessage(text("fullscreenUnavailable")));
  });
  document.addEventListener("fullscreenchange", () => {
    const on = document.fullscreenElement === document.documentElement;
    document.body.classList.toggle("media-fullscreen", on);
    viewer.classList.toggle("immersive", on);
    for (const video of stage.querySelectorAll("video")) video.controls = !on;
    fullscreenButton.textContent = text(on ? "exitFullscreen" : "fullscreen");
    (on ? stage : fullscreenButton).focus();
  });

  const isImage = () => stage.querySelector("img") !== null;
  stage.addEventListener("dblclick", () => {
    if (!isImage() || Date.now() - lastTouchToggle < 500) return;
    setActualSize(!stage.classList.contains("actual-size"));
  });

  let touch = null;
  let lastTap = null;
  let pinch = null;
  const distance = (a, b) => Math.hypot(a.clientX - b.clientX, a.clientY - b.clientY);
  function fittedWidth(image) {
    const style = getComputedStyle(stage);
    const width = stage.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const height = stage.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom);
    const scale = Math.min(1, width / image.naturalWidth, height / image.naturalHeight);
    return image.naturalWidth * scale;
  }
  stage.addEventListener("touchstart", (event) => {
    const image = stage.querySelector("img");
    if (event.touches.length === 2) {
      touch = null;
      lastTap = null;
      if (image && image.naturalWidth > 0) {
        const fitted = fittedWidth(image);
        const start = stage.classList.contains("actual-size") ? image.getBoundingClientRect().width : fitted;
        stage.classList.add("actual-size");
        image.style.width = start + "px";
        pinch = { image, fitted, start, distance: distance(event.touches[0], event.touches[1]) };
      }
      return;
    }
    if (event.touches.length !== 1) return;
    const point = event.touches[0];
    const video = stage.querySelector("video");
    if (video && video.controls && point.clientY > video.getBoundingClientRect().bottom - 64) return;
    touch = { x: point.clientX, y: point.clientY, time: Date.now() };
  }, { passive: true });
  stage.addEventListener("touchmove", (event) => {
    if (!pinch || event.touches.length !== 2) return;
    const [a, b] = event.touches;
    const limit = Math.max(8 * pinch.fitted, pinch.image.naturalWidth);
    const width = Math.min(limit, Math.max(pinch.fitted, (pinch.start * distance(a, b)) / pinch.distance));
    const box = pinch.image.getBoundingClientRect();
    const midX = (a.clientX + b.clientX) / 2 - box.left;
    const midY = (a.clientY + b.clientY) / 2 - box.top;
    const ratio = width / box.width;
    pinch.image.style.width = width + "px";
    stage.scrollBy(midX * (ratio - 1), midY * (ratio - 1));
  }, { passive: true });
  stage.addEventListener("touchend", (event) => {
    if (pinch) {
      if (event.touches.length < 2) {
        if (parseFloat(pinch.image.style.width) <= 1.01 * pinch.fitted) setActualSize(false);
        pinch = null;
      }
      return;
    }
    if (!touch) return;
    const point = event.changedTouches[0];
    const dx = point.clientX - touch.x;
    const dy = point.clientY - touch.y;
    const elapsed = Date.now() - touch.time;
    const start = touch;
    touch = null;
    if (elapsed < 300 && Math.abs(dx) < 16 && Math.abs(dy) < 16) {
      const now = Date.now();
      if (lastTap && now - lastTap.time < 350 && Math.hypot(point.clientX - lastTap.x, point.clientY - lastTap.y) < 24) {
        lastTap = null;
        if (isImage()) {
          lastTouchToggle = now;
          setActualSize(!stage.classList.contains("actual-size"));
        }
      } else {
        lastTap = { x: start.x, y: start.y, time: now };
      }
      return;
    }
    if (elapsed <= 800 && Math.abs(dx) > 60 && Math.abs(dx) > 1.5 * Math.abs(dy) && !stage.classList.contains("actual-size"))
      navigate(dx < 0 ? 1 : -1);
  });
})();
