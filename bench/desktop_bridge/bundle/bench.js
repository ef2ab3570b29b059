// The bridge half: 1,000 sequential invoke("core.snapshot", "{}"), then 16
// concurrent streams for 10 s. Figures go to startup.log as warnings.
const report = (s) => {
  document.getElementById("out").textContent += s + "\n";
  console.warn("BENCH " + s);
};
(async () => {
  const call = () => ZarvoBridge.invoke("core.snapshot", "{}");
  const first = JSON.parse(await call());
  if (!first.ok) return report("failed " + first.error.code);
  for (let i = 0; i < 50; ++i) await call();
  const times = [];
  const begin = performance.now();
  for (let i = 0; i < 1000; ++i) {
    const a = performance.now();
    await call();
    times.push(performance.now() - a);
  }
  const mean = ((performance.now() - begin) / 1000) * 1000;
  times.sort((a, b) => a - b);
  report(`bridge median_us=${Math.round(times[500] * 1000)} mean_us=${Math.round(mean)}`);
  let n = 0;
  const end = performance.now() + 10000;
  await Promise.all(Array.from({ length: 16 }, async () => {
    while (performance.now() < end) {
      const r = await call();
      if (r.includes('"ok":true')) ++n;
    }
  }));
  report(`bridge per_s=${Math.round(n / 10)}`);
  // The bridge alone: a method the host answers without the core.
  const hostBegin = performance.now();
  for (let i = 0; i < 1000; ++i) await ZarvoBridge.invoke("links.poll", "{}");
  report(`bridge-only mean_us=${Math.round(((performance.now() - hostBegin) / 1000) * 1000)}`);
  report("done");
})();
