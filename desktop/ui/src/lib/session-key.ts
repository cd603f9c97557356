// The key of a conversation that does not exist on the server yet.
export function newSessionKey(): string {
  return `chat-${crypto.randomUUID()}`;
}
