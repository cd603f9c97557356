// JSON-RPC 2.0 calls to the local server. The address and bearer token are
// asked of the desktop before every call, so a server restarted on another
// port or with a new token is reached by the next call.
import { errorText } from '$lib/desktop/bridge';
import { getServerAuthToken, getServerUrl } from '$lib/desktop/commands';

export const RPC_TIMEOUT_MS = 30_000;
export const MAX_RESPONSE_CHARS = 10 * 1024 * 1024;

export class RpcError extends Error {
  readonly code: number;
  readonly data?: unknown;
  constructor(message: string, code: number, data?: unknown) {
    super(message);
    this.name = 'RpcError';
    this.code = code;
    if (data !== undefined) this.data = data;
  }
}

let lastId = 0;

function nextId(): number {
  const id = ++lastId;
  // Once past 2^53 - 2 (the next increment would leave the exact integers)
  // the counter starts over.
  if (lastId > Number.MAX_SAFE_INTEGER - 1) lastId = 0;
  return id;
}

/**
 * The server's address and token, read afresh from the desktop. While the
 * desktop knows no server (it is starting or restarting one) the call fails
 * with an RpcError that reads as a sentence: the desktop rejects with an
 * AppError object, which has no message of its own.
 */
export async function serverEndpoint(): Promise<{ url: string; token: string }> {
  try {
    const [url, token] = await Promise.all([getServerUrl(), getServerAuthToken()]);
    return { url, token };
  } catch (err) {
    throw new RpcError(endpointFailureText(err), -1);
  }
}

function endpointFailureText(err: unknown): string {
  const { type, data } = (err ?? {}) as { type?: unknown; data?: { mode?: unknown } };
  // The desktop's own sentence for this error, which carries only the mode.
  if (type === 'PortNotAvailable' && typeof data?.mode === 'string') {
    return `Server connection is not available in ${data.mode} mode. Please check that the required servers are running.`;
  }
  return errorText(err, 'Server connection is not available.');
}

export async function rpc<T = unknown>(method: string, params: unknown = {}): Promise<T> {
  const { url, token } = await serverEndpoint();
  const id = nextId();
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = `Bearer ${token}`;

  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), RPC_TIMEOUT_MS);
  let text: string;
  try {
    let response: Response;
    try {
      response = await fetch(`${url}/rpc`, {
        method: 'POST',
        headers,
        body: JSON.stringify({ jsonrpc: '2.0', method, params: params ?? {}, id }),
        signal: controller.signal,
      });
    } catch (err) {
      if (controller.signal.aborted) throw new RpcError(`RPC call '${method}' timed out`, -1);
      throw err;
    }
    if (!response.ok) throw new RpcError(`HTTP ${response.status}: ${response.statusText}`, -1);
    try {
      text = await response.text();
    } catch (err) {
      if (controller.signal.aborted) throw new RpcError(`RPC call '${method}' timed out reading response`, -1);
      throw err;
    }
  } finally {
    clearTimeout(timer);
  }

  if (text.length > MAX_RESPONSE_CHARS) throw new RpcError('Server response too large', -1);
  let body: { result?: unknown; error?: unknown };
  try {
    body = JSON.parse(text);
  } catch {
    throw new RpcError('Server returned a non-JSON response', -32700);
  }
  if (body && body.error) {
    const e = body.error as { code?: unknown; message?: unknown; data?: unknown };
    if (typeof e === 'object' && 'message' in e) {
      throw new RpcError(
        typeof e.message === 'string' ? e.message : 'Unknown server error',
        typeof e.code === 'number' ? e.code : -32600,
        e.data,
      );
    }
    throw new RpcError('Server returned a malformed error response', -32600);
  }
  if (body?.result === undefined || body.result === null) {
    throw new RpcError(`RPC '${method}' returned empty result`, -32600);
  }
  return body.result as T;
}

/**
 * The text a page shows for a failure: an Error's message; for a desktop
 * rejection (a string or an AppError object) its errorText.
 */
export function failureText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return errorText(err);
}
