// A stand-in for the UI's entry script: marks the page as started and, in
// the desktop window, shows it the way the real shell does once mounted.
export function start(target) {
  target.dataset.started = "true";
  window.__shellStarted = true;
  const desktop = window.__OSTREL_DESKTOP__;
  if (desktop) desktop.invoke("show_main_window", {}).catch(() => {});
}
