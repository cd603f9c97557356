// The server's workspace directory, which the directory sections show.
import { serverInfo } from '$lib/api/methods';

/** workspace_dir of server.info; "" when the server does not say. */
export async function fetchWorkspaceDir(): Promise<string> {
  try {
    const r = await serverInfo();
    return typeof r.workspace_dir === 'string' ? r.workspace_dir : '';
  } catch {
    return '';
  }
}
