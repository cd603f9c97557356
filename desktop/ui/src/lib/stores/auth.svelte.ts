// The account store: sign-in state mirrored from the desktop, the browser
// sign-in with PKCE, a cached profile for offline starts and the dismissals of
// sign-in prompts.
import { goto } from '$app/navigation';
import { ACCOUNT_WEB_URL, AUTH_REDIRECT_URI } from '$lib/constants';
import * as cmd from '$lib/desktop/commands';
import type { UserProfile } from '$lib/desktop/commands';
import * as ev from '$lib/desktop/events';
import { openExternal } from '$lib/utils/external';
import { readItem, removeItem, writeItem } from '$lib/utils/storage';

export type AuthStatus = 'anonymous' | 'authenticating' | 'authenticated' | 'session_expired' | 'session_revoked';

export interface AuthUser {
  id: string;
  email: string;
  name: string | null;
  relaySubdomain: string | null;
}

export interface PendingAuth {
  state: string;
  codeVerifier: string;
  startedAt: number;
}

export const SIGN_IN_TIMEOUT_MS = 300_000;
export const PROFILE_CACHE_TTL_MS = 1440 * 60 * 1000;
export const PROMPT_DISMISS_TTL_MS = 10080 * 60 * 1000;
const CACHE_KEY = 'ot-cached-profile';
const PROMPT_PREFIX = 'ot-auth-prompt-dismissed-';

const s = $state({
  status: 'anonymous' as AuthStatus,
  user: null as AuthUser | null,
  pendingAuth: null as PendingAuth | null,
});
let timer: ReturnType<typeof setTimeout> | null = null;
let unlisteners: (() => void)[] = [];
// Counts inits and destroys: a subscription that resolves after a destroy is
// undone at once instead of joining a later init's list.
let generation = 0;
let listening = false;
let promptShownThisSession = false;

const store = {
  get status() { return s.status; },
  get user() { return s.user; },
  get pendingAuth() { return s.pendingAuth; },
  get isAuthenticated() { return s.status === 'authenticated'; },
  get isAnonymous() { return s.status === 'anonymous'; },
  get isAuthenticating() { return s.status === 'authenticating'; },
  get displayName() { return s.user?.name || s.user?.email || null; },
  get canAccessRelay() { return !!s.user?.relaySubdomain; },
};

export function getAuthStore() {
  return store;
}

export function mapStatus(status: string): AuthStatus {
  if (status === 'token_expired') return 'session_expired';
  if (status === 'refreshing') return 'authenticated';
  return status as AuthStatus;
}

export function mapProfile(p: UserProfile): AuthUser {
  return { id: p.id, email: p.email, name: null, relaySubdomain: p.relay_subdomain ?? null };
}

function cacheProfile(user: AuthUser): void {
  writeItem(CACHE_KEY, JSON.stringify({ user, cachedAt: Date.now() }));
}

/** The cached user when it is younger than a day (an older entry is removed); sets it as user. */
function readCachedProfile(): AuthUser | null {
  const raw = readItem(CACHE_KEY);
  if (!raw) return null;
  try {
    const { user, cachedAt } = JSON.parse(raw) as { user: AuthUser; cachedAt: number };
    if (!user || typeof cachedAt !== 'number') return null;
    if (Date.now() - cachedAt > PROFILE_CACHE_TTL_MS) {
      removeItem(CACHE_KEY);
      return null;
    }
    s.user = user;
    return user;
  } catch {
    return null;
  }
}

function clearTimer(): void {
  if (timer !== null) {
    clearTimeout(timer);
    timer = null;
  }
}

export function initAuthListeners(): void {
  if (listening) return;
  listening = true;
  const gen = ++generation;
  const subs = [
    ev.onAuthDeepLinkCallback((p) => void handleAuthCallback(p.code, p.state)),
    ev.onAuthStateChanged((p) => {
      const status = mapStatus(p.status);
      if (s.status === 'authenticating') {
        if (status !== 'authenticated') return;
        s.pendingAuth = null;
        clearTimer();
      }
      if (p.user) {
        s.user = mapProfile(p.user);
        cacheProfile(s.user);
      }
      s.status = status;
    }),
  ];
  for (const sub of subs) sub.then((un) => (gen === generation ? unlisteners.push(un) : un())).catch(() => {});
}

