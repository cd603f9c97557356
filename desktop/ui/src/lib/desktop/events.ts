// One subscription per desktop UI event. Each resolves to its unsubscribe
// function; the callback receives the event's payload (nothing for the two
// tray requests that carry none).
import { listen } from './bridge';
import type { RelayStatePayload, UserProfile } from './commands';

type Unlisten = () => void;
type On<T> = (cb: (payload: T) => void) => Promise<Unlisten>;

function on<T>(event: string): On<T> {
  return (cb) => listen<T>(event, cb);
}

export interface DesktopStateChanged {
  state: string;
  previous_state?: string;
  progress?: number;
  message?: string;
  timestamp?: string;
}
export interface ProgressPayload {
  step?: string;
  progress: number;
  message?: string;
  timestamp?: string;
}
export interface ServerStateChanged {
  state: string;
  previous_state?: string;
  message?: string;
  error?: string;
  timestamp?: string;
}
export interface ServerErrorPayload {
  message: string;
  retry_attempt?: number;
  max_retries?: number;
  error_code?: string;
  timestamp?: string;
}
export interface StartupFailure {
  error_code?: string;
  message?: string;
  category?: string;
  health_response?: { config?: { status?: string; invalid?: number; missing?: number } } & Record<string, unknown>;
  recent_logs?: string[];
  logs_path?: string;
  guidance?: string;
}
export interface DbHealthInfo {
  state: string;
  error?: string;
  error_category?: string;
  error_action?: string;
  timestamp?: string;
}
export interface PgPortChanged {
  old_port: number;
  new_port: number;
  conflicting_pid?: number;
  conflicting_name?: string;
}
export interface AuthStateChanged {
  status: string;
  user?: UserProfile | null;
}

export const onDesktopStateChanged = on<DesktopStateChanged>('desktop:state-changed');
export const onInitializationProgress = on<ProgressPayload>('desktop:initialization-progress');
export const onShutdownProgress = on<ProgressPayload>('desktop:shutdown-progress');
export const onFatalError = on<{ error: string }>('desktop:fatal-error');
export const onServerStateChanged = on<ServerStateChanged>('server:state-changed');
export const onServerError = on<ServerErrorPayload>('server:error');
export const onServerStartupFailure = on<StartupFailure>('server:startup-failure');
export const onServerPortChanged = on<{ port: number }>('server:port-changed');
export const onServerDbStateChanged = on<DbHealthInfo>('server:db-state-changed');
export const onPgStarting = on<{ port?: number; socket_dir?: string }>('pg:starting');
export const onPgReady = on<{ port?: number; version?: string }>('pg:ready');
export const onPgStartFailed = on<{ error: string; code?: string }>('pg:start-failed');
export const onPgStopped = on<Record<string, unknown>>('pg:stopped');
export const onPgRecovery = on<{ action?: string; message?: string }>('pg:recovery');
export const onPgPortChanged = on<PgPortChanged>('pg:port-changed');
export const onTrayQuitRequested = (cb: () => void) => listen('tray:quit-requested', () => cb());
export const onTrayNewChat = (cb: () => void) => listen('tray:new-chat', () => cb());
export const onTrayNavigate = on<string>('tray:navigate');
export const onAuthDeepLinkCallback = on<{ code: string; state: string }>('auth:deep-link-callback');
export const onAuthStateChanged = on<AuthStateChanged>('auth:state-changed');
export const onRelayStateChanged = on<{ state: RelayStatePayload }>('relay:state-changed');
export const onRelayModeChanged = on<{ mode: 'manual' | 'managed' }>('relay:mode-changed');
export const onRelayPublicUrl = on<{ url: string }>('relay:public-url');
export const onRelayError = on<{ code: string; message: string; can_retry?: boolean }>('relay:error');
