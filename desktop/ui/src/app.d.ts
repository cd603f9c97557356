// The desktop bridge the host injects before any page script runs.
import type { DesktopBridge } from '$lib/desktop/bridge';

declare global {
  interface Window {
    __OSTREL_DESKTOP__?: DesktopBridge;
  }
  namespace App {}
}

export {};
