// A stand-in for the UI's entry script: marks the page as started, tries an
// inline script the build never saw (the policy must block it), and, in the
// desktop window, shows the window the way the real shell does once mounted.
export function start(target) {
  target.dataset.started = "true";
  window.__shellStarted = true;
  const injected = document.createElement("script");
  injected.textContent = "document.documentElement.dataset.injected = 'ran';";
  document.head.appendChild(injected);
  const desktop = window.__OSTREL_DESKTOP__;
  if (desktop) desktop.invoke("show_main_window", {}).catch(() => {});
}
