// Drives the bridge as the UI does and reports each outcome as a console
// warning, which the host writes to startup.log ("[warning] REPORT ...").
// The GUI test steers it through activation links handed to the running
// host (links.poll).
const shown = document.getElementById("log");
const report = (...parts) => {
  const line = parts.join(" ");
  shown.textContent += line + "\n";
  console.warn("REPORT " + line);
};
const call = async (method, params) => JSON.parse(await ZarvoBridge.invoke(method, JSON.stringify(params || {})));
const code = (reply) => (reply.ok ? "ok" : reply.error.code);

async function toBase64(buffer) {
  let s = "";
  const bytes = new Uint8Array(buffer);
  for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode(...bytes.subarray(i, i + 8192));
  return btoa(s);
}

// The editor over the main view: open, read, an error answer, the page
// address as the only one, a bare string that ends the editor.
const editorOpen = {
  session: "gui",
  content: "mixed-port: 7890\n",
  dark: false,
  readOnly: false,
  rect: { x: 40, y: 80, width: 640, height: 360 },
};
async function editorRows() {
  const early = call("editor.read", { session: "gui" });
  const open = await call("editor.open", editorOpen);
  report("editor-open", code(open), open.ok ? open.data.session + " " + open.data.opened : open.error.message);
  report("editor-early-read", code(await early));
  const read = await call("editor.read", { session: "gui" });
  report("editor-read", code(read), read.ok ? read.data.content.trim() : read.error.message);
  const layout = await call("editor.layout", { session: "gui", rect: editorOpen.rect, showFind: true, dark: true });
  report("editor-layout", code(layout));
  report("editor-shown");
}
async function editorEndRows() {
  const find = await call("editor.find", { session: "gui", query: "x" });
  report("editor-find", code(find), find.ok ? "" : find.error.message);
  const bad = await call("editor.replace", { session: "gui", content: "y" });
  report("editor-bare-string", code(bad), bad.ok ? "" : bad.error.message);
  const after = await call("editor.read", { session: "gui" });
  report("editor-after-failure", code(after), after.ok ? "" : after.error.message);
}

// The user centre over the main view, served by the test's nginx.
const site = "http://127.0.0.1:18091";
async function portalRow(page, origin = site) {
  const open = await call("portal.open", {
    session: "portal-" + page,
    profileId: "account-1",
    baseUrl: origin + "/user/",
    url: origin + "/user/" + page,
    userAgent: "ZarvoGuiTest/1.0",
    bounds: { x: 720, y: 80, width: 640, height: 400 },
  });
  if (!open.ok) return report("portal", page, open.error.code);
  let state = open.data;
  for (let i = 0; i < 100; i++) {
    const read = await call("portal.read", { session: "portal-" + page });
    state = read.data;
    if (!state.loading || state.externalUrl) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  report("portal", page, state.url, state.title, state.externalUrl ? state.externalKind + " " + state.externalUrl : "-",
         state.error || "-");
}

async function start() {
  ZarvoBridge.addListener("onTrayCommand", (command) => {
    report("tray", command);
    ZarvoBridge.finishTrayCommand(false);
  });
  ZarvoBridge.addListener("onWindowRestored", () => report("restored"));
  ZarvoBridge.setWindowRestoreEvents(true);
  // Running, start/stop and modes enabled, "全局" checked, login item and
  // the environment copy enabled.
  ZarvoBridge.setTrayCommands(0x1 | 0x2 | 0x4 | 0x10 | 0x40 | 0x100);
  ZarvoBridge.setTrayState(false, true);

  // Arguments of the wrong JS type.
  report("number-method", code(JSON.parse(await ZarvoBridge.invoke(42, "{}"))));
  report("object-params", code(JSON.parse(await ZarvoBridge.invoke("links.poll", { a: 1 }))));
  report("array-params", code(JSON.parse(await ZarvoBridge.invoke("links.poll", "[]"))));
  report("function-params", code(JSON.parse(await ZarvoBridge.invoke("links.poll", () => 1))));
  report("window-unknown", code(await call("window.fullscreen")));
  report("window-state", JSON.stringify((await call("window.state")).data));

  const snapshot = await call("core.snapshot");
  report("snapshot", code(snapshot), snapshot.ok ? snapshot.data.state : snapshot.error.message);

  const jpeg = await (await fetch("bg.jpg")).arrayBuffer();
  const written = await call("configBackup.writeBackground", { base64: await toBase64(jpeg), extension: "jpg", name: "bg.jpg" });
  report("background", code(written));
  if (written.ok) {
    const src = "zarvo-image:" + written.data.uri.slice("file:".length);
    const img = new Image();
    img.onload = () => report("image", img.naturalWidth + "x" + img.naturalHeight);
    img.onerror = () => report("image", "failed");
    img.src = src;
    document.body.style.backgroundImage = `url("${src}")`;
    const foreign = new Image();
    foreign.onload = () => report("foreign-image", "loaded");
    foreign.onerror = () => report("foreign-image", "refused");
    foreign.src = "zarvo-image:///etc/passwd";
  }
  report("ready");

  setInterval(async () => {
    const links = await call("links.poll");
    for (const link of links.data) {
      report("link", link);
      if (link === "zarvo://test/export") {
        call("configBackup.exportFile", { content: "exported by the GUI test\n" }).then((r) => report("export", code(r), JSON.stringify(r.data)));
      } else if (link === "zarvo://test/close") {
        report("close", JSON.stringify((await call("window.close")).data));
      } else if (link === "zarvo://test/pending") {
        // Left open while the host quits: an invoke call still in flight.
        call("configBackup.importFile");
        report("pending");
      } else if (link === "zarvo://test/editor") {
        editorRows();
      } else if (link === "zarvo://test/editor-end") {
        editorEndRows();
      } else if (link === "zarvo://test/editor-timeout") {
        const open = await call("editor.open", { ...editorOpen, session: "silent", content: "silent" });
        report("editor-timeout", code(open), open.ok ? "" : open.error.message);
        const read = await call("editor.read", { session: "silent" });
        report("editor-after-timeout", code(read), read.ok ? "" : read.error.message);
      } else if (link.startsWith("zarvo://test/portal-read/")) {
        const page = link.slice("zarvo://test/portal-read/".length);
        const s = (await call("portal.read", { session: "portal-" + page })).data;
        report("portal-state", page, s.url, s.title, String(s.loading), s.externalUrl || "-", s.error || "-");
      } else if (link === "zarvo://test/portal-tls") {
        portalRow("tls.html", "https://127.0.0.1:18092");
      } else if (link.startsWith("zarvo://test/portal/")) {
        portalRow(link.slice("zarvo://test/portal/".length));
      } else if (link === "zarvo://test/leave") {
        location.href = "http://127.0.0.1:9/";
        setTimeout(() => report("still-here", location.protocol), 500);
      }
    }
  }, 200);
}

start().catch((e) => report("failed", String(e)));
