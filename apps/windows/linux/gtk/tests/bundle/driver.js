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
      } else if (link === "zarvo://test/leave") {
        location.href = "http://127.0.0.1:9/";
        setTimeout(() => report("still-here", location.protocol), 500);
      }
    }
  }, 200);
}

start().catch((e) => report("failed", String(e)));
