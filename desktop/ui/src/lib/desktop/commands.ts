// One wrapper per desktop command, with the command's argument names as the
// host declares them (camel case where the command uses it).
import { invoke } from './bridge';

export type DesktopStateName =
  | 'bootstrapping'
  | 'obtaining_encryption_key'
  | 'encryption_key_unavailable'
  | 'starting_server'
  | 'server_startup_failed'
  | 'waiting_for_database'
  | 'ready'
  | 'shutting_down'
  | 'fatal_error';

export interface ConflictingInstance {
  pid: number;
  alive: boolean;
  pid_path: string;
  lock_path: string;
}

export interface ForceQuitResult {
  success: boolean;
  pid: number;
  message: string;
  pid_cleaned: boolean;
  lock_cleaned: boolean;
}

export interface LogPaths {
  logs_dir: string;
  app_log: string;
  server_log: string;
  server_error_log: string;
}

export interface DbCredentials {
  host: string;
  port: number;
  database: string;
  user: string;
  password: string;
  sslmode: string;
}

export interface PgState {
  mode: 'managed' | 'external' | string;
  version?: string;
  port?: number;
  socket_dir?: string;
  data_dir?: string;
  initialized_at?: string;
  last_started_at?: string;
  last_clean_shutdown?: boolean;
  pg_version_num?: number;
  has_data_checksums?: boolean;
  port_change_acknowledged?: boolean;
}

export interface UserProfile {
  id: string;
  email: string;
  relay_subdomain?: string | null;
  [key: string]: unknown;
}

export interface AuthState {
  status: string;
  user?: UserProfile | null;
  [key: string]: unknown;
}

export interface AuthTokenPair {
  access_token: string;
  refresh_token: string;
}

export interface RelayStatePayload {
  state: string;
  subdomain?: string;
  relay_id?: string;
  attempt?: number;
  last_error?: string;
  code?: string;
  message?: string;
  can_retry?: boolean;
}

export interface UptimeInfo {
  connected_since?: string;
  total_connected_secs: number;
  total_disconnected_secs: number;
  connection_count: number;
}

export const getDesktopState = () => invoke<DesktopStateName>('get_desktop_state');
export const getServerState = () => invoke<string>('get_server_state');
export const getServerPort = () => invoke<number>('get_server_port');
export const getServerAuthToken = () => invoke<string>('get_server_auth_token');
export const getServerUrl = () => invoke<string>('get_server_url');
export const restartServer = () => invoke<void>('restart_server');
export const stopServer = () => invoke<void>('stop_server');
export const getConflictingInstance = () => invoke<ConflictingInstance | null>('get_conflicting_instance');
export const forceQuitInstance = (pid: number) => invoke<ForceQuitResult>('force_quit_instance', { pid });
export const getAppMode = () => invoke<'development' | 'release'>('get_app_mode');
export const isSidecarManaged = () => invoke<boolean>('is_sidecar_managed');
export const getLogPaths = () => invoke<LogPaths>('get_log_paths');
/** The last `lines` lines of a log file (0: all of them), as one text with "\n" between lines. */
export const readLogFileTail = (filename: string, lines: number) =>
  invoke<string>('read_log_file_tail', { filename, lines });
export const loadSavedDbCredentials = () => invoke<DbCredentials | null>('load_saved_db_credentials');
export const saveDbCredentials = (creds: DbCredentials) => invoke<void>('save_db_credentials_cmd', { creds });
export const deleteSavedDbCredentials = () => invoke<void>('delete_saved_db_credentials');
export const confirmDbConnected = () => invoke<void>('confirm_db_connected');
export const confirmDbDisconnected = () => invoke<void>('confirm_db_disconnected');
export const readPgState = () => invoke<PgState | null>('read_pg_state');
export const writePgState = (mode: 'managed' | 'external') => invoke<void>('write_pg_state', { mode });
export const validateDirectory = (path: string) => invoke<void>('validate_directory', { path });
export const showMainWindow = () => invoke<void>('show_main_window');
export const confirmQuit = () => invoke<void>('confirm_quit');
export const requestQuit = () => invoke<void>('request_quit');
export const cancelQuit = () => invoke<void>('cancel_quit');
export const hideToTray = () => invoke<void>('hide_to_tray');
export const systemResetCleanup = () => invoke<void>('system_reset_cleanup');
export const storeAuthTokens = (accessToken: string, refreshToken: string) =>
  invoke<void>('store_auth_tokens', { accessToken, refreshToken });
export const loadAuthTokens = () => invoke<AuthTokenPair | null>('load_auth_tokens');
export const deleteAuthTokens = () => invoke<void>('delete_auth_tokens');
export const getAuthState = () => invoke<AuthState>('get_auth_state');
export const signInStart = (codeChallenge: string, authState: string, codeVerifier: string) =>
  invoke<void>('sign_in_start', { codeChallenge, authState, codeVerifier });
export const completeAuth = (code: string, codeVerifier: string) =>
  invoke<void>('complete_auth', { code, codeVerifier });
export const desktopSignOut = () => invoke<void>('sign_out');
export const desktopRefreshProfile = () => invoke<UserProfile>('refresh_profile');
export const getAuthStatus = () => invoke<string>('get_auth_status');
export const getRelayState = () => invoke<RelayStatePayload>('get_relay_state');
export const getRelayPublicUrl = () => invoke<string | null>('get_relay_public_url');
export const getRelayMode = () => invoke<'manual' | 'managed'>('get_relay_mode');
export const getRelayUptime = () => invoke<UptimeInfo>('get_relay_uptime');
export const connectRelay = () => invoke<void>('connect_relay');
export const disconnectRelay = () => invoke<void>('disconnect_relay');
export const retryRelay = () => invoke<void>('retry_relay');