export async function loadAuthState(): Promise<void> {
  try {
    const state = await cmd.getAuthState();
    const status = mapStatus(state.status);
    if (state.user) {
      s.user = mapProfile(state.user);
      s.status = status;
      cacheProfile(s.user);
    } else {
      const cached = readCachedProfile();
      s.status = cached && status === 'authenticated' ? 'authenticated' : status;
    }
  } catch {
    readCachedProfile();
  }
}

function base64url(bytes: Uint8Array): string {
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** A PKCE verifier (32 random bytes, base64url) and its S256 challenge. */
export async function makePkce(): Promise<{ verifier: string; challenge: string }> {
  const verifier = base64url(crypto.getRandomValues(new Uint8Array(32)));
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return { verifier, challenge: base64url(new Uint8Array(digest)) };
}

export async function startSignIn(): Promise<void> {
  if (s.status === 'authenticating') return;
  s.status = 'authenticating';
  const { verifier, challenge } = await makePkce();
  const state = crypto.randomUUID();
  s.pendingAuth = { state, codeVerifier: verifier, startedAt: Date.now() };
  try {
    await cmd.signInStart(challenge, state, verifier);
  } catch {
    // the callback then fails its state check
  }
  try {
    const query = new URLSearchParams({ code_challenge: challenge, state, redirect_uri: AUTH_REDIRECT_URI });
    await openExternal(`${ACCOUNT_WEB_URL}/auth/desktop?${query}`);
    await goto('/settings?category=account');
  } catch {
    // the account page shows the pending sign-in either way
  }
  clearTimer();
  timer = setTimeout(() => {
    timer = null;
    if (s.status === 'authenticating') cancelSignIn();
  }, SIGN_IN_TIMEOUT_MS);
}

async function refreshAfterExchange(): Promise<void> {
  try {
    const state = await cmd.getAuthState();
    if (state.user) {
      s.user = mapProfile(state.user);
      cacheProfile(s.user);
    }
    s.status = mapStatus(state.status);
  } catch {
    s.status = 'authenticated';
  }
}

export async function handleAuthCallback(code: string, state: string): Promise<void> {
  const pending = s.pendingAuth;
  if (!pending || pending.state !== state) {
    console.warn('Auth callback state mismatch — ignoring');
    s.pendingAuth = null;
    clearTimer();
    if (s.status === 'authenticating') s.status = 'anonymous';
    return;
  }
  clearTimer();
  try {
    await cmd.completeAuth(code, pending.codeVerifier);
    s.pendingAuth = null;
    await refreshAfterExchange();
  } catch (err) {
    console.error('Token exchange failed', err);
    s.status = 'anonymous';
    s.pendingAuth = null;
  }
}

export async function submitAuthCode(code: string): Promise<void> {
  const pending = s.pendingAuth;
  if (!pending) return;
  try {
    await cmd.completeAuth(code, pending.codeVerifier);
  } catch (err) {
    // The sign-in still waits, under its deadline: a mistyped code may be
    // followed by the right one, or by the browser's callback.
    console.error('Manual code exchange failed', err);
    throw err;
  }
  clearTimer();
  s.pendingAuth = null;
  await refreshAfterExchange();
}

export function cancelSignIn(): void {
  clearTimer();
  s.pendingAuth = null;
  if (s.status === 'authenticating') s.status = 'anonymous';
}

export async function signOut(): Promise<void> {
  try {
    await cmd.desktopSignOut();
  } catch {
    // signed out locally all the same
  }
  s.user = null;
  s.status = 'anonymous';
  removeItem(CACHE_KEY);
}

export function destroyAuthStore(): void {
  generation++;
  clearTimer();
  listening = false;
  for (const un of unlisteners) un();
  unlisteners = [];
  s.status = 'anonymous';
  s.user = null;
  s.pendingAuth = null;
  promptShownThisSession = false;
}

export function shouldShowAuthPrompt(promptId: string): boolean {
  if (s.status !== 'anonymous' || promptShownThisSession) return false;
  const dismissed = Number(readItem(PROMPT_PREFIX + promptId));
  if (dismissed && Date.now() - dismissed < PROMPT_DISMISS_TTL_MS) return false;
  return true;
}

export function dismissAuthPrompt(promptId: string): void {
  writeItem(PROMPT_PREFIX + promptId, String(Date.now()));
  promptShownThisSession = true;
}

export function markAuthPromptShown(): void {
  promptShownThisSession = true;
}
