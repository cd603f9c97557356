// The sidebar's connection indicator from the server's and the database's state.
export type IndicatorColor = 'teal' | 'warning' | 'error' | 'success';

export interface Indicator {
  label: string;
  color: IndicatorColor;
  pulse: boolean;
  tooltip: string;
}

export function connectionIndicator(serverState: string, dbState: string, dbWasEverConnected: boolean): Indicator {
  if (serverState !== 'ready') {
    switch (serverState) {
      case 'starting':
      case 'initializing':
        return { label: 'Connecting...', color: 'teal', pulse: true, tooltip: 'Starting ostrel-server sidecar' };
      case 'error':
        return { label: 'Reconnecting...', color: 'warning', pulse: true, tooltip: 'Server encountered an error, attempting reconnection' };
      case 'stopping':
        return { label: 'Disconnecting', color: 'warning', pulse: false, tooltip: 'Server is shutting down' };
      default:
        return { label: 'Disconnected', color: 'error', pulse: false, tooltip: 'Server is not running' };
    }
  }
  if (dbState === 'ready') return { label: 'Ready', color: 'success', pulse: false, tooltip: 'Server and database connected' };
  if (dbWasEverConnected) return { label: 'DB Lost', color: 'error', pulse: false, tooltip: 'Database connection lost' };
  if (dbState === 'error') return { label: 'DB Error', color: 'warning', pulse: true, tooltip: 'Database connection failed' };
  return { label: 'DB Pending', color: 'warning', pulse: true, tooltip: 'Waiting for database configuration' };
}
