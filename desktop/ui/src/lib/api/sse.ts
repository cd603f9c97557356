// A client of the server's event streams: reads text/event-stream over fetch
// (so the bearer token can travel in a header), hands out each complete event
// and reconnects with exponential backoff until stopped. Every asynchronous
// step checks the generation it started in, so a stop (or a stop and start)
// makes every step of the old connection give up.
import { failureText, serverEndpoint } from './rpc';

export const MAX_SSE_BUFFER = 1024 * 1024;
export const MAX_RECONNECT_DELAY_MS = 30_000;

export interface StreamEvent {
  event: string;
  data: string;
  id?: string;
}

export interface EventStreamOptions {
  path?: string;
  onEvent: (event: StreamEvent) => void;
  onError?: (error: Error) => void;
  onClose?: () => void;
  /**
   * A connection is open; `reconnected` when an earlier one of this start was
   * lost. The server replays nothing, so what happened in between is to be
   * asked for.
   */
  onOpen?: (reconnected: boolean) => void;
}

export interface EventStream {
  start(): void;
  stop(): void;
}

export function reconnectDelay(attempt: number): number {
  return Math.min(1000 * 2 ** Math.min(attempt, 15), MAX_RECONNECT_DELAY_MS);
}

export function createEventStream(options: EventStreamOptions): EventStream {
  const path = options.path ?? '/api/events';
  if (!path.startsWith('/') || path.startsWith('//')) throw new Error(`Invalid SSE path: ${path}`);

  let running = false;
  let generation = 0;
  let controller: AbortController | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let attempt = 0;
  let lastEventId: string | undefined;
  let opened = false;

  const live = (gen: number) => running && gen === generation;

  async function attemptOnce(gen: number): Promise<void> {
    const { url, token } = await serverEndpoint();
    if (!live(gen)) return;
    const ac = new AbortController();
    controller = ac;
    const headers: Record<string, string> = { Accept: 'text/event-stream' };
    if (token) headers.Authorization = `Bearer ${token}`;
    if (lastEventId !== undefined) headers['Last-Event-ID'] = lastEventId;
    const response = await fetch(`${url}${path}`, { headers, signal: ac.signal });
    if (!live(gen)) return;
    if (!response.ok) throw new Error(`SSE connection failed: HTTP ${response.status}`);
    if (!response.body) throw new Error('SSE response has no body');
    attempt = 0;
    options.onOpen?.(opened);
    opened = true;
    if (!live(gen)) return;

    const reader = response.body.getReader();
    const decoder = new TextDecoder('utf-8');
    let buffer = '';
    let eventName = '';
    let data: string[] = [];
    let eventId: string | undefined;
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (!live(gen)) return;
        if (done) return;
        buffer += decoder.decode(value, { stream: true });
        if (buffer.length > MAX_SSE_BUFFER) throw new Error('SSE buffer exceeded maximum size');
        // A CR at the very end may be the first half of a CR LF split across
        // chunks; it waits for the next chunk (or the end) to be read.
        const keepCr = buffer.endsWith('\r');
        const normalised = (keepCr ? buffer.slice(0, -1) : buffer).replace(/\r\n?/g, '\n');
        const lines = normalised.split('\n');
        buffer = lines.pop()! + (keepCr ? '\r' : '');
        for (const line of lines) {
          if (!live(gen)) return;
          if (line === '') {
            if (data.length) {
              if (eventId !== undefined) lastEventId = eventId;
              const event: StreamEvent = { event: eventName || 'message', data: data.join('\n') };
              if (eventId !== undefined) event.id = eventId;
              options.onEvent(event);
            }
            eventName = '';
            data = [];
            eventId = undefined;
          } else if (line.startsWith(':')) {
            // comment (the server's keep-alives)
          } else if (line.startsWith('event:')) {
            eventName = line.slice(6).trim();
          } else if (line.startsWith('data:')) {
            data.push(line.slice(5).trim());
          } else if (line.startsWith('id:')) {
            eventId = line.slice(3).trim();
          }
        }
      }
    } finally {
      reader.cancel().catch(() => {});
    }
  }

  async function connect(gen: number): Promise<void> {
    if (!live(gen)) return;
    let aborted = false;
    try {
      await attemptOnce(gen);
    } catch (err) {
      aborted = (err as { name?: string })?.name === 'AbortError';
      if (!aborted && live(gen)) {
        options.onError?.(err instanceof Error ? err : new Error(failureText(err)));
      }
    }
    if (aborted) return;
    if (live(gen)) {
      const delay = reconnectDelay(attempt);
      attempt++;
      timer = setTimeout(() => {
        timer = null;
        void connect(gen);
      }, delay);
    } else if (!running) {
      options.onClose?.();
    }
  }

  return {
    start() {
      if (running) return;
      running = true;
      attempt = 0;
      lastEventId = undefined;
      opened = false;
      generation++;
      void connect(generation);
    },
    stop() {
      running = false;
      generation++;
      controller?.abort();
      controller = null;
      if (timer !== null) {
        clearTimeout(timer);
        timer = null;
      }
    },
  };
}
